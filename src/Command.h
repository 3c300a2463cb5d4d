// Commands run through the phone's system shell, each within its deadline,
// heeding the kernel's word while they run where a Kernel is given.
#pragma once

#include <chrono>
#include <functional>
#include <string>

struct Kernel;

// The status of a command that was ended at its deadline: no status that
// system() gives.
constexpr int pastDeadline = -2;

// The command's status as system() gives it (its exit status times 256, or
// the signal that ended it), -1 where it could not be started or waited
// for, or pastDeadline: a command still running deadline after meanwhile
// (done once it has started) has ended is killed, with all that its session
// holds. What it printed is appended to output (nullptr: the program's own
// standard output).
int runCommand(const std::string &command, std::string *output, std::chrono::milliseconds deadline,
	const std::function<void()> &meanwhile = nullptr, Kernel *kernel = nullptr);
// runCommand within the deadline that every command of the supervisor has.
int runShellCommand(const std::string &command, Kernel *kernel = nullptr);
// What the command printed, as fgets gives it through a 128-byte buffer;
// nothing where it was ended at its deadline. Its status goes to status.
std::string executeShellCommand(const std::string &command, int *status = nullptr,
	const std::function<void()> &meanwhile = nullptr, Kernel *kernel = nullptr);
// Whether rm removed the file at the path, whatever characters it holds.
bool deleteFile(const std::string &path);
// As runShellCommand and executeShellCommand, a command ended at its
// deadline named on the console.
int runReported(const std::string &command, Kernel *kernel = nullptr);
std::string captureReported(const std::string &command,
	const std::function<void()> &meanwhile = nullptr, Kernel *kernel = nullptr);

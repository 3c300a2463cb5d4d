// The helpers of Main.cpp that the program's other files, and its tests,
// use: commands run through the phone's system shell, and what it reads.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

struct Kernel;

// The status of a command that was ended at its deadline: no status that
// system() gives.
constexpr int pastDeadline = -2;

int runCommand(const std::string &command, std::string *output, std::chrono::milliseconds deadline,
	const std::function<void()> &meanwhile = nullptr, Kernel *kernel = nullptr);
int runShellCommand(const std::string &command, Kernel *kernel = nullptr);
std::string executeShellCommand(const std::string &command, int *status = nullptr,
	const std::function<void()> &meanwhile = nullptr, Kernel *kernel = nullptr);
bool deleteFile(const std::string &path);
bool fileExists(const std::string &path);
bool isEnforcing(const std::string &modeText);
bool isGone(const std::string &path);
bool isStorageLocked();
bool isSwitchedOff();

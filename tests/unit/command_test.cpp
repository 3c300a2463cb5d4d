// Command.cpp: commands run through the system shell, with their deadlines
// and their statuses, and the removal of a file through rm: what a device
// run cannot reach.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/Command.h"

#include "fixtures.h"

namespace {

TEST(ExecuteShellCommand, CapturesStandardOutput)
{
	struct {
		const char *command;
		std::string output;
	} const cases[] = {
		{"true", ""},
		{"exit 3", ""},
		{"echo on-stderr >&2", ""},
		{"printf 'one\\ntwo\\n'", "one\ntwo\n"},
		{"printf 'no final line feed'", "no final line feed"},
		{"printf 'printed\\n'; exit 1", "printed\n"},
		{"printf '\\r\\r\\n'", "\r\r\n"},
		// Longer than the 127 bytes read at a time: the line comes whole.
		{"printf '%0300d\\n' 0", std::string(300, '0') + "\n"},
		// A NUL byte loses the rest of its piece; reading goes on after it.
		{"printf 'ab\\0cd\\nef\\n'", "abef\n"},
		{"printf 'ab\\0cd'", "ab"},
		// A NUL of the next piece, after a line feed, is that piece's.
		{"printf 'ab\\ncd\\0ef\\n'", "ab\ncd"},
		{"printf '%010d\\0%0119d\\n' 0 0",
			std::string(10, '0') + std::string(3, '0') + "\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(executeShellCommand(c.command), c.output) << c.command;
}

TEST(ExecuteShellCommand, LeavesTheCommandNoOtherEndOfItsPipe)
{
	// The shell's descriptors on the pipe that is its output, but that one.
	const char *const onThePipe =
		"cd /proc/$$/fd && for fd in *; do "
		"[ $fd = 1 ] || [ \"$(readlink $fd)\" != \"$(readlink 1)\" ] || "
		"echo $fd; done; readlink 1";
	EXPECT_EQ(executeShellCommand(onThePipe).rfind("pipe:[", 0), 0U);
}

TEST(RunShellCommand, GivesTheStatusAsSystemDoes)
{
	struct {
		const char *command;
		int status;
	} const cases[] = {
		{"true", 0},
		{"exit 3", 3 << 8},
		{"exit 255", 255 << 8},
		{"no-such-command-here 2>/dev/null", 127 << 8},
		{"kill -9 $$", SIGKILL},
	};
	for (const auto &c : cases) {
		const int status = runShellCommand(c.command);
		EXPECT_EQ(status, c.status) << c.command;
		EXPECT_EQ(status, std::system(c.command)) << c.command;
	}
}

std::size_t openDescriptors()
{
	return static_cast<std::size_t>(
		std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Whether the process has gone, or is a zombie that nobody here can reap.
bool hasEnded(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text;
	std::getline(stat, text);
	const std::size_t end = text.rfind(") ");
	return !stat || end == std::string::npos || text.compare(end + 2, 1, "Z") == 0;
}

TEST(RunCommand, EndsACommandAtItsDeadlineWithAllItStarted)
{
	// Each prints the pid of a process it started and leaves running.
	struct {
		const char *what, *command;
		bool endedWithIt;
	} const cases[] = {
		{"sleeps past it", "sleep 30 & echo $!; wait", true},
		{"closes its output but runs on", "sleep 30 & echo $!; exec >&-; wait", true},
		{"its child holds the pipe after it has ended", "sleep 30 & echo $!", true},
		// As a root manager's daemon holds it: out of reach, but not
		// waited for.
		{"a process of another session holds the pipe",
			"setsid sh -c 'echo $$; exec sleep 30' & wait", false},
	};
	for (const auto &c : cases) {
		const std::size_t descriptorsBefore = openDescriptors();
		std::string output;
		EXPECT_EQ(runCommand(c.command, &output, std::chrono::milliseconds(1000)),
			pastDeadline)
			<< c.what;
		EXPECT_EQ(openDescriptors(), descriptorsBefore) << c.what;
		// The shell was waited for: no zombie of it is left.
		EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what;
		EXPECT_EQ(errno, ECHILD) << c.what;
		const pid_t started = static_cast<pid_t>(std::atoi(output.c_str()));
		ASSERT_GT(started, 0) << c.what << ": " << output;
		if (!c.endedWithIt) {
			kill(started, SIGKILL);
			continue;
		}
		// SIGKILL takes its moment to arrive.
		for (int tries = 0; tries < 500 && !hasEnded(started); ++tries)
			usleep(10000);
		EXPECT_TRUE(hasEnded(started)) << c.what;
	}
}

TEST(RunCommand, ACommandThatEndsBeforeItsDeadlineIsAsWithoutOne)
{
	std::string output;
	EXPECT_EQ(
		runCommand("sleep 1; echo done; exit 4", &output, std::chrono::milliseconds(3000)),
		4 << 8);
	EXPECT_EQ(output, "done\n");
	// Its output ended early, itself a moment later.
	output.clear();
	EXPECT_EQ(runCommand("exec >&-; sleep 1", &output, std::chrono::milliseconds(3000)), 0);
	EXPECT_EQ(output, "");
}

TEST_F(Scratch, RunCommandDoesMeanwhileWhileTheCommandRuns)
{
	// The command waits for meanwhile's word: done only once the command
	// has ended, it would come too late, and the command reach its deadline.
	const fs::path word = dir / "word";
	int done = 0;
	std::string output;
	const int status =
		runCommand("until [ -e '" + word.string() + "' ]; do sleep 0.01; done; echo told",
			&output, std::chrono::milliseconds(10000), [&] {
				++done;
				std::ofstream(word) << "";
			});
	EXPECT_EQ(status, 0);
	EXPECT_EQ(output, "told\n");
	EXPECT_EQ(done, 1);
	// As the pass reads the mode.
	EXPECT_EQ(executeShellCommand("echo x", nullptr, [&] { ++done; }), "x\n");
	EXPECT_EQ(done, 2);
}

TEST(RunCommand, WhatIsDoneMeanwhileTakesNoneOfTheCommandsDeadline)
{
	// A command that answers at once, while what is done meanwhile (the
	// search for who switched) takes longer than the command's deadline:
	// its answer is kept, not dropped as one past its deadline.
	std::string output;
	const int status = runCommand("echo Enforcing", &output, std::chrono::milliseconds(100),
		[] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
	EXPECT_EQ(status, 0);
	EXPECT_EQ(output, "Enforcing\n");
}

TEST(RunCommand, LeavesTheSignalMaskAsItWas)
{
	// Blocked only while it waits: a SIGCHLD left blocked would reach every
	// command started after it.
	ASSERT_EQ(runShellCommand("true"), 0);
	sigset_t mask;
	ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
	EXPECT_EQ(sigismember(&mask, SIGCHLD), 0);
	EXPECT_EQ(executeShellCommand("exec grep SigBlk /proc/self/status"),
		"SigBlk:\t0000000000000000\n");
}

TEST(RunCommand, AnIgnoredSigchldIsNoStatusAndNoHang)
{
	// Children that the kernel reaps cannot be waited for: their status is
	// unknown, which is no success.
	const auto previous = std::signal(SIGCHLD, SIG_IGN);
	std::string output;
	const int status = runCommand("echo ran", &output, std::chrono::milliseconds(5000));
	std::signal(SIGCHLD, previous);
	EXPECT_EQ(status, -1);
	EXPECT_EQ(output, "ran\n");
}

TEST(RunShellCommand, AShellThatCannotBeStartedIsAFailure)
{
	// No process may be started by a user with no processes to spare; root
	// is not held to the limit, so the check runs as an ordinary user.
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		const rlimit none = {0, 0};
		if ((geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) ||
			setrlimit(RLIMIT_NPROC, &none) != 0)
			_exit(2);
		std::string output;
		const bool failed = runShellCommand("true") == -1 &&
			runCommand("echo ran", &output, std::chrono::milliseconds(1000)) == -1 &&
			executeShellCommand("echo ran").empty();
		_exit(failed ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as run, 2: could not drop root";
}

using DeleteFile = Scratch;

TEST_F(DeleteFile, RemovesAFile)
{
	const fs::path file = make("entry");
	EXPECT_TRUE(deleteFile(file));
	EXPECT_FALSE(fs::exists(file));
}

TEST_F(DeleteFile, IsFalseForAMissingPath)
{
	EXPECT_FALSE(deleteFile(dir / "missing"));
}

TEST_F(DeleteFile, RemovesOnlyTheFileNamedWhateverItsName)
{
	// Each name is also what the shell would make of it unquoted: the
	// files "a" and "b", a command, a substitution.
	make("a");
	make("b");
	const char *const names[] = {
		"a b",
		"it's",
		"x; touch ran",
		"$(touch ran)",
		"`touch ran`",
		"*",
		"new\nline",
	};
	for (const char *name : names) {
		const fs::path file = make(name);
		EXPECT_TRUE(deleteFile(file)) << name;
		EXPECT_FALSE(fs::exists(file)) << name;
	}
	EXPECT_TRUE(fs::exists(dir / "a"));
	EXPECT_TRUE(fs::exists(dir / "b"));
	EXPECT_FALSE(fs::exists(dir / "ran"));
	EXPECT_FALSE(fs::exists("ran"));
}

TEST(RunCommand, ACommandThatStopsIsWaitedForWithoutSpinning)
{
	// Its stop is told as a SIGCHLD too, which says nothing of its end: the
	// wait must take it away, or find it there at every poll.
	const std::clock_t cpuBefore = std::clock();
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(runCommand("kill -STOP $$", nullptr, std::chrono::seconds(2)), pastDeadline);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
	EXPECT_LT(static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.5);
}

TEST(RunCommand, ACommandIsPastItsDeadlineWhenPollSaysSo)
{
	pollsTimedOutAtOnce = 0;
	pollTimesOutAtOnce = true;
	const int status = runCommand("sleep 10", nullptr, std::chrono::seconds(5));
	pollTimesOutAtOnce = false;
	EXPECT_EQ(status, pastDeadline);
	EXPECT_EQ(pollsTimedOutAtOnce, 1);
}

TEST(RunShellCommand, AShellThatEndsAsItsWaitTimesOutKeepsItsStatus)
{
	// Its end and the deadline meet: the shell has ended, and is looked at
	// once more, before it counts as past the deadline. An append that su
	// answered must not count as one that did not answer.
	struct {
		const char *then;
		int status;
	} const cases[] = {
		{"true", 0},
		{"exit 3", 3 << 8},
		{"kill -9 $$", SIGKILL},
	};
	for (const auto &c : cases) {
		// No other child whose end the poll could take for the shell's.
		ASSERT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.then;
		int cue[2];
		ASSERT_EQ(pipe(cue), 0);
		// Waits for its cue, so that it ends within the poll, not before.
		const std::string command =
			"read -r cue <&" + std::to_string(cue[0]) + "; " + c.then;
		pollsTimedOutAtOnce = 0;
		pollTimesOutAsAChildEndsOnCue = cue[1];
		const int status = runShellCommand(command);
		pollTimesOutAsAChildEndsOnCue = -1;
		close(cue[0]);
		close(cue[1]);
		EXPECT_EQ(status, c.status) << c.then;
		EXPECT_EQ(pollsTimedOutAtOnce, 1) << c.then;
	}
}

} // namespace

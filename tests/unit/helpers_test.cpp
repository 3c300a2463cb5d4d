// The helpers of src/Main.cpp on the host, for the cases a device run cannot
// reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/KernelEvents.h"
#include "../../src/Main.h"
#include "../../src/Text.h"
#include "../../src/WhoSwitched.h"

namespace fs = std::filesystem;

// While set, every poll with a timeout finds its time up at once, and the
// clocks stand still: so a sleep is answered where the device's first
// process answers sleeps, a clock that lags behind poll's. Counted.
std::atomic<bool> pollTimesOutAtOnce{false};
std::atomic<int> pollsTimedOutAtOnce{0};

// While lateRecords.to is set, its datagrams are sent there comeAfter ms
// after a poll has found something: at the first poll after that one that
// would wait so long. So the kernel's audit thread sends the records of a
// switch a moment after the switch has been announced.
struct LateRecords {
	int to;
	std::vector<std::string> datagrams;
	int comeAfter;
	bool found;
};
LateRecords lateRecords = {-1, {}, 0, false};

// While it holds a pipe's write end, the next poll with a timeout writes a
// line there, the cue for a command to end, then waits until a child of this
// process has ended, leaving it to be waited for, and finds its time up: a
// command that ends just as its deadline passes. Counted with those above.
std::atomic<int> pollTimesOutAsAChildEndsOnCue{-1};

extern "C" int poll(pollfd *watched, nfds_t count, int timeout)
{
	if (pollTimesOutAsAChildEndsOnCue >= 0 && timeout > 0) {
		++pollsTimedOutAtOnce;
		const int cue = pollTimesOutAsAChildEndsOnCue.exchange(-1);
		static_cast<void>(write(cue, "\n", 1));
		siginfo_t ended = {};
		static_cast<void>(waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT));
		return 0;
	}
	if (pollTimesOutAtOnce && timeout > 0) {
		++pollsTimedOutAtOnce;
		return 0;
	}
	if (lateRecords.to >= 0 && lateRecords.found && timeout >= lateRecords.comeAfter) {
		for (const std::string &datagram : lateRecords.datagrams)
			static_cast<void>(
				send(lateRecords.to, datagram.data(), datagram.size(), 0));
		lateRecords.to = -1;
	}
	using Poll = int (*)(pollfd *, nfds_t, int);
	static const auto realPoll = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
	const int readyCount = realPoll(watched, count, timeout);
	lateRecords.found = lateRecords.found || readyCount > 0;
	return readyCount;
}

// While set, lstat of shared storage's Android folder fails with this errno,
// or finds a folder there with 0, as a phone's would; every other path, and
// the folder while this is -1, as it is.
std::atomic<int> androidFolderFailsWith{-1};

extern "C" int lstat(const char *path, struct stat *found) noexcept
{
	const int error = androidFolderFailsWith;
	if (error >= 0 && std::strcmp(path, "/data/media/0/Android") == 0) {
		*found = {};
		found->st_mode = S_IFDIR | 0771;
		if (error == 0)
			return 0;
		errno = error;
		return -1;
	}
	using Lstat = int (*)(const char *, struct stat *);
	static const auto realLstat = reinterpret_cast<Lstat>(dlsym(RTLD_NEXT, "lstat"));
	return realLstat(path, found);
}

namespace {

// A fresh directory for one test, removed with everything in it afterwards.
struct Scratch : testing::Test {
	fs::path dir;

	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "helpers-XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir = pattern;
	}
	void TearDown() override { fs::remove_all(dir); }

	fs::path make(const std::string &name)
	{
		const fs::path path = dir / name;
		std::ofstream(path) << "x\n";
		return path;
	}
};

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

TEST(ContainsString, FindsAnOccurrenceAnywhere)
{
	struct {
		const char *text, *wanted;
		bool found;
	} const cases[] = {
		{"", "", true},
		{"module.prop\n", "", true},
		{"", "zuzaradozaru", false},
		{"zuzaradozaru\n", "zuzaradozaru", true},
		{"old-zuzaradozaru.bak\n", "zuzaradozaru", true},
		{"zuzaradozar\nu\n", "zuzaradozaru", false},
		{"Zuzaradozaru\n", "zuzaradozaru", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(containsString(c.text, c.wanted), c.found) << '"' << c.text << '"';
}

using FileExists = Scratch;

TEST_F(FileExists, TellsWhetherAFileCanBeRead)
{
	const fs::path file = make("readable");
	EXPECT_TRUE(fileExists(file));
	EXPECT_FALSE(fileExists(dir / "missing"));
	EXPECT_FALSE(fileExists(dir / "missing" / "below"));
}

TEST_F(FileExists, IsFalseForAFileThatMayNotBeRead)
{
	const fs::path file = make("unreadable");
	fs::permissions(file, fs::perms::none);
	fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
	// Root reads any file, so the check runs as an ordinary user.
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			_exit(2);
		_exit(fileExists(file) ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as there, 2: could not drop root";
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

TEST(IsStorageLocked, OnlyAnAndroidFolderThatCannotBeReachedYetIsLocked)
{
	// Before the owner's first unlock the folder shows under an encoded
	// name (ENOENT), or lookups below shared storage fail for want of its
	// key (ENOKEY). Any other failure is a fault of its own, that the log's
	// append meets and ends the run on, so that the guard mends it.
	struct {
		int error;
		bool locked;
	} const cases[] = {
		{ENOENT, true},
		{ENOKEY, true},
		{0, false},
		{EACCES, false},
		{EIO, false},
		{ENOTDIR, false},
		{ELOOP, false},
		{ENOMEM, false},
	};
	for (const auto &c : cases) {
		androidFolderFailsWith = c.error;
		const bool locked = isStorageLocked();
		androidFolderFailsWith = -1;
		EXPECT_EQ(locked, c.locked) << std::strerror(c.error);
	}
}

TEST_F(Scratch, IsGoneOnlyWhereNothingIsThere)
{
	// The program counts as gone, and its module is removed, only where
	// nothing is at its path: a path that cannot be looked at (a denial,
	// say) is no evidence of that.
	make("file");
	ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
	ASSERT_EQ(mkdir((dir / "closed").c_str(), 0700), 0);
	make("closed/program");
	struct {
		std::string path;
		uid_t uid;
		bool gone;
	} const cases[] = {
		{"file", 0, false},
		{"missing", 0, true},
		{"file/program", 0, true},
		{"loop/program", 0, false},
		{std::string(300, 'x'), 0, false},
		{"closed/program", 65534, false},
		{"closed/missing", 65534, false},
	};
	for (const auto &c : cases) {
		const std::string path = (dir / c.path).string();
		if (c.uid == 0) {
			EXPECT_EQ(isGone(path), c.gone) << c.path;
			continue;
		}
		if (geteuid() != 0)
			continue;
		// As a user that may not search the folder.
		const pid_t child = fork();
		if (child == 0)
			_exit(setuid(c.uid) != 0 ? 2 : isGone(path) ? 1 : 0);
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_EQ(status, (c.gone ? 1 : 0) << 8) << c.path;
	}
}

// One announcement as the kernel sends it: a netlink header, then its
// payload, padded to netlink's alignment.
std::string announcement(std::uint16_t type, const void *payload, std::size_t size)
{
	nlmsghdr header = {};
	header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
	header.nlmsg_type = type;
	std::string message(NLMSG_SPACE(size), '\0');
	std::memcpy(message.data(), &header, sizeof header);
	std::memcpy(message.data() + NLMSG_HDRLEN, payload, size);
	return message;
}

std::string setenforce(std::int32_t value)
{
	const selnl_msg_setenforce payload = {value};
	return announcement(SELNL_MSG_SETENFORCE, &payload, sizeof payload);
}

std::string policyLoad()
{
	const selnl_msg_policyload payload = {7};
	return announcement(SELNL_MSG_POLICYLOAD, &payload, sizeof payload);
}

// The header of a setenforce announcement, its length field set by hand.
std::string setenforceClaiming(std::uint32_t length, std::size_t bytes)
{
	std::string message = setenforce(0);
	std::memcpy(message.data(), &length, sizeof length);
	message.resize(bytes);
	return message;
}

TEST(AnnouncesPermissive, OnlyASwitchToPermissiveCounts)
{
	const std::int32_t zero = 0;
	struct {
		const char *what;
		std::string datagram;
		bool permissive;
	} const cases[] = {
		{"permissive", setenforce(0), true},
		{"enforcing", setenforce(1), false},
		{"a mode the kernel does not have", setenforce(2), false},
		{"a policy load", policyLoad(), false},
		{"another type with a zero", announcement(NLMSG_DONE, &zero, sizeof zero), false},
		{"nothing", "", false},
		{"part of a header", setenforce(0).substr(0, sizeof(nlmsghdr) - 1), false},
		{"a header without its value", setenforceClaiming(NLMSG_HDRLEN, NLMSG_HDRLEN),
			false},
		{"a length beyond the datagram",
			setenforceClaiming(NLMSG_LENGTH(8), NLMSG_LENGTH(4)), false},
		{"a length shorter than a header", setenforceClaiming(4, NLMSG_LENGTH(4)), false},
		{"enforcing, a policy load, then permissive",
			setenforce(1) + policyLoad() + setenforce(0), true},
		{"permissive, then enforcing", setenforce(0) + setenforce(1), true},
		{"enforcing twice", setenforce(1) + setenforce(1), false},
		{"a broken announcement before permissive",
			setenforceClaiming(2, NLMSG_LENGTH(4)) + setenforce(0), false},
	};
	for (const auto &c : cases) {
		// Copied to a buffer of its own size, so that the sanitizers see a
		// read past its end.
		const std::unique_ptr<char[]> datagram(new char[c.datagram.size() + 1]);
		std::memcpy(datagram.get(), c.datagram.data(), c.datagram.size());
		EXPECT_EQ(announcesPermissive(datagram.get(), c.datagram.size()), c.permissive)
			<< c.what;
	}
}

// A datagram socket pair stands in for the kernel's: what is sent on one end
// is what the supervisor receives on the other.
struct Announcements : testing::Test {
	int kernel = -1, supervisor = -1;

	void SetUp() override
	{
		int ends[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
		kernel = ends[0];
		supervisor = ends[1];
	}
	void TearDown() override
	{
		close(kernel);
		close(supervisor);
	}
	void announce(const std::string &datagram) const
	{
		ASSERT_EQ(send(kernel, datagram.data(), datagram.size(), 0),
			static_cast<ssize_t>(datagram.size()));
	}
	// Seconds that awaitNextPass took, waiting for at most that many.
	static double waited(int events, unsigned int seconds)
	{
		const auto start = std::chrono::steady_clock::now();
		Kernel watched;
		watched.selinuxEvents = events;
		awaitNextPass(watched, std::chrono::seconds(seconds));
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
			.count();
	}
};

TEST(OpenSelinuxEvents, NoCommandInheritsTheSocket)
{
	const int events = openSelinuxEvents();
	if (events < 0)
		GTEST_SKIP()
			<< "this kernel makes no SELinux announcements, or may not be listened to";
	const std::string socket = fs::read_symlink("/proc/self/fd/" + std::to_string(events));
	const std::string shells = executeShellCommand("readlink /proc/$$/fd/*");
	close(events);
	EXPECT_EQ(socket.rfind("socket:[", 0), 0U) << socket;
	EXPECT_EQ(shells.find(socket), std::string::npos) << shells;
}

TEST_F(Announcements, ASwitchToPermissiveEndsTheWaitAtOnce)
{
	announce(setenforce(1));
	announce(policyLoad());
	announce(setenforce(0));
	EXPECT_LT(waited(supervisor, 30), 10.0);
}

TEST_F(Announcements, AnythingElseLeavesTheWaitToItsEnd)
{
	announce(setenforce(1));
	announce(policyLoad());
	announce("");
	announce(setenforceClaiming(NLMSG_HDRLEN, NLMSG_HDRLEN));
	// Waited on, not spun on: a phone's battery would feel it first.
	const std::clock_t cpuBefore = std::clock();
	EXPECT_GE(waited(supervisor, 2), 1.9);
	EXPECT_LT(static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.5);
	// Nothing is left unread for the next wait to end on.
	announce(setenforce(0));
	EXPECT_LT(waited(supervisor, 30), 10.0);
}

TEST_F(Announcements, TheSwitchesQueuedAreAllCoveredByOnePass)
{
	// Several switches told while the pass before ran: the one pass that
	// follows covers them all, and the next wait is the whole of it.
	for (int switches = 0; switches < 3; ++switches)
		announce(setenforce(0));
	EXPECT_LT(waited(supervisor, 30), 10.0);
	EXPECT_GE(waited(supervisor, 1), 0.9);
}

TEST_F(Announcements, TheWaitEndsWhenPollSaysItsTimeIsUp)
{
	// Once, whatever the clock says: not one wait for every poll until the
	// clock catches up.
	pollsTimedOutAtOnce = 0;
	pollTimesOutAtOnce = true;
	Kernel watched;
	watched.selinuxEvents = supervisor;
	watched.auditRecords = kernel;
	awaitNextPass(watched, std::chrono::seconds(5));
	watched.selinuxEvents = -1;
	awaitNextPass(watched, std::chrono::seconds(5));
	pollTimesOutAtOnce = false;
	EXPECT_EQ(pollsTimedOutAtOnce, 2);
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

TEST_F(Announcements, ADescriptorThatFailsIsSleptThroughNotSpunOn)
{
	const std::clock_t cpuBefore = std::clock();
	EXPECT_GE(waited(-1, 1), 0.9);
	EXPECT_GE(waited(1000, 2), 1.9); // not open
	EXPECT_LT(static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.5);
}

// Audit records as the kernel sends them: a netlink header, then the text,
// the message's length counting the text alone, padded to 4 bytes but for
// the last.
std::string auditMessage(std::uint16_t type, const std::string &text, bool last = true)
{
	nlmsghdr header = {};
	header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(text.size()));
	header.nlmsg_type = type;
	std::string message(NLMSG_HDRLEN, '\0');
	std::memcpy(message.data(), &header, sizeof header);
	message += text;
	if (!last)
		message.resize(NLMSG_ALIGN(message.size()), '\0');
	return message;
}

std::string grant(pid_t pid, const std::string &comm)
{
	return "audit(1766480000.123:41): avc:  granted  { setenforce } for  pid=" +
		std::to_string(pid) + " comm=" + comm +
		" scontext=u:r:magisk:s0 tcontext=u:object_r:kernel:s0 tclass=security";
}

std::string modeRecord(int enforcing, int before)
{
	return "audit(1766480000.123:42): enforcing=" + std::to_string(enforcing) +
		" old_enforcing=" + std::to_string(before) +
		" auid=4294967295 ses=4294967295 enabled=1 old-enabled=1 lsm=selinux res=1";
}

TEST(AuditRecordsOf, ReadsEveryRecordWithinTheDatagram)
{
	const std::string avc = grant(148, "\"setenforce\"");
	const std::string mode = modeRecord(0, 1);
	const auto records = [](const std::string &datagram) {
		const std::unique_ptr<char[]> copy(new char[datagram.size() + 1]);
		std::memcpy(copy.get(), datagram.data(), datagram.size());
		return auditRecordsOf(copy.get(), datagram.size());
	};
	using Records = std::vector<std::pair<std::uint16_t, std::string>>;
	// Lengths that are no multiple of 4: the next record after the padding.
	ASSERT_NE(avc.size() % 4, 0U);
	EXPECT_EQ(
		records(auditMessage(AUDIT_AVC, avc, false) + auditMessage(AUDIT_MAC_STATUS, mode)),
		(Records{{AUDIT_AVC, avc}, {AUDIT_MAC_STATUS, mode}}));
	EXPECT_EQ(
		records(auditMessage(AUDIT_MAC_STATUS, mode)), (Records{{AUDIT_MAC_STATUS, mode}}));
	// The text ends at a NUL.
	EXPECT_EQ(records(auditMessage(AUDIT_AVC, "abc" + std::string(1, '\0') + "def")),
		(Records{{AUDIT_AVC, "abc"}}));
	EXPECT_EQ(records(""), Records{});
	EXPECT_EQ(records(auditMessage(AUDIT_AVC, avc).substr(0, NLMSG_HDRLEN - 1)), Records{});
	// A length beyond the datagram, or shorter than a header, ends the walk.
	std::string beyond = auditMessage(AUDIT_AVC, avc);
	beyond.resize(beyond.size() - 1);
	EXPECT_EQ(records(auditMessage(AUDIT_MAC_STATUS, mode, false) + beyond),
		(Records{{AUDIT_MAC_STATUS, mode}}));
	std::string shorter = auditMessage(AUDIT_AVC, avc);
	const std::uint32_t tooShort = NLMSG_HDRLEN - 1;
	std::memcpy(shorter.data(), &tooShort, sizeof tooShort);
	EXPECT_EQ(records(shorter + auditMessage(AUDIT_MAC_STATUS, mode)), Records{});
}

TEST(AuditField, TakesAFieldAsTheKernelWritesIt)
{
	struct {
		const char *record, *name, *value;
	} const cases[] = {
		{"avc:  granted  { setenforce } for  pid=148 comm=\"setenforce\"", "pid", "148"},
		{"avc:  granted  { setenforce } for  pid=148 comm=\"setenforce\"", "comm",
			"setenforce"},
		{"enforcing=0 old_enforcing=1 auid=4294967295", "enforcing", "0"},
		{"old_enforcing=1 enforcing=0", "enforcing", "0"},
		{"enforcing=0 old_enforcing=1", "old_enforcing", "1"},
		{"pid=148 comm=\"setenforce\"", "scontext", ""},
		{"xpid=7 pid=8", "pid", "8"},
		{"comm=\"unended", "comm", "unended"},
		{"pid=", "pid", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(auditField(c.record, c.name), c.value) << c.record << " " << c.name;
}

TEST(AuditText, IsQuotedOrInHex)
{
	EXPECT_EQ(auditText("pid=1 comm=\"setenforce\" x=1", "comm"), "setenforce");
	// A name with a space, a quote or a byte beyond ASCII comes in hex.
	EXPECT_EQ(auditText("pid=1 comm=6D7920736372697074 x=1", "comm"), "my script");
	EXPECT_EQ(auditText("pid=1 comm=E6A8A1E59D97", "comm"), "模块");
	// Quoted, hex digits are only text.
	EXPECT_EQ(auditText("pid=1 comm=\"cafe\"", "comm"), "cafe");
	EXPECT_EQ(auditText("pid=1 comm=ABC", "comm"), "ABC");
	EXPECT_EQ(auditText("pid=1 comm=zz", "comm"), "zz");
}

TEST(VisibleText, ShowsOnlyWhatCanBeShown)
{
	struct {
		std::string text;
		std::size_t longest;
		std::string shown;
	} const cases[] = {
		{"plain text", 100, "plain text"},
		{"模块 Foo", 100, "模块 Foo"},
		{"\x1b[2Jline\nfeed\ttab\r\x7f", 100, "^[[2Jline^Jfeed^Itab^M^?"},
		{std::string("nul\0byte", 8), 100, "nul^@byte"},
		// U+009B, the CSI of UTF-8, and bytes that are no UTF-8.
		{"\xc2\x9b"
		 "2J",
			100, "??2J"},
		{"\xff\xfe \xc3\x28 \xe6\xa8", 100, "?? ?( ??"},
		// Overlong and surrogate forms.
		{"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80", 100, "?? ??? ???"},
		{"\xf0\x9f\x98\x80", 100, "\xf0\x9f\x98\x80"},
		// The bidirectional controls (U+202A to U+202E, U+2066 to U+2069),
		// and characters beside them that are none.
		{"a\xe2\x80\xae"
		 "b\xe2\x80\xaa"
		 "c\xe2\x81\xa6"
		 "d\xe2\x81\xa9"
		 "e",
			100, "a???b???c???d???e"},
		{"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", 100,
			"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
		// The line and paragraph separators, which break a line, and the
		// marks that hide or reorder what follows: the zero-width space,
		// LRM, RLM, ALM, the byte order mark.
		{"a\xe2\x80\xa8"
		 "b\xe2\x80\xa9"
		 "c\xe2\x80\x8b"
		 "d\xe2\x80\x8e"
		 "e\xe2\x80\x8f"
		 "f\xd8\x9c"
		 "g\xef\xbb\xbf"
		 "h",
			100, "a???b???c???d???e???f??g???h"},
		// Beside them, characters that are none: the zero-width joiner, an
		// Arabic letter, U+FEFE.
		{"\xe2\x80\x8d\xd8\x9b\xd8\xa8\xef\xbb\xbe", 100,
			"\xe2\x80\x8d\xd8\x9b\xd8\xa8\xef\xbb\xbe"},
		{"abcdef", 3, "abc…"},
		// Cut before a character that does not fit whole.
		{"ab模块", 4, "ab…"},
		{"ab\x1b", 3, "ab…"},
		{"", 0, ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(visibleText(c.text, c.longest), c.shown) << c.text;
}

TEST(LineValue, TakesTheLineWithoutItsEnd)
{
	struct {
		std::string text, key, value;
	} const cases[] = {
		{"id=foo\nname=Foo\nversion=1\n", "name=", "Foo"},
		{"id=foo\r\nname=Foo\r\nversion=1\r\n", "name=", "Foo"},
		{"name=Foo\r\n", "name=", "Foo"},
		// A CR that ends no line is the value's own.
		{"name=Foo\r", "name=", "Foo\r"},
		{"name=a\rb\n", "name=", "a\rb"},
		{"Name:\tsleep\nUmask:\t0022\n", "Name:\t", "sleep"},
		{"xname=Foo\n", "name=", ""},
		{"", "name=", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(lineValue(c.text, c.key), c.value) << c.text;
}

using ReadBounded = Scratch;

TEST_F(ReadBounded, ReadsToTheBoundAndNoFurther)
{
	struct {
		const char *what;
		std::size_t size, longest;
	} const cases[] = {
		{"empty", 0, 10},
		{"shorter", 9, 10},
		{"as long", 10, 10},
		{"longer", 11, 10},
		{"longer, by pieces", 70000, 65536},
		{"shorter, by pieces", 9000, 65536},
		{"megabytes", 5 << 20, 4 << 20},
	};
	for (const auto &c : cases) {
		std::string text(c.size, '\0');
		for (std::size_t at = 0; at < text.size(); ++at)
			text[at] = static_cast<char>('a' + at % 23);
		const fs::path file = dir / c.what;
		std::ofstream(file) << text;
		EXPECT_EQ(readBounded(file, c.longest), text.substr(0, c.longest)) << c.what;
	}
	// What the file holds is all it takes, whatever the bound: a program's
	// heap keeps what it was once given.
	EXPECT_LT(readBounded(dir / "shorter", 4 << 20).capacity(), 4096U);
}

TEST_F(ReadBounded, IsEmptyForWhatCannotBeRead)
{
	const fs::path fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// Not waited for: a FIFO without a writer would never answer.
	alarm(10);
	for (const fs::path &path : {dir / "missing", dir, fifo})
		EXPECT_EQ(readBounded(path, 100), "") << path;
	alarm(0);
}

// Runs sleep with argv (its command line), in the process that calls it,
// through program, a link to sleep whose name the kernel gives it.
[[noreturn]] void sleepAs(
	const std::vector<std::string> &argv, const fs::path &program = "/bin/sleep")
{
	std::vector<char *> words;
	for (const std::string &word : argv)
		words.push_back(const_cast<char *>(word.c_str()));
	words.push_back(nullptr);
	execv(program.c_str(), words.data());
	_exit(127);
}

// Until the process is the program it was started as, its command line in
// place: the kernel names it before it sets up its arguments.
void awaitSleeping(
	pid_t pid, const std::vector<std::string> &argv, const fs::path &program = "/bin/sleep")
{
	std::string commandLine;
	for (const std::string &word : argv)
		commandLine += word + '\0';
	const std::string proc = "/proc/" + std::to_string(pid);
	for (int tries = 0; tries < 1000; ++tries) {
		std::ifstream status(proc + "/status");
		std::string name;
		std::getline(status, name);
		std::ifstream cmdline(proc + "/cmdline");
		const std::string started((std::istreambuf_iterator<char>(cmdline)),
			std::istreambuf_iterator<char>());
		if (name == "Name:\t" + program.filename().string() && started == commandLine)
			break;
		usleep(10000);
	}
}

// A child that runs sleep with argv (its command line) as uid, until killed;
// started through program, as sleepAs does.
pid_t sleeper(
	const std::vector<std::string> &argv, uid_t uid = 0, const fs::path &program = "/bin/sleep")
{
	const pid_t child = fork();
	if (child == 0) {
		if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
			_exit(2);
		sleepAs(argv, program);
	}
	awaitSleeping(child, argv, program);
	return child;
}

void ended(pid_t child)
{
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
}

TEST(WhoSwitched, NamesAModuleThenAnAppOnTheChain)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs a writer as an app's uid: run as root";
	struct {
		const char *what;
		std::vector<std::string> argv;
		uid_t uid;
		std::string origin;
	} const cases[] = {
		{"a module's script", {"/data/adb/modules/foo/service.sh", "30"}, 0,
			"模块 foo\tthe module foo\t"},
		{"a module's id", {"/data/adb/modules/foo.bar-1_2/x", "30"}, 0,
			"模块 foo.bar-1_2\tthe module foo.bar-1_2\t"},
		// Any process may give itself any command line: an app's process
		// is the app's, whatever its own says.
		{"an app that names a module", {"/data/adb/modules/foo/service.sh", "30"}, 10123,
			"应用（uid 10123）\tan app (uid 10123)\t"},
		{"an app that names a boot script", {"/data/adb/service.d/late.sh", "30"}, 10123,
			"应用（uid 10123）\tan app (uid 10123)\t"},
		{"an app", {"sleep", "30"}, 10123, "应用（uid 10123）\tan app (uid 10123)\t"},
		{"an app of another user", {"sleep", "30"}, 1010123,
			"应用（uid 1010123）\tan app (uid 1010123)\t"},
		// The root manager's boot scripts, by their path.
		{"a boot script", {"/data/adb/service.d/late.sh", "30"}, 0,
			"启动脚本 /data/adb/service.d/late.sh\tthe boot script "
			"/data/adb/service.d/late.sh\t"},
		{"an early boot script", {"/data/adb/post-fs-data.d/x", "30"}, 0,
			"启动脚本 /data/adb/post-fs-data.d/x\tthe boot script "
			"/data/adb/post-fs-data.d/x\t"},
		// No module's id: a path, not a name.
		{"a path out of the modules", {"/data/adb/modules/../../x", "30"}, 10123,
			"应用（uid 10123）\tan app (uid 10123)\t"},
	};
	for (const auto &c : cases) {
		const pid_t writer = sleeper(c.argv, c.uid);
		const std::string told = whoSwitched(writer, "sleep", "u:r:magisk:s0");
		ended(writer);
		EXPECT_EQ(told.rfind(c.origin, 0), 0U) << c.what << ": " << told;
		std::string line;
		for (const std::string &word : c.argv)
			line += (line.empty() ? "" : " ") + word;
		EXPECT_NE(told.find("\tvia sleep, pid " + std::to_string(writer) +
				  ", u:r:magisk:s0, command line: " + line),
			std::string::npos)
			<< c.what << ": " << told;
	}
}

// Only a root process's command line names a module: one of the Shell
// user's (adb's, or what it runs) or of a system service may say anything.
TEST(WhoSwitched, OnlyARootCommandLineNamesAModule)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs a writer as another user: run as root";
	for (const uid_t uid : {1000U, 2000U}) {
		const pid_t writer = sleeper({"/data/adb/modules/foo/service.sh", "30"}, uid);
		const std::string told = whoSwitched(writer, "sleep", "u:r:magisk:s0");
		ended(writer);
		const std::string origin = told.substr(0, told.find('\t'));
		EXPECT_EQ(origin.find("模块"), std::string::npos) << uid << ": " << told;
	}
}

// A module is named by a program in its directory, never by one whose path
// only holds a module's somewhere below another folder (an app's files): a
// root process of an app's could run one from there.
TEST_F(Scratch, AProgramNamesAModuleOnlyFromTheModulesOwnDirectory)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs a writer as root: run as root";
	const fs::path elsewhere = dir / "data/adb/modules/foo";
	fs::create_directories(elsewhere);
	fs::copy_file(fs::canonical("/bin/sleep"), elsewhere / "sleep");
	fs::permissions(elsewhere / "sleep", fs::perms::owner_all);
	const pid_t writer = sleeper({"sleep", "30"}, 0, elsewhere / "sleep");
	const std::string told = whoSwitched(writer, "sleep", "u:r:magisk:s0");
	ended(writer);
	const std::string origin = told.substr(0, told.find('\t'));
	EXPECT_EQ(origin.find("模块"), std::string::npos) << told;
}

// A child named name, its second thread renamed thread (none where
// nullptr), until killed.
pid_t namedWriter(const char *name, const char *thread)
{
	int ready[2];
	EXPECT_EQ(pipe(ready), 0);
	const pid_t child = fork();
	if (child == 0) {
		prctl(PR_SET_NAME, name);
		if (thread != nullptr)
			std::thread([&] {
				prctl(PR_SET_NAME, thread);
				static_cast<void>(write(ready[1], "x", 1));
				pause();
			}).detach();
		else
			static_cast<void>(write(ready[1], "x", 1));
		pause();
		_exit(0);
	}
	char named = 0;
	EXPECT_EQ(read(ready[0], &named, 1), 1);
	close(ready[0]);
	close(ready[1]);
	return child;
}

TEST(WhoSwitched, AWriterIsKnownByTheNameOfAnyOfItsThreads)
{
	// The record's comm is the writing thread's, as it is; status shows the
	// process's, with a backslash escaped.
	const struct {
		const char *name, *thread, *comm;
	} cases[] = {
		{"a\\b", nullptr, "a\\b"},
		{"sleep", "setenforce", "setenforce"},
	};
	for (const auto &c : cases) {
		const pid_t writer = namedWriter(c.name, c.thread);
		const std::string told = whoSwitched(writer, c.comm, "u:r:magisk:s0");
		ended(writer);
		EXPECT_EQ(told.find("已结束的进程"), std::string::npos) << c.comm << ": " << told;
		EXPECT_NE(told.find("\tvia " + std::string(c.comm) + ", pid " +
				  std::to_string(writer)),
			std::string::npos)
			<< told;
	}
}

TEST(WhoSwitched, AWriterThatHasEndedIsToldFromItsRecord)
{
	const pid_t writer = sleeper({"sleep", "30"});
	ended(writer);
	EXPECT_EQ(whoSwitched(writer, "setenforce", "u:r:magisk:s0\x1b[2J"),
		"已结束的进程 setenforce\ta process that had ended before it could be read\tvia "
		"setenforce, pid " +
			std::to_string(writer) + ", u:r:magisk:s0^[[2J");
	// Its pid taken by another program: the writer has ended all the same.
	const pid_t other = sleeper({"sleep", "30"});
	const std::string told = whoSwitched(other, "setenforce", "u:r:magisk:s0");
	ended(other);
	EXPECT_EQ(told.rfind("已结束的进程 setenforce\t", 0), 0U) << told;
}

// What whoSwitched tells of the writer where the phone's files are the
// ones given (path, text): in a child whose root is a tmpfs at root with the
// host's /proc in it, so that none of them lands on the host.
std::string whoSwitchedAmong(const std::vector<std::pair<std::string, std::string>> &files,
	const fs::path &root, pid_t writer)
{
	int told[2];
	EXPECT_EQ(pipe(told), 0);
	const pid_t child = fork();
	if (child == 0) {
		close(told[0]);
		if (unshare(CLONE_NEWNS) != 0 ||
			mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			mount("tmpfs", root.c_str(), "tmpfs", 0, nullptr) != 0)
			_exit(2);
		std::error_code failed;
		for (const auto &[path, text] : files) {
			fs::create_directories((root / path.substr(1)).parent_path(), failed);
			std::ofstream(root / path.substr(1)) << text;
		}
		fs::create_directories(root / "proc", failed);
		if (mount("/proc", (root / "proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
				0 ||
			chroot(root.c_str()) != 0 || chdir("/") != 0)
			_exit(2);
		const std::string who = whoSwitched(writer, "sleep", "u:r:untrusted_app:s0");
		_exit(write(told[1], who.data(), who.size()) == static_cast<ssize_t>(who.size())
				? 0
				: 2);
	}
	close(told[1]);
	std::string who;
	char piece[4096];
	for (ssize_t size = 0; (size = read(told[0], piece, sizeof piece)) > 0;)
		who.append(piece, static_cast<std::size_t>(size));
	close(told[0]);
	int status = 0;
	EXPECT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "2: no root of its own";
	return who;
}

using PhoneFiles = Scratch;

TEST_F(PhoneFiles, AnAppIsNamedByItsPackageWhateverItsUser)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs a writer as an app's uid, in a root of its own: run as root";
	// packages.list gives each package its app id; user N's apps run as N
	// times 100000 and that id: a secondary user's, a work profile's.
	std::string list = "com.example.terminal 10123 0 /data/user/0/com.example.terminal "
			   "default:targetSdkVersion=33 3003\n"
			   "com.example.other 10124 0 /data/user/0/com.example.other "
			   "default:targetSdkVersion=33 3003\n";
	// A phone's list is tens of kB: hundreds of apps.
	for (int app = 20000; app < 20600; ++app)
		list += "com.example.app" + std::to_string(app) + " " + std::to_string(app) +
			" 0 /data/user/0/com.example.app" + std::to_string(app) +
			" default:targetSdkVersion=33 3003\n";
	list += "com.example.last 10125 0 /data/user/0/com.example.last "
		"default:targetSdkVersion=33 3003\n";
	struct {
		const char *what;
		uid_t uid;
		std::string origin;
	} const cases[] = {
		{"the owner's", 10123, "应用 com.example.terminal\tthe app com.example.terminal\t"},
		{"a secondary user's", 1010123,
			"应用 com.example.terminal\tthe app com.example.terminal\t"},
		{"a work profile's", 1110124,
			"应用 com.example.other\tthe app com.example.other\t"},
		{"the last of a long list", 10125,
			"应用 com.example.last\tthe app com.example.last\t"},
		{"one not in the list", 1010126, "应用（uid 1010126）\tan app (uid 1010126)\t"},
	};
	for (const auto &c : cases) {
		const pid_t writer = sleeper({"sleep", "30"}, c.uid);
		const std::string told =
			whoSwitchedAmong({{"/data/system/packages.list", list}}, dir, writer);
		ended(writer);
		EXPECT_EQ(told.rfind(c.origin, 0), 0U) << c.what << ": " << told;
	}
}

TEST(WhoSwitched, AWritersCommandLineStaysOnItsLine)
{
	// Any program may give itself a command line with a line feed and tabs:
	// shown as they are, they would forge a console line of their own that
	// names an innocent module.
	const std::string forged =
		"SELinux已被切换为宽容模式：模块 innocent\tthe module innocent\tvia x";
	const pid_t writer = sleeper({"sleep\n" + forged, "30"});
	const std::string told = whoSwitched(writer, "sleep", "u:r:magisk:s0");
	ended(writer);
	const std::size_t details = told.find("\tvia sleep, pid ");
	ASSERT_NE(details, std::string::npos) << told;
	EXPECT_EQ(told.substr(details),
		"\tvia sleep, pid " + std::to_string(writer) +
			", u:r:magisk:s0, command line: sleep^JSELinux已被切换为宽容模式：模块 "
			"innocent^Ithe module innocent^Ivia x 30");
	EXPECT_EQ(std::count(told.begin(), told.end(), '\t'), 2) << told;
}

// A process of a case of Magisk's su: sleep with argv, run through program,
// where that is given, else a copy of this program named name, that waits;
// as uid, in the mount namespace of the descriptor mounts (where it is not
// -1); its standard streams on the case's descriptor streams (/dev/null for
// -1), its standard error on error where that is given; the case's
// descriptor held kept open, that many copies of it besides; and the
// processes that it starts first. soon: started at once after the one
// before it.
struct Started {
	std::string name;
	std::vector<std::string> argv;
	int streams = -1;
	int held = -1;
	std::vector<Started> children;
	bool writes = false;
	uid_t uid = 0;
	fs::path program = "/bin/sleep";
	int error = -1;
	int mounts = -1;
	int copies = 0;
	bool soon = false;
};

// Where a process of a case holds its descriptor held: among its first
// ones, as a su client holds its pty's master.
constexpr int heldAt = 10;

// Starts the process, and it what it starts, one at a time and each a while
// after the one before, unless it is to start soon: no two start within a
// tick of the kernel's clock. Their pids go to pids in that order, the
// process's first.
void start(const Started &process, std::vector<pid_t> &pids)
{
	constexpr useconds_t apart = 30000;
	if (!process.soon)
		usleep(apart);
	int ready[2];
	int started[2];
	if (pipe(ready) != 0 || pipe(started) != 0)
		std::abort();
	const pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		close(started[0]);
		if ((process.mounts >= 0 && setns(process.mounts, CLONE_NEWNS) != 0) ||
			(process.uid != 0 &&
				(setgid(process.uid) != 0 || setuid(process.uid) != 0)))
			_exit(2);
		std::vector<pid_t> below;
		for (const Started &child : process.children)
			start(child, below);
		const auto size = static_cast<ssize_t>(below.size() * sizeof(pid_t));
		if (write(started[1], below.data(), below.size() * sizeof(pid_t)) != size)
			_exit(2);
		const int null = open("/dev/null", O_RDWR);
		const int readyAt = fcntl(ready[1], F_DUPFD, heldAt + 1);
		for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
			dup2(process.streams >= 0 ? process.streams : null, stream);
		if (process.error >= 0)
			dup2(process.error, STDERR_FILENO);
		if (process.held >= 0)
			dup2(process.held, heldAt);
		else
			close(heldAt);
		constexpr int mostDescriptors = 1024;
		for (int descriptor = STDERR_FILENO + 1; descriptor < mostDescriptors; ++descriptor)
			if (descriptor != heldAt && descriptor != readyAt)
				close(descriptor);
		if (process.copies > 0) {
			const rlimit room = {static_cast<rlim_t>(process.copies) + mostDescriptors,
				static_cast<rlim_t>(process.copies) + mostDescriptors};
			if (setrlimit(RLIMIT_NOFILE, &room) != 0)
				_exit(2);
		}
		for (int copy = 0; copy < process.copies; ++copy)
			if (fcntl(heldAt, F_DUPFD, mostDescriptors) < 0)
				_exit(2);
		if (process.argv.empty())
			prctl(PR_SET_NAME, process.name.c_str());
		if (write(readyAt, "x", 1) != 1)
			_exit(2);
		close(readyAt);
		if (!process.argv.empty())
			sleepAs(process.argv, process.program);
		for (;;)
			pause();
	}
	close(ready[1]);
	close(started[1]);
	pids.push_back(pid);
	pid_t below = 0;
	while (read(started[0], &below, sizeof below) == sizeof below)
		pids.push_back(below);
	char set = 0;
	if (read(ready[0], &set, 1) != 1)
		std::abort();
	close(ready[0]);
	close(started[0]);
	if (!process.argv.empty())
		awaitSleeping(pid, process.argv, process.program);
}

// The writer's place among the processes, in the order in which they start.
std::size_t writerAmong(const std::vector<Started> &processes, std::size_t &place)
{
	for (const Started &process : processes) {
		if (process.writes)
			return place;
		++place;
		const std::size_t found = writerAmong(process.children, place);
		if (found != SIZE_MAX)
			return found;
	}
	return SIZE_MAX;
}

// What whoSwitched tells of the writer among the processes, started in a
// PID namespace of their own, whose /proc shows nothing else: no process of
// the host's, whose su may be running, can be taken for the caller. Its
// first process, the namespace's init, starts them and holds every
// descriptor of the case; with it the namespace ends. nullopt where no such
// namespace can be made.
// The start of the process, in clock ticks since boot.
unsigned long long startTicks(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	const std::string text(
		(std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	std::istringstream fields(text.substr(text.rfind(')') + 2));
	std::string field;
	for (int taken = 0; taken < 20; ++taken)
		fields >> field;
	return std::strtoull(field.c_str(), nullptr, 10);
}

// Told where the processes at the places of sameTick (in the order in which
// they start) started in one tick of the kernel's clock, else "again".
std::optional<std::string> toldInANamespaceOfItsOwn(const std::vector<Started> &processes,
	const std::string &program, std::pair<std::size_t, std::size_t> sameTick = {0, 0})
{
	int told[2];
	if (pipe(told) != 0)
		return std::nullopt;
	const pid_t helper = fork();
	if (helper == 0) {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			_exit(2);
		const pid_t init = fork();
		if (init == 0) {
			if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
				mount("proc", "/proc", "proc", 0, nullptr) != 0)
				_exit(2);
			std::vector<pid_t> pids;
			for (const Started &process : processes)
				start(process, pids);
			std::size_t place = 0;
			std::string whom = whoSwitched(
				pids.at(writerAmong(processes, place)), program, "u:r:magisk:s0");
			if (startTicks(pids.at(sameTick.first)) !=
				startTicks(pids.at(sameTick.second)))
				whom = "again";
			_exit(write(told[1], whom.data(), whom.size()) ==
						static_cast<ssize_t>(whom.size())
					? 0
					: 1);
		}
		int status = 0;
		_exit(init > 0 && waitpid(init, &status, 0) == init && WIFEXITED(status)
				? WEXITSTATUS(status)
				: 1);
	}
	close(told[1]);
	std::string whom;
	char piece[4096];
	for (ssize_t size = 0; (size = read(told[0], piece, sizeof piece)) > 0;)
		whom.append(piece, static_cast<std::size_t>(size));
	close(told[0]);
	int status = 0;
	waitpid(helper, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
		return std::nullopt;
	return whom;
}

TEST(WhoSwitched, NamesWhoAskedMagisksSuForTheShell)
{
	// The shell's streams, a pipe as an app's Runtime.exec gives: the su
	// client holds them as it waits, the caller the other end.
	int pipe[2];
	ASSERT_EQ(::pipe(pipe), 0);
	const int shellEnd = pipe[1];
	const int callerEnd = pipe[0];
	const auto sleeping = [](const std::string &path) {
		return Started{"", {path, "30"}, -1, -1, {}, false};
	};
	const auto asking = [](Started caller, int streams) {
		caller.children.push_back({"su", {}, streams, -1, {}, false});
		return caller;
	};
	// Magisk's daemon and its root shell, the writer.
	const auto daemon = [](Started shell) {
		shell.writes = true;
		return Started{"magiskd", {}, -1, -1, {shell}, false};
	};
	const Started shell{"sh", {}, shellEnd, -1, {}, false};
	const Started scriptShell{"sh", {}, -1, -1, {}, false};
	const std::string throughSu = "，通过 Magisk 的 su\t";
	const std::string sleep = fs::canonical("/bin/sleep").string();
	const struct {
		const char *what;
		std::vector<Started> processes;
		std::string program, origin;
	} cases[] = {
		{"the su client that holds the shell's pipe, before another process that does",
			{{"", {"/data/adb/modules/other/x", "30"}, -1, callerEnd, {}, false},
				asking(sleeping("/data/adb/modules/foo/service.sh"), shellEnd),
				daemon(shell)},
			"sh", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		{"its su client gone, the caller that holds the other end, before the newest "
		 "su client",
			{{"", {"/data/adb/modules/foo/app", "30"}, -1, callerEnd, {}, false},
				asking(sleeping("/data/adb/modules/other/service.sh"), -1),
				daemon(shell)},
			"sh", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		// /dev/null, as a script's, says nothing: every su client holds it.
		{"the newest su client started before the shell",
			{asking(sleeping("/data/adb/modules/older/service.sh"), -1),
				asking(sleeping("/data/adb/modules/foo/service.sh"), -1),
				daemon(scriptShell),
				asking(sleeping("/data/adb/modules/later/service.sh"), -1)},
			"sh",
			"可能是模块 foo" + throughSu +
				"probably the module foo through Magisk's su\t"},
		// Neither the daemon, nor what the shell started, nor the case's
		// first process, of the writer's chain, asked.
		{"none but the writer's chain and the shell's own",
			{{"magiskd", {}, -1, callerEnd,
				 {{"sh", {}, shellEnd, -1,
					 {{"", {"/data/adb/modules/child/x", "30"}, shellEnd, -1,
						 {}, false}},
					 true}},
				 false},
				asking(sleeping("/data/adb/modules/later/service.sh"), -1)},
			"sh",
			"通过 Magisk 的 su 的进程，调用者已结束\ta process through Magisk's su; "
			"the "
			"caller had ended\t"},
		{"a writer whose streams say nothing, in a shell whose pipe the su client holds",
			{asking(sleeping("/data/adb/modules/foo/service.sh"), shellEnd),
				asking(sleeping("/data/adb/modules/other/service.sh"), -1),
				{"magiskd", {}, -1, -1,
					{{"sh", {}, shellEnd, -1,
						{{"", {"setenforce", "30"}, -1, -1, {}, true}},
						false}},
					false}},
			"sleep", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		{"a boot script that the daemon runs, by its path",
			{asking(sleeping("/data/adb/modules/foo/service.sh"), shellEnd),
				daemon({"", {"/data/adb/service.d/late.sh", "30"}, shellEnd, -1, {},
					false})},
			"sleep",
			"启动脚本 /data/adb/service.d/late.sh\tthe boot script "
			"/data/adb/service.d/late.sh\t"},
		{"a boot script that asked",
			{asking(sleeping("/data/adb/post-fs-data.d/x"), shellEnd), daemon(shell)},
			"sh",
			"启动脚本 /data/adb/post-fs-data.d/x" + throughSu +
				"the boot script /data/adb/post-fs-data.d/x through Magisk's su\t"},
		// A caller whose only pipe is the shell's standard error: its su
		// client holds that pipe on its own standard error.
		{"the su client that holds the shell's standard error alone, before another "
		 "process that holds its pipe",
			{{"", {"/data/adb/modules/other/x", "30"}, -1, callerEnd, {}, false},
				{"", {"/data/adb/modules/foo/service.sh", "30"}, -1, -1,
					{{"su", {}, -1, -1, {}, false, 0, "/bin/sleep", shellEnd}},
					false},
				daemon({"sh", {}, -1, -1, {}, false, 0, "/bin/sleep", shellEnd})},
			"sh", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		{"what ran su, where nothing tells more",
			{asking(sleeping("/system/bin/terminal"), shellEnd), daemon(shell)}, "sh",
			"程序 " + sleep + throughSu + "the program " + sleep +
				" through Magisk's su\t"},
	};
	for (const auto &c : cases) {
		const std::optional<std::string> told =
			toldInANamespaceOfItsOwn(c.processes, c.program);
		if (!told)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
	}
	close(shellEnd);
	close(callerEnd);
}

// A mount namespace of its own, as each app's process has: its descriptor,
// or -1.
int mountNamespaceOfItsOwn()
{
	int made[2];
	if (pipe(made) != 0)
		return -1;
	const pid_t child = fork();
	if (child == 0) {
		const char done = unshare(CLONE_NEWNS) == 0 ? 'y' : 'n';
		static_cast<void>(write(made[1], &done, 1));
		pause();
		_exit(0);
	}
	char done = 'n';
	static_cast<void>(read(made[0], &done, 1));
	const int mounts = done == 'y'
		? open(("/proc/" + std::to_string(child) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC)
		: -1;
	ended(child);
	close(made[0]);
	close(made[1]);
	return mounts;
}

// A pty: its master and its slave.
std::pair<int, int> pty()
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	EXPECT_GE(master, 0);
	EXPECT_EQ(grantpt(master), 0);
	EXPECT_EQ(unlockpt(master), 0);
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	EXPECT_GE(slave, 0);
	return {master, slave};
}

TEST(WhoSwitched, NamesWhoAskedMagisksSuInEachShapeItTakes)
{
	int pipes[4][2];
	int socket[2];
	for (auto &ends : pipes)
		ASSERT_EQ(pipe(ends), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket), 0);
	// The shell's pipe, whose other end the caller holds; a pipe between
	// root shells of Magisk's; one whose other end nobody holds; another.
	const int shellEnd = pipes[0][1];
	const int callerEnd = pipes[0][0];
	const int innerEnd = pipes[1][1];
	const int endedEnd = pipes[2][1];
	const int unrelated = pipes[3][0];
	const auto [master, slave] = pty();
	const auto [otherMaster, otherSlave] = pty();
	const auto [endedMaster, endedSlave] = pty();
	const int appMounts = mountNamespaceOfItsOwn();
	const int otherAppMounts = mountNamespaceOfItsOwn();
	std::string folder = (fs::temp_directory_path() / "shapes-XXXXXX").string();
	ASSERT_NE(mkdtemp(folder.data()), nullptr);
	fs::permissions(
		folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
	// Any program may bear the name su.
	const fs::path namedSu = fs::path(folder) / "su";
	fs::create_symlink("/bin/sleep", namedSu);

	const auto sleeping = [](const std::string &path) {
		return Started{"", {path, "30"}, -1, -1, {}, false};
	};
	// The su client, this program as Magisk's daemon's, started by caller.
	const auto client = [](int streams) { return Started{"su", {}, streams, -1, {}, false}; };
	const auto asking = [](Started caller, Started su) {
		caller.children.push_back(std::move(su));
		return caller;
	};
	const auto daemon = [](Started shell) {
		shell.writes = true;
		return Started{"magiskd", {}, -1, -1, {shell}, false};
	};
	const auto onStreams = [](Started process, int streams, int held) {
		process.streams = streams;
		process.held = held;
		return process;
	};
	const auto thus = [](Started process, auto change) {
		change(process);
		return process;
	};
	const Started shell{"sh", {}, shellEnd, -1, {}, false};
	const Started scriptShell{"sh", {}, -1, -1, {}, false};
	const std::string throughSu = "，通过 Magisk 的 su\t";
	const std::string foo = "模块 foo" + throughSu + "the module foo through Magisk's su\t";
	const std::string probablyFoo =
		"可能是模块 foo" + throughSu + "probably the module foo through Magisk's su\t";
	const std::string callerEnded = "通过 Magisk 的 su 的进程，调用者已结束\ta process through "
					"Magisk's su; the caller had ended\t";
	const std::string sleep = fs::canonical("/bin/sleep").string();
	const Started older = asking(sleeping("/data/adb/modules/older/service.sh"), client(-1));
	const Started newer = asking(sleeping("/data/adb/modules/newer/service.sh"), client(-1));
	std::vector<Started> decoys;
	for (int decoy = 0; decoy < 20; ++decoy)
		decoys.push_back(thus(client(-1), [&](Started &su) {
			su.held = unrelated;
			su.copies = 4000;
		}));
	std::vector<Started> plainDecoys;
	for (int decoy = 0; decoy < 20; ++decoy)
		plainDecoys.push_back(thus(sleeping("/system/bin/app_process"), [&](Started &app) {
			app.held = unrelated;
			app.copies = 4000;
		}));
	const auto after = [](std::vector<Started> first, const std::vector<Started> &then) {
		first.insert(first.end(), then.begin(), then.end());
		return first;
	};
	const struct {
		const char *what;
		std::vector<Started> processes;
		std::string program, origin;
		std::pair<std::size_t, std::size_t> sameTick;
	} cases[] = {
		// A terminal app's su: the shell on a new pty, whose master the
		// client holds and copies its own terminal to.
		{"the client that holds the master of the shell's pty",
			{asking(sleeping("/data/adb/modules/other/x"),
				 onStreams(client(otherSlave), otherSlave, otherMaster)),
				asking(sleeping("/data/adb/modules/foo/x"),
					onStreams(client(otherSlave), otherSlave, master)),
				newer, daemon(onStreams(scriptShell, slave, -1))},
			"sh", foo, {0, 0}},
		{"the client that handed the shell its own terminal",
			{asking(sleeping("/data/adb/modules/foo/x"), client(slave)), newer,
				daemon(onStreams(scriptShell, slave, -1))},
			"sh", foo, {0, 0}},
		{"the client that holds the shell's socket",
			{asking(sleeping("/data/adb/modules/foo/x"), client(socket[0])), newer,
				daemon(onStreams(scriptShell, socket[0], -1))},
			"sh", foo, {0, 0}},
		{"the client that holds the shell's standard error only",
			{asking(sleeping("/data/adb/modules/foo/x"),
				 thus(client(-1), [&](Started &su) { su.error = shellEnd; })),
				newer,
				daemon(thus(
					scriptShell, [&](Started &sh) { sh.error = shellEnd; }))},
			"sh", foo, {0, 0}},
		// magisk su: the client is named magisk, but is the daemon's
		// program; a program named su is no client.
		{"a client called as magisk su",
			{older,
				asking(sleeping("/data/adb/modules/foo/service.sh"),
					thus(client(-1), [](Started &su) { su.name = "magisk"; })),
				daemon(scriptShell)},
			"sh", probablyFoo, {0, 0}},
		{"an app's process named su",
			{asking(sleeping("/data/adb/modules/foo/service.sh"), client(-1)),
				thus(sleeping("su"),
					[&](Started &su) {
						su.uid = 10123;
						su.program = namedSu;
					}),
				daemon(scriptShell)},
			"sh", probablyFoo, {0, 0}},
		{"a client started in the very tick of its shell",
			{older,
				thus(Started{"app", {}, -1, -1,
					     {thus(client(-1),
						     [](Started &su) { su.soon = true; })},
					     false},
					[](Started &app) { app.uid = 10123; }),
				thus(daemon(thus(scriptShell, [](Started &sh) { sh.soon = true; })),
					[](Started &magiskd) { magiskd.soon = true; })},
			"sh",
			"可能是应用（uid 10123）" + throughSu +
				"probably an app (uid 10123) through Magisk's su\t",
			{3, 5}},
		// The shell in its client's mount namespace, which only it has.
		{"the client in the shell's mount namespace",
			{thus(asking(sleeping("/data/adb/modules/foo/x"), client(-1)),
				 [&](Started &app) { app.mounts = appMounts; }),
				newer,
				daemon(thus(
					scriptShell, [&](Started &sh) { sh.mounts = appMounts; }))},
			"sh", foo, {0, 0}},
		// Several clients in the shell's mount namespace: the guess is the
		// newest of them, not a newer one of another app's, in its own.
		{"the newest su client in the shell's mount namespace, before a newer one of "
		 "another app's",
			{thus(asking(asking(sleeping("/data/adb/modules/foo/x"), client(-1)),
				      client(-1)),
				 [&](Started &app) { app.mounts = appMounts; }),
				thus(asking(Started{"app", {}, -1, -1, {}, false}, client(-1)),
					[&](Started &app) {
						app.uid = 10456;
						app.mounts = otherAppMounts;
					}),
				daemon(thus(
					scriptShell, [&](Started &sh) { sh.mounts = appMounts; }))},
			"sh", probablyFoo, {0, 0}},
		// Streams tied to a caller that nobody holds the other end of.
		{"a pipe that nobody else holds",
			{older, daemon(onStreams(scriptShell, endedEnd, -1))}, "sh", callerEnded,
			{0, 0}},
		{"a pty whose master nobody holds",
			{older, daemon(onStreams(scriptShell, endedSlave, -1))}, "sh", callerEnded,
			{0, 0}},
		// su run in a root shell of Magisk's: its caller is the outer
		// shell's.
		{"su in a root shell of Magisk's",
			{asking(sleeping("/data/adb/modules/foo/x"), client(shellEnd)),
				{"magiskd", {}, -1, -1,
					{asking(onStreams(scriptShell, shellEnd, innerEnd),
						 client(innerEnd)),
						{"sh", {}, innerEnd, -1, {}, true}},
					false}},
			"sh", foo, {0, 0}},
		// What a process says of itself: an app's process that names a
		// module is the app's.
		{"an app's process that names a module",
			{asking(thus(sleeping("/data/adb/modules/innocent/x"),
					[](Started &app) { app.uid = 10123; }),
				 client(shellEnd)),
				daemon(shell)},
			"sh",
			"应用（uid 10123）" + throughSu +
				"an app (uid 10123) through Magisk's su\t",
			{0, 0}},
		// The chain's first process is named where it is no client.
		{"a plain program that holds the shell's pipe",
			{{"terminal", {}, -1, -1,
				 {onStreams(sleeping("/system/bin/holder"), -1, callerEnd)}, false},
				daemon(shell)},
			"sh",
			"程序 " + sleep + throughSu + "the program " + sleep +
				" through Magisk's su\t",
			{0, 0}},
		// Only the first descriptors of a client are looked at: decoys
		// that hold thousands cost the search little.
		{"clients holding thousands of descriptors before the caller's",
			after(decoys,
				{asking(sleeping("/data/adb/modules/foo/x"), client(shellEnd)),
					daemon(shell)}),
			"sh", foo, {0, 0}},
		{"processes holding more descriptors than the search looks at",
			after(plainDecoys,
				{onStreams(sleeping("/data/adb/modules/foo/x"), -1, callerEnd),
					daemon(shell)}),
			"sh",
			"通过 Magisk 的 su 的进程，未能及时找到调用者\ta process through Magisk's "
			"su; its "
			"caller could not be found in time\t",
			{0, 0}},
		// A module's script far above the writer.
		{"a module's script six processes above the writer",
			{asking(sleeping("/data/adb/modules/deep/service.sh"),
				{"sh", {}, -1, -1,
					{{"sh", {}, -1, -1,
						{{"sh", {}, -1, -1,
							{{"sh", {}, -1, -1,
								{{"sh", {}, -1, -1,
									{{"", {"setenforce", "30"},
										-1, -1, {}, true}},
									false}},
								false}},
							false}},
						false}},
					false})},
			"sleep", "模块 deep\tthe module deep\t", {0, 0}},
	};
	for (const auto &c : cases) {
		std::optional<std::string> told;
		for (int tries = 0; tries < 100 && (!told || *told == "again"); ++tries)
			told = toldInANamespaceOfItsOwn(c.processes, c.program, c.sameTick);
		if (!told || appMounts < 0 || otherAppMounts < 0)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
	}
	fs::remove_all(folder);
	for (const int descriptor :
		{pipes[0][0], pipes[0][1], pipes[1][0], pipes[1][1], pipes[2][0], pipes[2][1],
			pipes[3][0], pipes[3][1], socket[0], socket[1], master, slave, otherMaster,
			otherSlave, endedMaster, endedSlave, appMounts, otherAppMounts})
		close(descriptor);
}

// What awaitNextPass printed while the records (and announcements) were
// there to read, and the pass after it while it read the mode, with the
// audit socket after them and whether the records were due in the pass.
struct Told {
	std::string console;
	int auditRecords;
	bool recordsDue;
};

Told toldOf(const std::vector<std::string> &records, const std::vector<std::string> &announced = {},
	std::string writer = "")
{
	int audit[2];
	int selinux[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, selinux), 0);
	for (const std::string &datagram : announced)
		EXPECT_EQ(send(selinux[0], datagram.data(), datagram.size(), 0),
			static_cast<ssize_t>(datagram.size()));
	for (const std::string &datagram : records)
		EXPECT_EQ(send(audit[0], datagram.data(), datagram.size(), 0),
			static_cast<ssize_t>(datagram.size()));
	Kernel watched;
	watched.auditRecords = audit[1];
	// Without announcements, the record of a switch ends the wait.
	watched.selinuxEvents = announced.empty() ? -1 : selinux[1];
	watched.writer = std::move(writer);
	testing::internal::CaptureStdout();
	awaitNextPass(watched, std::chrono::seconds(1));
	const bool recordsDue = watched.recordsDue;
	awaitRecordsOfTheSwitch(watched);
	const std::string console = testing::internal::GetCapturedStdout();
	close(audit[0]);
	if (watched.auditRecords >= 0)
		close(watched.auditRecords);
	close(selinux[0]);
	close(selinux[1]);
	return {console, watched.auditRecords, recordsDue};
}

TEST(AwaitNextPass, TellsWhoSwitchedToPermissive)
{
	const std::string ended = "已结束的进程 setenforce\ta process that had ended before it "
				  "could be read\tvia setenforce, pid 999999999, u:r:magisk:s0";
	const std::string avc = auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""));
	const std::string permissive = auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
	const std::string told = "SELinux已被切换为宽容模式：" + ended + "\n";
	// Where the announcement ends the wait before the records have told of
	// the switch, the pass reads them while it reads the mode: the switch
	// is undone no later for them.
	struct {
		const char *what;
		std::vector<std::string> records, announced;
		std::string console;
		bool recordsDue;
	} const cases[] = {
		{"its records, apart", {avc, permissive}, {}, told, false},
		{"its records, in one datagram",
			{auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""), false) +
				permissive},
			{}, told, false},
		{"announced first", {avc, permissive}, {setenforce(0)}, told, true},
		{"announced, its records in one datagram",
			{auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""), false) +
				permissive},
			{setenforce(0)}, told, false},
		{"announced, no records", {}, {setenforce(0)}, "", true},
		// Its own switch back, and a switch while permissive, are none.
		{"a switch to enforcing", {avc, auditMessage(AUDIT_MAC_STATUS, modeRecord(1, 0))},
			{}, "", false},
		{"permissive again", {avc, auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 0))}, {},
			"", false},
	};
	for (const auto &c : cases) {
		const Told found = toldOf(c.records, c.announced);
		EXPECT_EQ(found.console, c.console) << c.what;
		EXPECT_GE(found.auditRecords, 0) << c.what;
		EXPECT_EQ(found.recordsDue, c.recordsDue) << c.what;
	}
}

// The kernel's way with a comm that holds a space or a byte beyond ASCII.
std::string inHex(const std::string &text)
{
	std::string hex;
	for (const unsigned char byte : text) {
		char digits[3];
		std::snprintf(digits, sizeof digits, "%02X", byte);
		hex += digits;
	}
	return hex;
}

using RecordOfALiveWriter = Scratch;

TEST_F(RecordOfALiveWriter, NamesItWhateverItsProgramIsCalled)
{
	// Its record's comm in hex, taken as it stands, names none of the
	// writer's threads: it would seem to have ended, its module untold.
	for (const std::string name : {"my script", "模块脚本"}) {
		const fs::path program = dir / name;
		fs::create_symlink("/bin/sleep", program);
		const pid_t writer =
			sleeper({"/data/adb/modules/foo/service.sh", "30"}, 0, program);
		const Told found = toldOf({auditMessage(AUDIT_AVC, grant(writer, inHex(name))),
			auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1))});
		ended(writer);
		EXPECT_EQ(found.console,
			"SELinux已被切换为宽容模式：模块 foo\tthe module foo\tvia " + name +
				", pid " + std::to_string(writer) +
				", u:r:magisk:s0, command line: /data/adb/modules/foo/service.sh "
				"30\n");
	}
}

TEST_F(RecordOfALiveWriter, AWriterNamedAsMagisksDaemonIsNoShellOfIts)
{
	// Any root process may call itself magiskd: with no shell below it, it
	// is the daemon itself that wrote.
	const fs::path program = dir / "magiskd";
	fs::create_symlink("/bin/sleep", program);
	const pid_t writer = sleeper({"magiskd", "30"}, 0, program);
	const std::string told = whoSwitched(writer, "magiskd", "u:r:magisk:s0");
	ended(writer);
	EXPECT_EQ(
		told.rfind("root 管理器的守护进程 magiskd\tthe root manager's daemon magiskd\t", 0),
		0U)
		<< told;
}

TEST(AwaitNextPass, WithoutTheAnnouncementsTheRecordOfASwitchEndsTheWait)
{
	// Where the kernel's announcements cannot be had, the audit records
	// are what tells of a switch: the pass must not wait its minute.
	int audit[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
	for (const std::string &record :
		{auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\"")),
			auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1))})
		ASSERT_EQ(send(audit[0], record.data(), record.size(), 0),
			static_cast<ssize_t>(record.size()));
	Kernel watched;
	watched.auditRecords = audit[1];
	testing::internal::CaptureStdout();
	const auto start = std::chrono::steady_clock::now();
	awaitNextPass(watched, std::chrono::seconds(30));
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	const std::string console = testing::internal::GetCapturedStdout();
	close(audit[0]);
	close(audit[1]);
	EXPECT_LT(took.count(), 10.0);
	EXPECT_EQ(console.rfind("SELinux已被切换为宽容模式：", 0), 0U) << console;
}

TEST(AwaitNextPass, TellsOfAWriterWhoseSwitchIsRecordedInTheNextWait)
{
	// The kernel's audit thread may send the AVC record in one wait and the
	// switch's own in the next.
	int audit[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
	const std::string avc = auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""));
	ASSERT_EQ(send(audit[0], avc.data(), avc.size(), 0), static_cast<ssize_t>(avc.size()));
	Kernel watched;
	watched.auditRecords = audit[1];
	testing::internal::CaptureStdout();
	awaitNextPass(watched, std::chrono::seconds(1));
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	close(audit[0]);
	close(audit[1]);
	const Told found =
		toldOf({auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1))}, {}, watched.writer);
	EXPECT_EQ(
		found.console.rfind("SELinux已被切换为宽容模式：已结束的进程 setenforce\t", 0), 0U)
		<< found.console;
	EXPECT_GE(found.auditRecords, 0);
}

TEST(AwaitNextPass, TheRecordsThatFollowTheAnnouncementAreWaitedForInThePass)
{
	// The kernel announces a switch within the writer's write; its audit
	// thread sends the records a moment later, 20 ms on a loaded phone. A
	// setenforce that ends at once is gone by the next wait: the pass waits
	// for them while it reads the mode.
	// In one datagram, or each record in its own: the wait is for the
	// switch's record, not for the first that comes.
	const std::string avc = auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""), false);
	const std::string permissive = auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
	// 45 ms later: near the end of the wait, still within it.
	const std::vector<std::string> shapes[] = {{avc + permissive}, {avc, permissive}};
	for (const int comeAfter : {20, 45})
		for (const auto &datagrams : shapes) {
			int audit[2];
			int selinux[2];
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, selinux), 0);
			const std::string announced = setenforce(0);
			ASSERT_EQ(send(selinux[0], announced.data(), announced.size(), 0),
				static_cast<ssize_t>(announced.size()));
			lateRecords = {audit[0], datagrams, comeAfter, false};
			Kernel watched;
			watched.auditRecords = audit[1];
			watched.selinuxEvents = selinux[1];
			testing::internal::CaptureStdout();
			awaitNextPass(watched, std::chrono::seconds(30));
			EXPECT_TRUE(watched.recordsDue);
			awaitRecordsOfTheSwitch(watched);
			const std::string console = testing::internal::GetCapturedStdout();
			lateRecords.to = -1;
			for (const int end : {audit[0], audit[1], selinux[0], selinux[1]})
				close(end);
			EXPECT_EQ(console,
				"SELinux已被切换为宽容模式：已结束的进程 setenforce\ta process "
				"that had ended before it could be read\tvia setenforce, pid "
				"999999999, u:r:magisk:s0\n")
				<< datagrams.size() << " datagrams, " << comeAfter << " ms later";
		}
}

// What a switch that no AVC record of a write came before is told as.
const std::string toldUnknown =
	"SELinux已被切换为宽容模式：不明：内核没有记下切换者\tunknown: the kernel does not "
	"record the writer\tits record was lost (the audit rate limit, a full socket), or the "
	"module's sepolicy.rule was not applied\n";

TEST(AwaitNextPass, TellsASwitchWithoutItsWritersRecordAsNotKnownAndReadsOn)
{
	// The record went beyond the rate limit or a full socket, or the rule
	// that has the kernel record the writer was not applied. Records of
	// other kinds, a write that was refused, and the supervisor's own write
	// (the reflex's, whose record of the mode may be lost likewise) name no
	// writer.
	const std::string permissive = auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
	const std::vector<std::string> cases[] = {
		{permissive},
		{auditMessage(AUDIT_SYSCALL, grant(1, "\"x\"")), permissive},
		{auditMessage(AUDIT_AVC,
			 "avc:  denied  { setenforce } for  pid=1 comm=\"x\" permissive=0"),
			permissive},
		{auditMessage(AUDIT_AVC, "avc:  granted  { load_policy } for  pid=1 comm=\"x\""),
			permissive},
		{auditMessage(AUDIT_AVC, grant(getpid(), "\"zuzaradozaru\"")), permissive},
	};
	for (const auto &records : cases) {
		const Told found = toldOf(records);
		EXPECT_EQ(found.console, toldUnknown) << records.size();
		EXPECT_GE(found.auditRecords, 0);
	}
}

TEST(AwaitNextPass, NamesEachSwitchFromItsOwnRecordOnly)
{
	// The first switch's writer, then a switch whose record was lost: not
	// the first one's; then one denied to a permissive domain, which took
	// effect.
	int audit[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
	const std::string permissive = auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
	const std::string inPermissiveDomain =
		"audit(1766480000.123:43): avc:  denied  { setenforce } for  pid=999999999 "
		"comm=\"setenforce\" scontext=u:r:su:s0 tcontext=u:object_r:kernel:s0 "
		"tclass=security permissive=1";
	for (const std::string &datagram :
		{auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\"")), permissive,
			permissive, auditMessage(AUDIT_AVC, inPermissiveDomain), permissive})
		ASSERT_EQ(send(audit[0], datagram.data(), datagram.size(), 0),
			static_cast<ssize_t>(datagram.size()));
	Kernel watched;
	watched.auditRecords = audit[1];
	testing::internal::CaptureStdout();
	for (int wait = 0; wait < 3; ++wait)
		awaitNextPass(watched, std::chrono::seconds(1));
	const std::string console = testing::internal::GetCapturedStdout();
	close(audit[0]);
	close(audit[1]);
	const std::string ended = "SELinux已被切换为宽容模式：已结束的进程 setenforce\ta process "
				  "that had ended before it could be read\tvia setenforce, pid "
				  "999999999, ";
	EXPECT_EQ(console, ended + "u:r:magisk:s0\n" + toldUnknown + ended + "u:r:su:s0\n")
		<< console;
}

// The audit records' socket as the supervisor opens it, in a network
// namespace of the test's own: only the records that the test broadcasts
// to their group reach it, as root may broadcast there, and none of them
// reaches a reader of the host's.
struct AuditSocket : testing::Test {
	int home = -1, records = -1, kernel = -1;

	void SetUp() override
	{
		home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		if (home >= 0 && unshare(CLONE_NEWNET) != 0) {
			close(home);
			home = -1;
		}
		if (home < 0)
			GTEST_SKIP() << "needs a network namespace of its own: run as root";
		records = openAuditRecords();
		kernel = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
		if (records < 0 || kernel < 0)
			GTEST_SKIP() << "the audit records cannot be read here (CAP_AUDIT_READ)";
	}
	void TearDown() override
	{
		for (const int socket : {records, kernel})
			if (socket >= 0)
				close(socket);
		if (home >= 0) {
			EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
			close(home);
		}
	}
	// A record as the kernel sends it: a datagram of its own.
	void broadcast(std::uint16_t type, const std::string &text) const
	{
		const std::string datagram = auditMessage(type, text);
		sockaddr_nl readers = {};
		readers.nl_family = AF_NETLINK;
		readers.nl_groups = 1U << (AUDIT_NLGRP_READLOG - 1);
		sockaddr generic = {};
		std::memcpy(&generic, &readers, sizeof readers);
		ASSERT_EQ(sendto(kernel, datagram.data(), datagram.size(), 0, &generic,
				  sizeof readers),
			static_cast<ssize_t>(datagram.size()));
	}
	// The records that the socket had no room for, as the kernel counts them.
	long dropped() const
	{
		struct stat socket = {};
		EXPECT_EQ(fstat(records, &socket), 0);
		std::ifstream sockets("/proc/net/netlink");
		std::string line;
		while (std::getline(sockets, line)) {
			std::istringstream fields(line);
			std::string skipped;
			long drops = 0;
			unsigned long inode = 0;
			for (int field = 0; field < 8; ++field)
				fields >> skipped;
			if (fields >> drops >> inode && inode == socket.st_ino)
				return drops;
		}
		ADD_FAILURE() << "the socket is not in /proc/net/netlink";
		return -1;
	}
	// What a wait of a second told.
	std::string told(std::string &writer)
	{
		Kernel watched;
		watched.auditRecords = records;
		watched.writer = writer;
		testing::internal::CaptureStdout();
		awaitNextPass(watched, std::chrono::seconds(1));
		records = watched.auditRecords;
		writer = watched.writer;
		return testing::internal::GetCapturedStdout();
	}
};

// A denial of the kind that Android's apps and services make by the
// thousand, and a switch by a writer that has ended.
const std::string denial =
	"audit(1766480000.123:40): avc:  denied  { read } for  pid=1234 "
	"comm=\"logd\" name=\"x\" dev=\"tmpfs\" ino=1 scontext=u:r:untrusted_app:s0 "
	"tcontext=u:object_r:kernel:s0 tclass=file permissive=0";
const std::string toldEnded =
	"SELinux已被切换为宽容模式：已结束的进程 setenforce\ta process that had ended before it "
	"could be read\tvia setenforce, pid 999999999, u:r:magisk:s0\n";

TEST_F(AuditSocket, HoldsAFloodOfDenialsAndTheSwitchAfterIt)
{
	// As many as Android's rate limit lets through in 20 s, while a pass
	// waits for a su that does not answer, say.
	for (int sent = 0; sent < 1000; ++sent)
		broadcast(AUDIT_AVC, denial);
	broadcast(AUDIT_AVC, grant(999999999, "\"setenforce\""));
	broadcast(AUDIT_MAC_STATUS, modeRecord(0, 1));
	EXPECT_EQ(dropped(), 0);
	std::string writer;
	EXPECT_EQ(told(writer), toldEnded);
}

TEST_F(AuditSocket, AFloodBeyondItsRoomCostsTheNextSwitchNothing)
{
	// The kernel drops what does not fit, and says so at the next read.
	for (int sent = 0; sent < 4000; ++sent)
		broadcast(AUDIT_AVC, denial);
	ASSERT_GT(dropped(), 0);
	std::string writer;
	EXPECT_EQ(told(writer), "");
	ASSERT_GE(records, 0);
	broadcast(AUDIT_AVC, grant(999999999, "\"setenforce\""));
	broadcast(AUDIT_MAC_STATUS, modeRecord(0, 1));
	EXPECT_EQ(told(writer), toldEnded);
	EXPECT_GE(records, 0);
}

// The reflex, on a file that stands in for the kernel's enforce: it holds
// the mode as selinuxfs does, and takes what is written at offset 0.
struct Reflex : Scratch {
	fs::path mode;

	// The stand-in, holding text, opened with flags.
	int standIn(const std::string &text, int flags = O_RDWR)
	{
		mode = dir / "enforce";
		std::ofstream(mode) << text;
		return open(mode.c_str(), flags | O_CLOEXEC);
	}
	std::string held() const
	{
		std::ifstream file(mode);
		return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
	}
};

TEST_F(Reflex, WritesEnforcingOnlyWherePermissive)
{
	int enforce = standIn("0");
	EXPECT_TRUE(reflex(enforce));
	EXPECT_EQ(held(), "1");
	// Enforcing already: nothing written, the file kept for the next time.
	EXPECT_FALSE(reflex(enforce));
	EXPECT_EQ(held(), "1");
	EXPECT_GE(enforce, 0);
	close(enforce);
	int none = -1;
	EXPECT_FALSE(reflex(none));
}

TEST_F(Reflex, AFileThatCannotServeIsSaidOnceAndLeft)
{
	const struct {
		const char *name;
		int flags;
		const char *said;
	} cases[] = {
		{"write refused", O_RDONLY, "was refused (Bad file descriptor)"},
		{"cannot be read", O_WRONLY, "cannot be read (Bad file descriptor)"},
	};
	for (const auto &c : cases) {
		int enforce = standIn("0", c.flags);
		ASSERT_GE(enforce, 0);
		testing::internal::CaptureStdout();
		EXPECT_FALSE(reflex(enforce)) << c.name;
		EXPECT_EQ(enforce, -1) << c.name;
		// Not tried again, nor said again.
		EXPECT_FALSE(reflex(enforce)) << c.name;
		const std::string console = testing::internal::GetCapturedStdout();
		EXPECT_EQ(console.rfind("SELinux无法即刻改回强制执行，只由检查改回：", 0), 0U)
			<< console;
		EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
		EXPECT_NE(console.find(std::string(c.said) + "\n"), std::string::npos) << console;
		EXPECT_EQ(held(), "0") << c.name;
	}
}

// The kernel telling of a switch while a command runs, by each of its
// ways: the reflex answers at once, before the command has ended, and the
// next pass comes at once after it, to log the switch.
TEST_F(Reflex, AnswersTheKernelWhileACommandRuns)
{
	const struct {
		const char *name;
		bool announced;
	} cases[] = {{"announcement", true}, {"audit record", false}};
	for (const auto &c : cases) {
		int audit[2];
		int selinux[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, audit), 0);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, selinux), 0);
		const std::string told = c.announced
			? setenforce(0)
			: auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
		const int to = c.announced ? selinux[0] : audit[0];
		ASSERT_EQ(send(to, told.data(), told.size(), 0), static_cast<ssize_t>(told.size()));
		Kernel kernel;
		kernel.auditRecords = audit[1];
		kernel.selinuxEvents = c.announced ? selinux[1] : -1;
		kernel.enforce = standIn("0");
		std::string output;
		testing::internal::CaptureStdout();
		// What the mode reads while the command still runs.
		EXPECT_EQ(runCommand("sleep 1; cat '" + mode.string() + "'", &output,
				  std::chrono::seconds(10), nullptr, &kernel),
			0)
			<< c.name;
		static_cast<void>(testing::internal::GetCapturedStdout());
		EXPECT_EQ(output, "1") << c.name;
		EXPECT_TRUE(kernel.undone) << c.name;
		EXPECT_TRUE(kernel.switched) << c.name;
		const auto start = std::chrono::steady_clock::now();
		awaitNextPass(kernel, std::chrono::seconds(30));
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
			<< c.name;
		EXPECT_FALSE(kernel.switched) << c.name;
		for (const int end : {audit[0], audit[1], selinux[0], selinux[1], kernel.enforce})
			close(end);
	}
}

// The reflex comes before the records are read and told: reading who
// switched may take long (the caller search of Magisk's su), and SELinux must
// not stay permissive meanwhile. The console is a full pipe, so that the
// supervisor stops where it tells of the switch: the mode must be enforcing
// by then.
TEST_F(Reflex, UndoesTheSwitchBeforeItsRecordsAreTold)
{
	int audit[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, audit), 0);
	const std::string records =
		auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""), false) +
		auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
	ASSERT_EQ(send(audit[0], records.data(), records.size(), 0),
		static_cast<ssize_t>(records.size()));
	Kernel kernel;
	kernel.auditRecords = audit[1];
	kernel.enforce = standIn("0");
	int console[2];
	ASSERT_EQ(pipe2(console, O_CLOEXEC | O_NONBLOCK), 0);
	const std::string filling(4096, 'x');
	while (write(console[1], filling.data(), filling.size()) > 0) {
	}
	ASSERT_EQ(fcntl(console[1], F_SETFL, 0), 0);
	std::fflush(stdout);
	const pid_t supervisor = fork();
	if (supervisor == 0) {
		dup2(console[1], STDOUT_FILENO);
		awaitNextPass(kernel, std::chrono::seconds(30));
		_exit(0);
	}
	close(console[1]);
	for (int tries = 0; tries < 1000 && held() != "1"; ++tries)
		usleep(10000);
	EXPECT_EQ(held(), "1");
	char piece[4096];
	ASSERT_EQ(fcntl(console[0], F_SETFL, 0), 0);
	while (read(console[0], piece, sizeof piece) > 0) {
	}
	int status = 0;
	EXPECT_EQ(waitpid(supervisor, &status, 0), supervisor);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	for (const int end : {audit[0], audit[1], kernel.enforce, console[0]})
		close(end);
}

TEST_F(Reflex, AnswersTheKernelBetweenPasses)
{
	int selinux[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, selinux), 0);
	Kernel kernel;
	kernel.selinuxEvents = selinux[1];
	kernel.enforce = standIn("0");
	const std::string told = setenforce(0);
	ASSERT_EQ(send(selinux[0], told.data(), told.size(), 0), static_cast<ssize_t>(told.size()));
	awaitNextPass(kernel, std::chrono::seconds(30));
	EXPECT_EQ(held(), "1");
	EXPECT_TRUE(kernel.undone);
	for (const int end : {selinux[0], selinux[1], kernel.enforce})
		close(end);
}

} // namespace

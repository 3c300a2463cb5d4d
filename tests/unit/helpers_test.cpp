// The helpers of src/Main.cpp on the host, for the cases a device run cannot
// reach.
#include <gtest/gtest.h>

#include <atomic>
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
#include <string>
#include <thread>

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
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/KernelEvents.h"
#include "../../src/Main.h"
#include "../../src/WhoSwitched.h"

namespace fs = std::filesystem;

// While set, every poll with a timeout finds its time up at once, and the
// clocks stand still: so a sleep is answered where the device's first
// process answers sleeps, a clock that lags behind poll's. Counted.
std::atomic<bool> pollTimesOutAtOnce{false};
std::atomic<int> pollsTimedOutAtOnce{0};

extern "C" int poll(pollfd *watched, nfds_t count, int timeout)
{
	if (pollTimesOutAtOnce && timeout > 0) {
		++pollsTimedOutAtOnce;
		return 0;
	}
	using Poll = int (*)(pollfd *, nfds_t, int);
	static const auto realPoll = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
	return realPoll(watched, count, timeout);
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
		int noRecords = -1;
		std::string writer;
		awaitNextPass(events, noRecords, writer, std::chrono::seconds(seconds));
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

TEST_F(Announcements, TheWaitEndsWhenPollSaysItsTimeIsUp)
{
	// Once, whatever the clock says: not one wait for every poll until the
	// clock catches up.
	pollsTimedOutAtOnce = 0;
	pollTimesOutAtOnce = true;
	int auditRecords = kernel;
	std::string writer;
	awaitNextPass(supervisor, auditRecords, writer, std::chrono::seconds(5));
	awaitNextPass(-1, auditRecords, writer, std::chrono::seconds(5));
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
		{"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", 100,
			"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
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

// Runs sleep with argv (its command line), in the process that calls it.
[[noreturn]] void sleepAs(const std::vector<std::string> &argv)
{
	std::vector<char *> words;
	for (const std::string &word : argv)
		words.push_back(const_cast<char *>(word.c_str()));
	words.push_back(nullptr);
	execv("/bin/sleep", words.data());
	_exit(127);
}

// Until the process is sleep, its command line in place: the kernel names
// it before it sets up its arguments.
void awaitSleeping(pid_t pid, const std::vector<std::string> &argv)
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
		if (name == "Name:\tsleep" && started == commandLine)
			break;
		usleep(10000);
	}
}

// A child that runs sleep with argv (its command line) as uid, until killed.
pid_t sleeper(const std::vector<std::string> &argv, uid_t uid = 0)
{
	const pid_t child = fork();
	if (child == 0) {
		if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
			_exit(2);
		sleepAs(argv);
	}
	awaitSleeping(child, argv);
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
		// An app that a module's script started is the module's doing.
		{"a module's script, as an app", {"/data/adb/modules/foo.bar-1_2/x", "30"}, 10123,
			"模块 foo.bar-1_2\tthe module foo.bar-1_2\t"},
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

// A process of a case of Magisk's su: sleep with argv where that is given,
// else a copy of this program named name, that waits; its standard streams
// on the case's descriptor streams (/dev/null for -1), and the case's
// descriptor held kept open; and the processes that it starts first.
struct Started {
	std::string name;
	std::vector<std::string> argv;
	int streams = -1;
	int held = -1;
	std::vector<Started> children;
	bool writes = false;
};

// Starts the process, and it what it starts, one at a time and each a while
// after the one before: no two start within a tick of the kernel's clock.
// Their pids go to pids in that order, the process's first.
void start(const Started &process, std::vector<pid_t> &pids)
{
	constexpr useconds_t apart = 30000;
	usleep(apart);
	int ready[2];
	int started[2];
	if (pipe(ready) != 0 || pipe(started) != 0)
		std::abort();
	const pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		close(started[0]);
		std::vector<pid_t> below;
		for (const Started &child : process.children)
			start(child, below);
		const auto size = static_cast<ssize_t>(below.size() * sizeof(pid_t));
		if (write(started[1], below.data(), below.size() * sizeof(pid_t)) != size)
			_exit(2);
		const int null = open("/dev/null", O_RDWR);
		constexpr int heldAt = 100;
		if (process.held >= 0)
			dup2(process.held, heldAt);
		for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
			dup2(process.streams >= 0 ? process.streams : null, stream);
		constexpr int mostDescriptors = 1024;
		for (int descriptor = STDERR_FILENO + 1; descriptor < mostDescriptors; ++descriptor)
			if (descriptor != heldAt && descriptor != ready[1])
				close(descriptor);
		if (process.argv.empty())
			prctl(PR_SET_NAME, process.name.c_str());
		if (write(ready[1], "x", 1) != 1)
			_exit(2);
		close(ready[1]);
		if (!process.argv.empty())
			sleepAs(process.argv);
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
		awaitSleeping(pid, process.argv);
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
std::optional<std::string> toldInANamespaceOfItsOwn(
	const std::vector<Started> &processes, const std::string &program)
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
			const std::string whom = whoSwitched(
				pids.at(writerAmong(processes, place)), program, "u:r:magisk:s0");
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
			"sh", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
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

// What awaitNextPass printed while the records (and announcements) were
// there to read, with the audit socket after it.
struct Told {
	std::string console;
	int auditRecords;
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
	int auditRecords = audit[1];
	testing::internal::CaptureStdout();
	// Without announcements, the record of a switch ends the wait.
	awaitNextPass(
		announced.empty() ? -1 : selinux[1], auditRecords, writer, std::chrono::seconds(1));
	const std::string console = testing::internal::GetCapturedStdout();
	close(audit[0]);
	if (auditRecords >= 0)
		close(auditRecords);
	close(selinux[0]);
	close(selinux[1]);
	return {console, auditRecords};
}

TEST(AwaitNextPass, TellsWhoSwitchedToPermissive)
{
	const std::string ended = "已结束的进程 setenforce\ta process that had ended before it "
				  "could be read\tvia setenforce, pid 999999999, u:r:magisk:s0";
	const std::string avc = auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""));
	const std::string permissive = auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
	const std::string told = "SELinux已被切换为宽容模式：" + ended + "\n";
	struct {
		const char *what;
		std::vector<std::string> records, announced;
		std::string console;
	} const cases[] = {
		{"its records, apart", {avc, permissive}, {}, told},
		{"its records, in one datagram",
			{auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""), false) +
				permissive},
			{}, told},
		{"announced first", {avc, permissive}, {setenforce(0)}, told},
		// Its own switch back, and a switch while permissive, are none.
		{"a switch to enforcing", {avc, auditMessage(AUDIT_MAC_STATUS, modeRecord(1, 0))},
			{}, ""},
		{"permissive again", {avc, auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 0))}, {},
			""},
	};
	for (const auto &c : cases) {
		const Told found = toldOf(c.records, c.announced);
		EXPECT_EQ(found.console, c.console) << c.what;
		EXPECT_GE(found.auditRecords, 0) << c.what;
	}
}

TEST(AwaitNextPass, TellsOfAWriterWhoseSwitchIsRecordedInTheNextWait)
{
	// The kernel's audit thread may send the AVC record in one wait and the
	// switch's own in the next.
	int audit[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
	const std::string avc = auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""));
	ASSERT_EQ(send(audit[0], avc.data(), avc.size(), 0), static_cast<ssize_t>(avc.size()));
	int auditRecords = audit[1];
	std::string writer;
	testing::internal::CaptureStdout();
	awaitNextPass(-1, auditRecords, writer, std::chrono::seconds(1));
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	close(audit[0]);
	close(audit[1]);
	const Told found = toldOf({auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1))}, {}, writer);
	EXPECT_EQ(
		found.console.rfind("SELinux已被切换为宽容模式：已结束的进程 setenforce\t", 0), 0U)
		<< found.console;
	EXPECT_GE(found.auditRecords, 0);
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
	// other kinds, and a write that was refused, name no writer.
	const std::string permissive = auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
	const std::vector<std::string> cases[] = {
		{permissive},
		{auditMessage(AUDIT_SYSCALL, grant(1, "\"x\"")), permissive},
		{auditMessage(AUDIT_AVC,
			 "avc:  denied  { setenforce } for  pid=1 comm=\"x\" permissive=0"),
			permissive},
		{auditMessage(AUDIT_AVC, "avc:  granted  { load_policy } for  pid=1 comm=\"x\""),
			permissive},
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
	int auditRecords = audit[1];
	std::string writer;
	testing::internal::CaptureStdout();
	for (int wait = 0; wait < 3; ++wait)
		awaitNextPass(-1, auditRecords, writer, std::chrono::seconds(1));
	const std::string console = testing::internal::GetCapturedStdout();
	close(audit[0]);
	close(audit[1]);
	const std::string ended = "SELinux已被切换为宽容模式：已结束的进程 setenforce\ta process "
				  "that had ended before it could be read\tvia setenforce, pid "
				  "999999999, ";
	EXPECT_EQ(console, ended + "u:r:magisk:s0\n" + toldUnknown + ended + "u:r:su:s0\n")
		<< console;
}

} // namespace

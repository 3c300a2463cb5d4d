// KernelEvents.cpp: the kernel's announcements and audit records as the
// waits between passes read them, the audit socket, and the reflex, on the
// main thread and on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/Command.h"
#include "../../src/KernelEvents.h"

#include "fixtures.h"

namespace {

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
	const int events = openSelinuxEvents(true);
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

TEST_F(Announcements, ADescriptorThatFailsIsSleptThroughNotSpunOn)
{
	const std::clock_t cpuBefore = std::clock();
	EXPECT_GE(waited(-1, 1), 0.9);
	EXPECT_GE(waited(1000, 2), 1.9); // not open
	EXPECT_LT(static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.5);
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
		// The records that are there are all read in the wake: told there.
		{"announced first", {avc, permissive}, {setenforce(0)}, told, false},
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
	// writer's threads: it would seem to have ended, and what /proc tells
	// of it (its command line among it) would go untold.
	for (const std::string name : {"my script", "模块脚本"}) {
		const fs::path program = dir / name;
		fs::create_symlink("/bin/sleep", program);
		const pid_t writer =
			sleeper({"/data/adb/modules/foo/service.sh", "30"}, 0, program);
		const Told found = toldOf({auditMessage(AUDIT_AVC, grant(writer, inHex(name))),
			auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1))});
		ended(writer);
		const std::string details = "\tvia " + name + ", pid " + std::to_string(writer) +
			", u:r:magisk:s0, command line: /data/adb/modules/foo/service.sh 30\n";
		EXPECT_EQ(found.console.rfind("SELinux已被切换为宽容模式：", 0), 0U)
			<< found.console;
		EXPECT_EQ(found.console.find("已结束"), std::string::npos) << found.console;
		EXPECT_GE(found.console.size(), details.size());
		EXPECT_EQ(found.console.substr(found.console.size() -
				  std::min(details.size(), found.console.size())),
			details);
	}
}

// Root's writer calls its thread as every app's is called (HeapTaskDaemon,
// RenderThread), writes, and ends; the guard is held up a moment (stopped,
// or still searching for the caller of a switch before), and root has
// another app's process take the writer's pid (ns_last_pid, then an
// activity of the app's started, which zygote forks). That process started
// after the record was made: it is not the writer, and the switch is told
// as one whose writer had ended, never as the app's.
TEST_F(RecordOfALiveWriter, AProcessThatStartedAfterTheRecordIsNotItsWriter)
{
	const fs::path program = dir / "HeapTaskDaemon";
	fs::create_symlink("/bin/sleep", program);
	// The app's uid may run it.
	fs::permissions(
		dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
	constexpr std::time_t recordedBefore = 60;
	const std::time_t recorded = std::time(nullptr) - recordedBefore;
	const pid_t taken = sleeper({"com.victim", "30"}, 10123, program);
	const std::string avc = "audit(" + std::to_string(recorded) +
		".123:41): avc:  granted  { setenforce } for  pid=" + std::to_string(taken) +
		" comm=\"HeapTaskDaemon\" scontext=u:r:magisk:s0 tcontext=u:object_r:kernel:s0 "
		"tclass=security";
	const Told found = toldOf(
		{auditMessage(AUDIT_AVC, avc), auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1))});
	ended(taken);
	EXPECT_EQ(found.console.rfind("SELinux已被切换为宽容模式：已结束的进程 HeapTaskDaemon\ta "
				      "process that had ended before it could be read\t",
			  0),
		0U)
		<< found.console;
}

// When the process started by the wall clock, in milliseconds: its start
// in ticks since boot, as its stat gives it, and the boot by the wall clock.
long long startedMillis(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	const std::string line(
		(std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	std::istringstream fields(line.substr(line.rfind(')') + 2));
	std::string field;
	for (int taken = 0; taken < 20; ++taken)
		fields >> field;
	timespec wall = {};
	timespec boot = {};
	clock_gettime(CLOCK_REALTIME, &wall);
	clock_gettime(CLOCK_BOOTTIME, &boot);
	const long long booted =
		(wall.tv_sec - boot.tv_sec) * 1000LL + (wall.tv_nsec - boot.tv_nsec) / 1000000;
	return booted + std::stoll(field) * 1000 / sysconf(_SC_CLK_TCK);
}

// A live writer of the record's name, whose start is compared with the
// record's time. The record's wall clock is coarse (a tick behind at most,
// its milliseconds cut) and the start is cut to a tick: a record made in
// the tick its writer started, or a few milliseconds before its start by
// those clocks, is its writer's. One made a second or a minute before its
// start is another's, who took its pid.
TEST_F(RecordOfALiveWriter, IsItsWriterOnlyWhereItStartedBeforeTheRecord)
{
	const struct {
		const char *what;
		long long recordAfterStart;
		bool itsWriter;
	} cases[] = {
		{"a record made a minute after its start", 60000, true},
		{"a record made as it started", 0, true},
		{"a record 20 ms before its start by the clocks", -20, true},
		{"a record a second before its start", -1000, false},
		{"a record a minute before its start", -60000, false},
	};
	for (const auto &c : cases) {
		const pid_t writer = sleeper({"sleep", "30"});
		const long long made = startedMillis(writer) + c.recordAfterStart;
		const std::string avc = auditStamp(made, 41) +
			"avc:  granted  { setenforce } for  pid=" + std::to_string(writer) +
			" comm=\"sleep\" scontext=u:r:magisk:s0 tcontext=u:object_r:kernel:s0 "
			"tclass=security";
		const Told found = toldOf({auditMessage(AUDIT_AVC, avc),
			auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1))});
		ended(writer);
		const std::string hadEnded = "SELinux已被切换为宽容模式：已结束的进程 sleep\ta "
					     "process that had ended before it could be read\t";
		const std::string read = ", pid " + std::to_string(writer) +
			", u:r:magisk:s0, command line: sleep 30\n";
		if (c.itsWriter)
			EXPECT_TRUE(found.console.rfind("SELinux已被切换为宽容模式：", 0) == 0 &&
				found.console.find("已结束") == std::string::npos &&
				found.console.find(read) != std::string::npos)
				<< c.what << ": " << found.console;
		else
			EXPECT_EQ(found.console.rfind(hadEnded, 0), 0U)
				<< c.what << ": " << found.console;
	}
}

// The writer of a policy load is judged as a switch's: a process that took
// its pid after the record was made is not it.
TEST(AwaitNextPass, ALoadsWriterIsOneThatStartedBeforeItsRecord)
{
	const struct {
		const char *what;
		long long recordAfterStart;
		bool itsWriter;
	} cases[] = {
		{"a record made after its start", 1000, true},
		{"a record made a minute before its start", -60000, false},
	};
	for (const auto &c : cases) {
		const pid_t writer = sleeper({"sleep", "30"});
		const std::string record =
			auditStamp(startedMillis(writer) + c.recordAfterStart, 41) +
			"avc:  granted  { load_policy } for  pid=" + std::to_string(writer) +
			" comm=\"sleep\" scontext=u:r:magisk:s0 tcontext=u:object_r:kernel:s0 "
			"tclass=security";
		int audit[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
		const std::string datagram = auditMessage(AUDIT_AVC, record);
		EXPECT_EQ(send(audit[0], datagram.data(), datagram.size(), 0),
			static_cast<ssize_t>(datagram.size()));
		Kernel watched;
		watched.auditRecords = audit[1];
		testing::internal::CaptureStdout();
		awaitNextPass(watched, std::chrono::seconds(1));
		static_cast<void>(testing::internal::GetCapturedStdout());
		close(audit[0]);
		close(audit[1]);
		ended(writer);
		EXPECT_EQ(watched.loader.rfind("已结束的进程 sleep\t", 0) == 0, !c.itsWriter)
			<< c.what << ": " << watched.loader;
		EXPECT_NE(watched.loader.find(", pid " + std::to_string(writer) + ", "),
			std::string::npos)
			<< c.what << ": " << watched.loader;
	}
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

// The console over switches, each its AVC record (but where writers[i] is
// 0: lost) and its record of the mode, and then a pass, the kernel having
// announced that many switches.
std::string toldOverSwitches(const std::vector<pid_t> &writers, unsigned announced)
{
	int audit[2];
	EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, audit), 0);
	for (const pid_t writer : writers) {
		std::string records = auditMessage(AUDIT_MAC_STATUS, modeRecord(0, 1));
		if (writer != 0)
			records = auditMessage(AUDIT_AVC, grant(writer, "\"sleep\""), false) +
				records;
		EXPECT_EQ(send(audit[0], records.data(), records.size(), 0),
			static_cast<ssize_t>(records.size()));
	}
	Kernel watched;
	watched.auditRecords = audit[1];
	watched.atOnce.announced = announced;
	testing::internal::CaptureStdout();
	// A wait for each switch, while records are left.
	pollfd left = {audit[1], POLLIN, 0};
	for (std::size_t told = 0; told < writers.size() && poll(&left, 1, 0) > 0; ++told)
		awaitNextPass(watched, std::chrono::seconds(1));
	tellSwitchesAgain(watched);
	close(audit[0]);
	close(audit[1]);
	return testing::internal::GetCapturedStdout();
}

// The same writer switching again and again is read once and counted: the
// count told before another origin, or at the pass, is always of the origin
// told just before it. A writer that has ended is told each time, as there
// is nothing left to know it by; switches that the kernel announced beyond
// those that their records told are counted as not read, never named.
TEST_F(RecordOfALiveWriter, TheSameWriterAgainIsCountedNotReadAgain)
{
	const pid_t first = sleeper({"sleep", "30"});
	const pid_t second = sleeper({"sleep", "31"});
	constexpr pid_t gone = 999999999;
	std::vector<pid_t> storm(100, first);
	storm[70] = second;
	// A line: how it begins, and what it holds after that.
	struct Line {
		std::string begins, holds;
	};
	const auto origin = [](pid_t writer) {
		return Line{std::string("SELinux已被切换为宽容模式：") +
				(writer == gone ? "已结束的进程 sleep\t" : ""),
			"\tvia sleep, pid " + std::to_string(writer) + ", u:r:magisk:s0"};
	};
	const auto again = [](unsigned same, unsigned unread) {
		return Line{"SELinux再次被切换为宽容模式：同一切换者 " + std::to_string(same) +
				" 次，未能读出切换者 " + std::to_string(unread) +
				" 次\tswitched to permissive again: " + std::to_string(same) +
				"× by the same writer, " + std::to_string(unread) +
				"× by writers that could not be read",
			""};
	};
	const Line unknown = {toldUnknown.substr(0, toldUnknown.size() - 1), ""};
	const struct {
		const char *name;
		std::vector<pid_t> writers;
		unsigned announced;
		std::vector<Line> console;
	} cases[] = {
		{"three times", {first, first, first}, 3, {origin(first), again(2, 0)}},
		{"another between", {first, first, second, first}, 4,
			{origin(first), again(1, 0), origin(second), origin(first)}},
		{"a record lost between", {first, 0, first}, 3,
			{origin(first), unknown, origin(first)}},
		{"ended", {gone, gone}, 2, {origin(gone), origin(gone)}},
		{"announced beyond the records", {first}, 3, {origin(first), again(0, 2)}},
		{"no announcements to weigh", {first}, 0, {origin(first)}},
		// More than a wait reads one by one: the rest, many at a time.
		{"a storm", std::vector<pid_t>(100, first), 100, {origin(first), again(99, 0)}},
		{"a storm with another in it", storm, 100,
			{origin(first), again(69, 0), origin(second), origin(first), again(28, 0)}},
	};
	for (const auto &c : cases) {
		std::istringstream console(toldOverSwitches(c.writers, c.announced));
		std::vector<std::string> lines;
		for (std::string line; std::getline(console, line);)
			lines.push_back(line);
		ASSERT_EQ(lines.size(), c.console.size()) << c.name << ":\n" << console.str();
		for (std::size_t i = 0; i < lines.size(); ++i) {
			const Line &expected = c.console[i];
			EXPECT_EQ(lines[i].rfind(expected.begins, 0), 0U)
				<< c.name << ": " << lines[i];
			EXPECT_NE(lines[i].find(expected.holds, expected.begins.size()),
				std::string::npos)
				<< c.name << ": " << lines[i];
		}
	}
	ended(first);
	ended(second);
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

// Whether the thread waits in poll, as /proc tells it.
bool waitsInPoll(pid_t thread)
{
	std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
	long number = -1;
	file >> number;
	return number == SYS_ppoll
#ifdef SYS_poll
		|| number == SYS_poll
#endif
		;
}

// The kernel records a write of the mode before it makes it, and its audit
// thread may send the AVC record while the writer is still inside its
// write: the writer, on one CPU, makes the switch (and announces it) only
// once the supervisor waits. The reflex answers it in that same wake, before
// the writer is read; without the wait it would be answered only after the
// reading, however long that takes.
TEST_F(Reflex, AnswersAWriteStillUnderWayBeforeTheWriterIsRead)
{
	int audit[2];
	int selinux[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, audit), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, selinux), 0);
	const std::string avc = auditMessage(AUDIT_AVC, grant(999999999, "\"setenforce\""));
	ASSERT_EQ(send(audit[0], avc.data(), avc.size(), 0), static_cast<ssize_t>(avc.size()));
	Kernel kernel;
	kernel.auditRecords = audit[1];
	kernel.selinuxEvents = selinux[1];
	kernel.enforce = standIn("1");
	std::atomic<bool> heeded = false;
	std::atomic<bool> switched = false;
	const auto supervisor = static_cast<pid_t>(syscall(SYS_gettid));
	std::thread writer([&] {
		while (!heeded && !waitsInPoll(supervisor))
			std::this_thread::yield();
		if (heeded)
			return;
		std::ofstream(mode) << "0";
		const std::string told = setenforce(0);
		switched = send(selinux[0], told.data(), told.size(), 0) ==
			static_cast<ssize_t>(told.size());
	});
	// Poll found the record alone: the announcement was still to come.
	pollfd records = {audit[1], POLLIN, POLLIN};
	pollfd announcements = {selinux[1], POLLIN, 0};
	testing::internal::CaptureStdout();
	static_cast<void>(heard(records, announcements, kernel));
	static_cast<void>(testing::internal::GetCapturedStdout());
	heeded = true;
	writer.join();
	EXPECT_TRUE(switched);
	EXPECT_TRUE(kernel.undone);
	EXPECT_EQ(held(), "1");
	// The writer read all the same, after the reflex.
	EXPECT_EQ(kernel.writer.rfind("已结束的进程 setenforce\t", 0), 0U) << kernel.writer;
	for (const int end : {audit[0], audit[1], selinux[0], selinux[1], kernel.enforce})
		close(end);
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

// The reflex on its thread, whose socket of the announcements and mode's
// file stand in for the kernel's.
struct ReflexOnItsThread : Reflex {
	int selinux[2] = {-1, -1};
	Kernel kernel;

	// Started, with the mode's file holding text.
	void start(const std::string &text)
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, selinux), 0);
		kernel.enforce = standIn(text);
		ASSERT_TRUE(startReflexThread(kernel, selinux[1]));
		// The thread holds the file: the main thread's reflex stands aside.
		EXPECT_EQ(kernel.enforce, -1);
	}
	void announce(const std::string &told) const
	{
		ASSERT_EQ(send(selinux[0], told.data(), told.size(), 0),
			static_cast<ssize_t>(told.size()));
	}
	void TearDown() override
	{
		endReflexThread(kernel);
		if (selinux[0] >= 0)
			close(selinux[0]);
		Reflex::TearDown();
	}
};

// The main thread does nothing here, as while it reads a writer or waits on
// a command: the thread alone undoes the switch, and the next pass is told.
TEST_F(ReflexOnItsThread, UndoesASwitchWhileTheMainThreadIsBusy)
{
	start("0");
	announce(setenforce(0));
	// Counted as it is asked of a writer, written by the writer a moment
	// later.
	for (int tries = 0; tries < 1000 && (kernel.atOnce.undone == 0 || held() != "1"); ++tries)
		usleep(10000);
	EXPECT_EQ(held(), "1");
	EXPECT_TRUE(takeUndone(kernel));
	// Told once.
	EXPECT_FALSE(takeUndone(kernel));
}

// The pass that a switch brings finds it answered and counted: the main
// thread, which heard the switch on its own socket, answers it with the
// thread's reflex where the thread has not yet.
TEST_F(ReflexOnItsThread, ThePassThatTheSwitchBringsCountsIt)
{
	start("0");
	int passes[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, passes), 0);
	const std::string told = setenforce(0);
	ASSERT_EQ(send(passes[0], told.data(), told.size(), 0), static_cast<ssize_t>(told.size()));
	pollfd records = {-1, POLLIN, 0};
	pollfd announcements = {passes[1], POLLIN, POLLIN};
	EXPECT_TRUE(heard(records, announcements, kernel));
	EXPECT_EQ(held(), "1");
	EXPECT_TRUE(takeUndone(kernel));
	for (const int end : passes)
		close(end);
}

// What the thread answers; each queued word is answered before it ends.
TEST_F(ReflexOnItsThread, AnswersOnlyASwitchToPermissive)
{
	const struct {
		const char *name;
		const char *mode;
		std::string told;
		const char *held;
		bool undone;
	} cases[] = {
		{"permissive", "0", setenforce(0), "1", true},
		{"enforcing", "0", setenforce(1), "0", false},
		{"a policy load", "0", policyLoad(), "0", false},
		{"permissive, found enforcing already", "1", setenforce(0), "1", false},
		{"permissive twice", "0", setenforce(0) + setenforce(0), "1", true},
	};
	for (const auto &c : cases) {
		start(c.mode);
		announce(c.told);
		endReflexThread(kernel);
		EXPECT_EQ(held(), c.held) << c.name;
		EXPECT_EQ(takeUndone(kernel), c.undone) << c.name;
		close(selinux[0]);
		selinux[0] = -1;
	}
}

// A signal meant for the process goes to the main thread: a command's
// SIGCHLD, which it holds back for its signalfd, lost to the thread would
// leave each command waited for until its deadline.
TEST_F(ReflexOnItsThread, CommandsEndAsSoonAsTheyEnd)
{
	start("1");
	const auto begun = std::chrono::steady_clock::now();
	// No output to read: its end is known by the signal alone.
	EXPECT_EQ(runCommand("sleep 0.1", nullptr, std::chrono::seconds(30), nullptr, nullptr), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
}

// Without announcements of its own, or without the mode's file, there is no
// thread: the main thread keeps the file and the reflex.
TEST_F(Reflex, StartsNoThreadWithoutWhatItNeeds)
{
	Kernel kernel;
	kernel.enforce = standIn("0");
	const int held = kernel.enforce;
	EXPECT_FALSE(startReflexThread(kernel, -1));
	EXPECT_EQ(kernel.enforce, held);
	EXPECT_FALSE(kernel.atOnce.running);
	close(kernel.enforce);
	int selinux[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, selinux), 0);
	kernel.enforce = -1;
	EXPECT_FALSE(startReflexThread(kernel, selinux[1]));
	// The socket it was given is closed.
	EXPECT_EQ(fcntl(selinux[1], F_GETFD), -1);
	close(selinux[0]);
}

} // namespace

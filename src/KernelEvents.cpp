// What the kernel tells of SELinux: its announcements of each new mode, and
// its audit records of who made it; and the reflex that undoes a switch to
// permissive as soon as the kernel tells of it. The records' fields are
// AuditRecords.cpp's to read; who a record names, WhoSwitched.cpp's to tell;
// whether the owner has switched the module off, ModuleFlags.cpp's; the pass
// that follows, Main.cpp's.
#include "KernelEvents.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AuditRecords.h"
#include "ModuleFlags.h"
#include "Processes.h"
#include "Text.h"
#include "WhoSwitched.h"

constexpr const char *enforcePath = "/sys/fs/selinux/enforce";

// Said once, with the reason that errno gives: from then on only the passes
// switch SELinux back.
static void sayNoReflex(const std::string &chinese, const std::string &english)
{
	const std::string reason = std::strerror(errno);
	printLine(stdout,
		"SELinux无法即刻改回强制执行，只由检查改回：" + chinese +
			"\tSELinux cannot be switched back at once, only by the passes: " +
			english + " (" + reason + ")");
}

// The file of SELinux's mode, open for the reflex, or -1 where it cannot be
// opened for writing (no selinuxfs, SELinux disabled, mounted read-only), said
// once. No command inherits it.
int openEnforce()
{
	const int enforce = open(enforcePath, O_RDWR | O_CLOEXEC);
	if (enforce < 0)
		sayNoReflex(std::string("无法以写入方式打开") + enforcePath,
			std::string(enforcePath) + " cannot be opened for writing");
	return enforce;
}

static void sayRefused()
{
	sayNoReflex(std::string(enforcePath) + "拒绝写入",
		std::string("writing ") + enforcePath + " was refused");
}

static void sayUnreadable()
{
	sayNoReflex(
		std::string("读不出") + enforcePath, std::string(enforcePath) + " cannot be read");
}

// The reflex: SELinux enforcing again at once where it reads permissive, by
// the supervisor's own write, which the kernel cannot refuse while it is
// permissive; but not while the owner has the module switched off or to be
// removed. Whether it undid a switch. A file that cannot be read or written
// is said once and closed: the passes switch SELinux back, and a refusal is
// not tried again at every word of the kernel's.
bool reflex(int &enforce)
{
	if (enforce < 0)
		return false;
	char mode = 0;
	// selinuxfs gives the mode again only from offset 0.
	const bool read = pread(enforce, &mode, 1, 0) == 1;
	if (read && (mode != '0' || isSwitchedOff()))
		return false;
	if (read && pwrite(enforce, "1", 1, 0) == 1)
		return true;
	if (read)
		sayRefused();
	else
		sayUnreadable();
	close(enforce);
	enforce = -1;
	return false;
}

// A socket of the kernel's, bound to one of its multicast groups, or -1
// where the kernel has none or this process may not listen. No command
// inherits it.
static int openNetlink(int protocol, sockaddr_nl address)
{
	const int kernel = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
	if (kernel < 0)
		return -1;
	address.nl_family = AF_NETLINK;
	sockaddr generic = {};
	static_assert(sizeof address <= sizeof generic);
	std::memcpy(&generic, &address, sizeof address);
	if (bind(kernel, &generic, sizeof address) != 0) {
		close(kernel);
		return -1;
	}
	return kernel;
}

// The kernel's announcements of SELinux's changes: of switches to
// permissive, and of policy loads where withLoads, only, where the kernel
// takes a filter (it drops the others before they wake anyone: in a storm,
// each switch back is announced too). A filter's loads read in network
// order: the message's type is compared in the order it has in memory; its
// new mode is 0 in any order. A type is 16 bits: no load's is 0x10000.
int openSelinuxEvents(bool withLoads)
{
	sockaddr_nl address = {};
	address.nl_groups = SELNL_GRP_AVC;
	const int announcements = openNetlink(NETLINK_SELINUX, address);
	constexpr std::uint32_t kept = 0xffffffff;
	const std::uint32_t load = withLoads ? htons(SELNL_MSG_POLICYLOAD) : 0x10000;
	sock_filter switchesToPermissive[] = {
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, load, 3, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htons(SELNL_MSG_SETENFORCE), 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
			NLMSG_HDRLEN + offsetof(selnl_msg_setenforce, val)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, kept),
		BPF_STMT(BPF_RET | BPF_K, 0),
	};
	const sock_fprog filter = {
		static_cast<unsigned short>(std::size(switchesToPermissive)), switchesToPermissive};
	if (announcements >= 0)
		static_cast<void>(setsockopt(
			announcements, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter));
	return announcements;
}

// The kernel's audit records as it makes them, from the group that any root
// process may read (CAP_AUDIT_READ), audit daemon or not.
int openAuditRecords()
{
	sockaddr_nl address = {};
	address.nl_groups = 1U << (AUDIT_NLGRP_READLOG - 1);
	const int records = openNetlink(NETLINK_AUDIT, address);
	// Room for a storm's records: what overflows is lost, never waited for.
	const int room = 1 << 20;
	if (records >= 0 &&
		setsockopt(records, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
		static_cast<void>(setsockopt(records, SOL_SOCKET, SO_RCVBUF, &room, sizeof room));
	return records;
}

// What one datagram of announcements says, up to what is short or
// malformed, which says nothing.
Announced announced(const char *datagram, std::size_t length)
{
	Announced said;
	std::size_t offset = 0;
	while (offset + sizeof(nlmsghdr) <= length) {
		nlmsghdr header = {};
		std::memcpy(&header, datagram + offset, sizeof header);
		if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset)
			return said;
		if (header.nlmsg_type == SELNL_MSG_SETENFORCE &&
			header.nlmsg_len >= NLMSG_LENGTH(sizeof(selnl_msg_setenforce))) {
			selnl_msg_setenforce announcement = {};
			std::memcpy(&announcement, datagram + offset + NLMSG_HDRLEN,
				sizeof announcement);
			said.switches += announcement.val == 0 ? 1 : 0;
		}
		if (header.nlmsg_type == SELNL_MSG_POLICYLOAD &&
			header.nlmsg_len >= NLMSG_LENGTH(sizeof(selnl_msg_policyload))) {
			selnl_msg_policyload announcement = {};
			std::memcpy(&announcement, datagram + offset + NLMSG_HDRLEN,
				sizeof announcement);
			said.loaded = true;
			said.inPlace = said.inPlace || announcement.seqno == 0;
		}
		offset += NLMSG_ALIGN(header.nlmsg_len);
	}
	return said;
}

// Whether one datagram of announcements says that SELinux went permissive.
bool announcesPermissive(const char *datagram, std::size_t length)
{
	return announced(datagram, length).switches > 0;
}

// A policy load heard of, to be read once its burst has settled. KernelSU's
// change in place has no record of who made it: a ksud that asks for one is
// looked for at once, while it may still run.
static void noteLoad(Kernel &kernel, bool inPlace)
{
	const auto now = std::chrono::steady_clock::now();
	if (!kernel.loadsDue)
		kernel.loadsSince = now;
	kernel.loadsDue = true;
	kernel.lastLoad = now;
	if (!inPlace)
		return;
	kernel.changedInPlace = true;
	const std::string changer = inPlaceChanger();
	if (!changer.empty())
		kernel.loader = changer;
}

// What one datagram of announcements says: 1 that SELinux went permissive
// (switches times) or that some of what the kernel said was lost, 0
// nothing, -1 that the socket fails for good. Its policy loads are noted
// for the main thread, where it reads them.
static int readAnnouncements(int selinuxEvents, unsigned &switches, Kernel *kernel = nullptr)
{
	// An announcement is a few dozen bytes.
	constexpr std::size_t datagramSize = 4096;
	alignas(nlmsghdr) char datagram[datagramSize];
	switches = 0;
	const ssize_t received = recv(selinuxEvents, datagram, sizeof datagram, MSG_DONTWAIT);
	if (received >= 0) {
		const Announced said = announced(datagram, static_cast<std::size_t>(received));
		if (said.loaded && kernel != nullptr)
			noteLoad(*kernel, said.inPlace);
		switches = said.switches;
		return switches > 0 ? 1 : 0;
	}
	if (errno == ENOBUFS)
		return 1;
	return errno == EINTR || errno == EAGAIN ? 0 : -1;
}

// Takes away the announcements that are queued: the pass to come covers
// every switch they tell of, and a full queue would take the next ones. The
// policy loads among them are noted.
static void drainAnnouncements(int selinuxEvents, Kernel &kernel)
{
	constexpr int mostDatagrams = 4096;
	alignas(nlmsghdr) char datagram[NLMSG_SPACE(sizeof(selnl_msg_setenforce))];
	for (int taken = 0; taken < mostDatagrams; ++taken) {
		const ssize_t received =
			recv(selinuxEvents, datagram, sizeof datagram, MSG_DONTWAIT);
		if (received < 0 && errno != ENOBUFS)
			return;
		const Announced said = announced(
			datagram, static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
		if (said.loaded)
			noteLoad(kernel, said.inPlace);
	}
}

// A thread of the reflex's: with every signal blocked, as one meant for the
// process (a command's SIGCHLD, which the main thread holds back for its
// signalfd) must go to the main thread; on a small stack, which keeps the
// footprint small; detached or not. Whether it runs.
static bool startThread(pthread_t &thread, void *(*run)(void *), void *argument, bool detached)
{
	pthread_attr_t attributes;
	if (pthread_attr_init(&attributes) != 0)
		return false;
	// Its stack holds a datagram and a line.
	constexpr std::size_t stackBytes = std::size_t{64} * 1024;
	const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
	static_cast<void>(pthread_attr_setstacksize(&attributes, std::max(stackBytes, least)));
	if (detached)
		static_cast<void>(
			pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED));
	sigset_t all;
	sigset_t previous;
	sigfillset(&all);
	const bool started = pthread_sigmask(SIG_SETMASK, &all, &previous) == 0 &&
		pthread_create(&thread, &attributes, run, argument) == 0;
	static_cast<void>(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
	pthread_attr_destroy(&attributes);
	return started;
}

// One write of enforcing, counted among those asked for until it returns.
// The kernel makes the switch as the write begins, then holds the writer
// until every CPU has passed through the scheduler (an RCU grace period, as
// it flushes its caches of network labels): 4 to 12 ms on the rig. A
// writer held so would answer the next switch only after that: an attacker
// that switches again at once, or 5 ms later, kept SELinux permissive about
// that long each time. So the writes are made by writers, and the thread
// that hears the kernel is free for the next switch at once.
static void writeEnforcing(ReflexThread &atOnce)
{
	if (pwrite(atOnce.enforce, "1", 1, 0) != 1 && !atOnce.failed.exchange(true))
		sayRefused();
	atOnce.writing.fetch_sub(1);
}

// A writer: a write of enforcing for each post of toWrite, until the
// reflex's thread ends.
static void *writeWhenAsked(void *argument)
{
	ReflexThread &atOnce = *static_cast<ReflexThread *>(argument);
	for (;;) {
		if (sem_wait(&atOnce.toWrite) != 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (atOnce.ending)
			break;
		writeEnforcing(atOnce);
	}
	atOnce.writers.fetch_sub(1);
	return nullptr;
}

// Asks a writer for a write of enforcing: one that waits, or a new one where
// none does; whether one was asked. An attacker that switches again at once
// makes a switch for each write that begins: with 16 at most, the rig found
// it enforcing again within 0.1 ms at the 90th percentile, 1.3 ms at worst.
static bool askAWriter(ReflexThread &atOnce, int asked)
{
	constexpr int mostWriters = 16;
	const int writers = atOnce.writers;
	if (asked >= writers) {
		pthread_t writer = {};
		if (writers >= mostWriters)
			return false;
		atOnce.writers.fetch_add(1);
		if (!startThread(writer, writeWhenAsked, &atOnce, true)) {
			atOnce.writers.fetch_sub(1);
			return false;
		}
	}
	return sem_post(&atOnce.toWrite) == 0;
}

// Under answering's lock: the mode read, and a switch to permissive counted
// where the owner's say lets the reflex undo it.
static bool countedSwitch(ReflexThread &atOnce)
{
	char mode = 0;
	if (atOnce.failed)
		return false;
	if (pread(atOnce.enforce, &mode, 1, 0) != 1) {
		if (!atOnce.failed.exchange(true))
			sayUnreadable();
		return false;
	}
	if (mode != '0' || isSwitchedOff())
		return false;
	atOnce.undone.fetch_add(1);
	return true;
}

// The reflex on the file that the thread holds, counted: the mode read and
// the switch counted under the lock, the write by a writer where the
// reflex's thread answers. Where the main thread answers, or as many writes
// as a storm needs are under way already, or no writer can be had, the
// write is made here: the pass that follows finds it made.
static void answerAtOnce(ReflexThread &atOnce, bool writeHere)
{
	pthread_mutex_lock(&atOnce.answering);
	const bool switched = countedSwitch(atOnce);
	pthread_mutex_unlock(&atOnce.answering);
	if (!switched)
		return;
	const int asked = atOnce.writing.fetch_add(1);
	if (writeHere || !askAWriter(atOnce, asked))
		writeEnforcing(atOnce);
}

// The reflex on the main thread: on the file that the reflex's thread
// holds, where it runs.
static void answer(Kernel &kernel)
{
	if (kernel.atOnce.running)
		answerAtOnce(kernel.atOnce, true);
	else
		kernel.undone = reflex(kernel.enforce) || kernel.undone;
}

// The reflex's thread: it waits on its own socket of the announcements, and
// answers each switch to permissive, or word that some were lost, with the
// reflex, counting what it undid for the next pass to log. Queued
// announcements are all answered before a word to end is heeded. A socket
// that fails for good leaves it waiting for that word only.
static void *answerTheKernel(void *argument)
{
	ReflexThread &atOnce = *static_cast<ReflexThread *>(argument);
	// Ahead of every process's ordinary work, the main thread's and the
	// writer's too, and so are the writes that it starts: on a busy CPU it
	// runs as soon as the kernel wakes it. It runs for a read and the start
	// of a write at a time. Where it may not (no CAP_SYS_NICE), as it is.
	sched_param first = {};
	first.sched_priority = sched_get_priority_min(SCHED_FIFO);
	static_cast<void>(pthread_setschedparam(pthread_self(), SCHED_FIFO, &first));
	pollfd watched[] = {{atOnce.announcements, POLLIN, 0}, {atOnce.stop, POLLIN, 0}};
	for (;;) {
		if (poll(watched, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return nullptr;
		}
		if (watched[0].revents != 0) {
			unsigned switches = 0;
			const int said = readAnnouncements(atOnce.announcements, switches);
			atOnce.announced.fetch_add(switches);
			if (said == 1)
				answerAtOnce(atOnce, false);
			if (said < 0)
				watched[0].fd = -1;
			continue;
		}
		if (watched[1].revents != 0)
			return nullptr;
	}
}

// Starts the reflex's thread on announcements, a socket of its own, which
// it takes over, and the mode's file, which it takes from the main thread;
// whether it runs. Where it cannot be started, the main thread keeps the
// reflex and announcements is closed.
bool startReflexThread(Kernel &kernel, int announcements)
{
	ReflexThread &atOnce = kernel.atOnce;
	if (announcements < 0 || kernel.enforce < 0) {
		if (announcements >= 0)
			close(announcements);
		return false;
	}
	atOnce.ending = false;
	atOnce.failed = false;
	if (sem_init(&atOnce.toWrite, 0, 0) != 0) {
		close(announcements);
		return false;
	}
	atOnce.stop = eventfd(0, EFD_CLOEXEC);
	atOnce.announcements = announcements;
	atOnce.enforce = kernel.enforce;
	atOnce.running =
		atOnce.stop >= 0 && startThread(atOnce.thread, answerTheKernel, &atOnce, false);
	if (atOnce.running) {
		kernel.enforce = -1;
		return true;
	}
	for (int *const held : {&atOnce.stop, &atOnce.announcements}) {
		if (*held >= 0)
			close(*held);
		*held = -1;
	}
	atOnce.enforce = -1;
	sem_destroy(&atOnce.toWrite);
	return false;
}

// Ends the reflex's thread, where it runs, and its writes under way, and
// closes what they held.
void endReflexThread(Kernel &kernel)
{
	ReflexThread &atOnce = kernel.atOnce;
	if (!atOnce.running)
		return;
	// The word fails only on a descriptor that is not the eventfd's: the
	// thread is then left to the process's end, with what it holds.
	if (eventfd_write(atOnce.stop, 1) != 0)
		return;
	pthread_join(atOnce.thread, nullptr);
	// The writes asked for are made, each within the kernel's grace
	// period; then a word for each writer ends it.
	constexpr timespec aMoment = {0, 1000000};
	while (atOnce.writing > 0)
		nanosleep(&aMoment, nullptr);
	atOnce.ending = true;
	bool posted = true;
	for (int writer = 0; posted && writer < atOnce.writers; ++writer)
		posted = sem_post(&atOnce.toWrite) == 0;
	// A writer left waiting holds the semaphore: it is left to the
	// process's end, with it.
	if (!posted)
		return;
	while (atOnce.writers > 0)
		nanosleep(&aMoment, nullptr);
	atOnce.running = false;
	for (int *const held : {&atOnce.announcements, &atOnce.enforce, &atOnce.stop}) {
		if (*held >= 0)
			close(*held);
		*held = -1;
	}
	sem_destroy(&atOnce.toWrite);
}

// Whether the reflex undid a switch, on either thread, since this was last
// asked: the pass that asks logs it.
bool takeUndone(Kernel &kernel)
{
	const bool undone = kernel.atOnce.undone.exchange(0) > 0 || kernel.undone;
	kernel.undone = false;
	return undone;
}

// Whether an AVC record is of a write that took effect, of SELinux's mode
// (setenforce) or of a policy (load_policy): one granted, or one denied to a
// permissive domain, which the kernel lets through all the same. One that
// was refused changed nothing.
static bool isOfAWrite(const std::string &record, const std::string &permission)
{
	return containsString(record, "{ " + permission + " }") &&
		(containsString(record, " granted ") || auditField(record, "permissive") == "1");
}

// The kernel records a write of the mode before it makes it: the AVC record
// may come while the writer is still inside its write, the mode not yet
// switched. Reading the writer (its /proc, the caller search) takes long
// enough to leave SELinux permissive all that while, so the switch's
// announcement is awaited first, briefly, and the reflex answers it; the
// writer is still there to be read, just out of its write. Where the
// announcement was read already, or is not to be had, nothing is awaited;
// nor where the reflex has a thread of its own, which answers it whatever
// this one does.
static void awaitTheWrite(Kernel &kernel)
{
	constexpr std::chrono::milliseconds writeMadeWithin(50);
	pollfd announcements = {kernel.selinuxEvents, POLLIN, 0};
	if (!kernel.recordsDue && !kernel.atOnce.running && kernel.selinuxEvents >= 0 &&
		poll(&announcements, 1, static_cast<int>(writeMadeWithin.count())) > 0)
		answer(kernel);
}

// The console's line of the switches that it did not tell one by one since
// the last such line: those of the writer told last, again, and at a pass
// those that the kernel announced and whose records did not tell them
// (lost beyond the audit rate limit or a full socket), not read. None where
// there are none.
static void tellAgain(SwitchesTold &switches, unsigned unread)
{
	if (switches.again == 0 && unread == 0)
		return;
	printLine(stdout,
		"SELinux再次被切换为宽容模式：同一切换者 " + std::to_string(switches.again) +
			" 次，未能读出切换者 " + std::to_string(unread) +
			" 次\tswitched to permissive again: " + std::to_string(switches.again) +
			"× by the same writer, " + std::to_string(unread) +
			"× by writers that could not be read");
	switches.again = 0;
}

// The folder in /proc of the process that has the pid, open, while that
// process still runs, or -1; and its start, read while the folder was its
// own (a process that ends leaves its pid to the next one).
static int openProcess(pid_t pid, unsigned long long &start)
{
	const std::string folder = "/proc/" + std::to_string(pid);
	const int process = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	start = startOf(pid);
	if (process >= 0 && (start == 0 || faccessat(process, "stat", F_OK, 0) != 0)) {
		close(process);
		return -1;
	}
	return process;
}

// The writer that an AVC record names, read, or the one read last where it
// is that one again: the same pid, program and context, and its folder in
// /proc still there, or else the same start, which a process that took the
// pid since has not (the record's context, not the process's: whoSwitched
// compares those). A lookup in the folder held open costs a fraction of a
// read of the start, which took as long as all else of a storm's records. A
// writer that has ended is read each time: nothing of it is left to tell it
// by.
static void readWriter(Kernel &kernel, pid_t pid, const std::string &program,
	const std::string &context, long long recordedMillis)
{
	SwitchesTold &switches = kernel.switches;
	WriterRead &last = switches.last;
	const bool same = pid == last.pid && program == last.program && context == last.context;
	if (same && last.process >= 0 && faccessat(last.process, "stat", F_OK, 0) == 0) {
		switches.byLast = true;
		kernel.writer = last.origin;
		return;
	}
	// Read before the writer's /proc: where it ended meanwhile, or another
	// took its pid, this start is no longer there to match.
	unsigned long long start = 0;
	const int process = openProcess(pid, start);
	switches.byLast = start != 0 && same && start == last.start;
	if (last.process >= 0)
		close(last.process);
	last.process = process;
	if (switches.byLast) {
		kernel.writer = last.origin;
		return;
	}
	kernel.writer = whoSwitched(pid, program, context, recordedMillis);
	last = {pid, start, program, context, kernel.writer, process};
}

// A policy load's records: its writer, read at once as a switch's, as it
// may end; without the announcements, the load itself. Whether the record
// was of the load's write.
static bool tookLoadRecord(Kernel &kernel, int type, const std::string &text, pid_t pid)
{
	if (type == AUDIT_AVC && isOfAWrite(text, "load_policy")) {
		kernel.loader = whoSwitched(pid, auditText(text, "comm"),
			auditField(text, "scontext"), auditTime(text));
		return true;
	}
	if (type == AUDIT_MAC_POLICY_LOAD && kernel.selinuxEvents < 0)
		noteLoad(kernel, false);
	return false;
}

// Tells on the console who switched SELinux to permissive, from a datagram
// of audit records; whether it told of such a switch. kernel.writer keeps who
// the last AVC record of a write names until the record of the new mode
// comes: the writer is read as soon as the reflex has answered its write, as
// it may end at any moment. A switch that no AVC record came before is told
// as not known: the record went beyond the audit rate limit or a full
// socket, or the rule that has the kernel record it was not applied; the
// next switch may be named. The writer told last, switching again, is
// counted instead of told again.
static bool toldWhoSwitched(const char *datagram, std::size_t length, Kernel &kernel)
{
	std::string &writer = kernel.writer;
	SwitchesTold &switches = kernel.switches;
	for (const auto &[type, text] : auditRecordsOf(datagram, length)) {
		constexpr int decimal = 10;
		const pid_t pid = type == AUDIT_AVC
			? static_cast<pid_t>(
				  std::strtol(auditField(text, "pid").c_str(), nullptr, decimal))
			: 0;
		if (tookLoadRecord(kernel, type, text, pid))
			continue;
		// The reflex's own write, to enforcing, names no one.
		if (type == AUDIT_AVC && isOfAWrite(text, "setenforce") && pid != kernel.self) {
			awaitTheWrite(kernel);
			readWriter(kernel, pid, auditText(text, "comm"),
				auditField(text, "scontext"), auditTime(text));
			continue;
		}
		if (type != AUDIT_MAC_STATUS)
			continue;
		const bool permissive = auditField(text, "enforcing") == "0" &&
			auditField(text, "old_enforcing") == "1";
		const std::string unknown =
			"不明：内核没有记下切换者\tunknown: the kernel does not record the "
			"writer\tits record was lost (the audit rate limit, a full socket), or "
			"the module's sepolicy.rule was not applied";
		const bool again =
			permissive && !writer.empty() && switches.byLast && switches.lastTold;
		if (again)
			++switches.again;
		if (permissive && !again) {
			tellAgain(switches, 0);
			printLine(stdout,
				"SELinux已被切换为宽容模式：" +
					(writer.empty() ? unknown : writer));
			switches.lastTold = !writer.empty() && writer == switches.last.origin;
		}
		switches.told += permissive ? 1 : 0;
		writer.clear();
		switches.byLast = false;
		if (permissive)
			return true;
	}
	return false;
}

// Reads the datagrams of audit records that are there, a storm's at most:
// 1 where they told of a switch to permissive, 0 otherwise. A socket that
// fails for good is closed.
static int readAuditRecords(Kernel &kernel, bool gather = true)
{
	int &auditRecords = kernel.auditRecords;
	// A record is at most 8970 bytes.
	constexpr std::size_t datagramSize = 16384;
	alignas(nlmsghdr) char datagram[datagramSize];
	// Each read while more are there spares the wait a wake; so many keep
	// the kernel's word from waiting long behind them.
	constexpr int mostDatagrams = 64;
	int told = 0;
	for (int taken = 0; taken < mostDatagrams && auditRecords >= 0; ++taken) {
		const ssize_t received =
			recv(auditRecords, datagram, sizeof datagram, MSG_DONTWAIT);
		if (received >= 0) {
			if (toldWhoSwitched(datagram, static_cast<std::size_t>(received), kernel))
				told = 1;
			continue;
		}
		if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
			close(auditRecords);
			auditRecords = -1;
		}
		if (errno != ENOBUFS)
			break;
	}
	// The same writer switching again and again, its switches undone by the
	// reflex's thread: their records are let gather a while, and read
	// together. One by one, each wake of this thread for each record cost
	// as much as the reflex itself, a fifth of the rig's CPU for a storm
	// 5 ms apart. Nothing the kernel says waits for it, nor does a pass
	// long; what does not fit the socket is counted at the pass as not read.
	constexpr timespec recordsGather = {0, 50000000};
	if (gather && kernel.atOnce.running && kernel.switches.again > 0)
		nanosleep(&recordsGather, nullptr);
	return told;
}

// At a pass: tells the switches counted since the last line of them, and
// those announced that no record told, once the records that wait have been
// read (a storm's gather there; one that comes later still is told by its
// name all the same). The writer told last is told again by
// its origin's line at its next switch, so that what the console counts is
// always of the origin told just before.
void tellSwitchesAgain(Kernel &kernel)
{
	SwitchesTold &switches = kernel.switches;
	// Read only where something waits (or the socket failed): the read's
	// buffer of a storm's datagram on the stack goes four pages below the
	// pass's, a page of stack that a phone where no record came would keep
	// for nothing.
	pollfd waiting = {kernel.auditRecords, POLLIN, 0};
	if (kernel.auditRecords >= 0 && poll(&waiting, 1, 0) != 0)
		static_cast<void>(readAuditRecords(kernel, false));
	const unsigned heardOf = kernel.atOnce.announced.exchange(0);
	const unsigned unread =
		kernel.auditRecords >= 0 && heardOf > switches.told ? heardOf - switches.told : 0;
	switches.told = 0;
	tellAgain(switches, unread);
	switches.lastTold = false;
}

// Heeds what the kernel said, as poll found it ready on the audit records
// and the announcements: the reflex first, before anything is read, then
// what was said. Whether it told of a switch that ends the wait for the next
// pass. A socket that fails for good is closed, or watched no more.
bool heard(pollfd &records, pollfd &announcements, Kernel &kernel)
{
	// The reflex's thread heard the announcement as soon as the kernel made
	// it: the main thread answers only the announcement that it heard too,
	// for the pass that it brings, not each record of a storm.
	if (!kernel.atOnce.running || announcements.revents != 0)
		answer(kernel);
	const bool told = records.revents != 0 && readAuditRecords(kernel) == 1;
	records.fd = kernel.auditRecords;
	unsigned switches = 0;
	const int said = announcements.revents != 0
		? readAnnouncements(announcements.fd, switches, &kernel)
		: 0;
	if (said == 1) {
		drainAnnouncements(announcements.fd, kernel);
		kernel.recordsDue = !told && kernel.auditRecords >= 0;
	} else if (told) {
		kernel.recordsDue = false;
	}
	// A socket that fails for good is slept through, not spun on.
	if (said < 0)
		announcements.fd = -1;
	// With the announcements, the switch's own, which came first, ends the
	// wait.
	return said == 1 || (told && announcements.fd < 0);
}

// The kernel announces a switch inside the writer's own write, and its
// audit thread sends the records of it a moment later: they are waited for,
// at most 50 ms, while the pass's first command runs, so that the writer is
// read while it still runs, and the switch undone no later for it. The
// reflex stays armed meanwhile.
void awaitRecordsOfTheSwitch(Kernel &kernel)
{
	using Clock = std::chrono::steady_clock;
	constexpr std::chrono::milliseconds recordsFollowWithin(50);
	const Clock::time_point end = Clock::now() + recordsFollowWithin;
	pollfd watched[] = {{kernel.auditRecords, POLLIN, 0}, {kernel.selinuxEvents, POLLIN, 0}};
	while (kernel.recordsDue && kernel.auditRecords >= 0) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		const int readyCount =
			left.count() > 0 ? poll(watched, 2, static_cast<int>(left.count())) : 0;
		if (readyCount == 0)
			return;
		if (readyCount > 0)
			kernel.switched = heard(watched[0], watched[1], kernel) || kernel.switched;
	}
}

// When the loads announced are read: once no other has come for a moment
// (APatch makes several in a row), or a few seconds after the first, where
// they go on coming.
static std::chrono::steady_clock::time_point loadsReadAt(const Kernel &kernel)
{
	constexpr std::chrono::milliseconds loadsSettleWithin(500);
	constexpr std::chrono::seconds loadsReadWithin(5);
	return std::min(kernel.lastLoad + loadsSettleWithin, kernel.loadsSince + loadsReadWithin);
}

// The policy as the loads left it, told with the last writer named, once
// it is time to read it: a storm of switches, each of which ends a wait,
// holds it back no longer.
static void tellLoads(Kernel &kernel)
{
	if (!kernel.loadsDue || std::chrono::steady_clock::now() < loadsReadAt(kernel))
		return;
	tellPolicyLoaded(kernel.permissive,
		kernel.loader.empty() ? unknownLoader(kernel.changedInPlace) : kernel.loader);
	kernel.loadsDue = false;
	kernel.changedInPlace = false;
	kernel.loader.clear();
}

// Until the next pass: at most longest, and not a moment longer once the
// kernel says that SELinux went permissive or that some of what it said was
// lost (a pass too many costs little; a switch missed, a minute), or where
// it said so while a command ran. The reflex answers the kernel's word
// first. The audit records of a switch, where they can be read, are told on
// the console as they come, the writer read first; the writer is kept until
// its switch's record comes, which may be in the next wait. Without the
// kernel's announcements, a sleep, but for the records.
void awaitNextPass(Kernel &kernel, std::chrono::seconds longest)
{
	tellLoads(kernel);
	if (kernel.switched) {
		kernel.switched = false;
		return;
	}
	kernel.recordsDue = false;
	using Clock = std::chrono::steady_clock;
	const Clock::time_point end = Clock::now() + longest;
	pollfd watched[] = {{kernel.auditRecords, POLLIN, 0}, {kernel.selinuxEvents, POLLIN, 0}};
	bool over = false;
	while (!over && (watched[0].fd >= 0 || watched[1].fd >= 0)) {
		tellLoads(kernel);
		const Clock::time_point now = Clock::now();
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
		const auto untilRead =
			std::chrono::ceil<std::chrono::milliseconds>(loadsReadAt(kernel) - now);
		const bool reading = kernel.loadsDue && untilRead < left;
		const auto timeout = reading ? std::max(untilRead, decltype(untilRead){0}) : left;
		const int readyCount =
			left.count() > 0 ? poll(watched, 2, static_cast<int>(timeout.count())) : 0;
		if (readyCount == 0 && reading)
			continue;
		// Its time is up by poll's word as by the clock's: a clock that
		// lags behind poll's must not make the one wait many.
		over = readyCount == 0 || (readyCount > 0 && heard(watched[0], watched[1], kernel));
		if (readyCount < 0 && errno != EINTR)
			break;
	}
	const auto left = std::chrono::ceil<std::chrono::seconds>(end - Clock::now());
	if (!over && left.count() > 0)
		sleep(static_cast<unsigned int>(left.count()));
}

// The audit records that tell who switched SELinux, or -1, said once.
int openWhoSwitched()
{
	const int auditRecords = openAuditRecords();
	if (auditRecords < 0)
		printLine(stdout,
			"无法得知是谁切换了SELinux：读不到内核的审计记录\tcannot tell who "
			"switches SELinux: the kernel's audit records cannot be read");
	else
		// The first switch is told as readily as the next ones: the
		// code and files that a writer is read with are at hand.
		static_cast<void>(whoSwitched(getpid(), "zuzaradozaru", contextOf(getpid()),
			std::chrono::duration_cast<std::chrono::milliseconds>(
				std::chrono::system_clock::now().time_since_epoch())
				.count()));
	return auditRecords;
}

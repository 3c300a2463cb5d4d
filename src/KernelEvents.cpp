// What the kernel tells of SELinux: its announcements of each new mode, and
// its audit records of who made it.
#include "KernelEvents.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Text.h"
#include "WhoSwitched.h"

// A socket of the kernel's, bound to one of its multicast groups, or -1
// where the kernel has none or this process may not listen. No command
// inherits it.
int openNetlink(int protocol, sockaddr_nl address)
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

// The kernel's announcements of SELinux's changes.
int openSelinuxEvents()
{
	sockaddr_nl address = {};
	address.nl_groups = SELNL_GRP_AVC;
	return openNetlink(NETLINK_SELINUX, address);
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

// Whether one datagram of announcements says that SELinux went permissive.
// What is short or malformed says nothing.
bool announcesPermissive(const char *datagram, std::size_t length)
{
	std::size_t offset = 0;
	while (offset + sizeof(nlmsghdr) <= length) {
		nlmsghdr header = {};
		std::memcpy(&header, datagram + offset, sizeof header);
		if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset)
			return false;
		if (header.nlmsg_type == SELNL_MSG_SETENFORCE &&
			header.nlmsg_len >= NLMSG_LENGTH(sizeof(selnl_msg_setenforce))) {
			selnl_msg_setenforce announcement = {};
			std::memcpy(&announcement, datagram + offset + NLMSG_HDRLEN,
				sizeof announcement);
			if (announcement.val == 0)
				return true;
		}
		offset += NLMSG_ALIGN(header.nlmsg_len);
	}
	return false;
}

// What one datagram of announcements says: 1 that SELinux went permissive
// or that some of what the kernel said was lost, 0 nothing, -1 that the
// socket fails for good.
int readAnnouncements(int selinuxEvents)
{
	// An announcement is a few dozen bytes.
	constexpr std::size_t datagramSize = 4096;
	alignas(nlmsghdr) char datagram[datagramSize];
	const ssize_t received = recv(selinuxEvents, datagram, sizeof datagram, MSG_DONTWAIT);
	if (received >= 0)
		return announcesPermissive(datagram, static_cast<std::size_t>(received)) ? 1 : 0;
	if (errno == ENOBUFS)
		return 1;
	return errno == EINTR || errno == EAGAIN ? 0 : -1;
}

// Takes away the announcements that are queued: the pass to come covers
// every switch they tell of, and a full queue would take the next ones.
void drainAnnouncements(int selinuxEvents)
{
	constexpr int mostDatagrams = 4096;
	alignas(nlmsghdr) char datagram[NLMSG_SPACE(sizeof(selnl_msg_setenforce))];
	for (int taken = 0; taken < mostDatagrams; ++taken)
		if (recv(selinuxEvents, datagram, sizeof datagram, MSG_DONTWAIT) < 0 &&
			errno != ENOBUFS)
			return;
}

// Whether an AVC record is of a write of SELinux's mode that took effect:
// one granted, or one denied to a permissive domain, which the kernel lets
// through all the same. One that was refused switched nothing.
bool isOfAWrite(const std::string &record)
{
	return containsString(record, "{ setenforce }") &&
		(containsString(record, " granted ") || auditField(record, "permissive") == "1");
}

// Tells on the console who switched SELinux to permissive, from a datagram
// of audit records; whether it told of such a switch. writer keeps who the
// last AVC record of a write names until the record of the new mode comes:
// the writer is read at once, as it may end at any moment. A switch that no
// AVC record came before is told as not known: the record went beyond the
// audit rate limit or a full socket, or the rule that has the kernel record
// it was not applied; the next switch may be named.
bool toldWhoSwitched(const char *datagram, std::size_t length, std::string &writer)
{
	for (const auto &[type, text] : auditRecordsOf(datagram, length)) {
		if (type == AUDIT_AVC && isOfAWrite(text)) {
			constexpr int decimal = 10;
			writer = whoSwitched(
				static_cast<pid_t>(std::strtol(
					auditField(text, "pid").c_str(), nullptr, decimal)),
				auditText(text, "comm"), auditField(text, "scontext"));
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
		if (permissive)
			printLine(stdout,
				"SELinux已被切换为宽容模式：" +
					(writer.empty() ? unknown : writer));
		writer.clear();
		if (permissive)
			return true;
	}
	return false;
}

// Reads a datagram of audit records: 1 where it told of a switch to
// permissive, 0 otherwise. A socket that fails for good is closed.
int readAuditRecords(int &auditRecords, std::string &writer)
{
	// A record is at most 8970 bytes.
	constexpr std::size_t datagramSize = 16384;
	alignas(nlmsghdr) char datagram[datagramSize];
	const ssize_t received = recv(auditRecords, datagram, sizeof datagram, MSG_DONTWAIT);
	if (received >= 0)
		return toldWhoSwitched(datagram, static_cast<std::size_t>(received), writer) ? 1
											     : 0;
	if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
		close(auditRecords);
		auditRecords = -1;
	}
	return 0;
}

// The kernel announces a switch inside the writer's own write, and its
// audit thread sends the records of it a moment later: they are waited for,
// at most 50 ms, while the pass's first command runs, so that the writer is
// read while it still runs, and the switch undone no later for it.
void awaitRecordsOfTheSwitch(int &auditRecords, std::string &writer)
{
	using Clock = std::chrono::steady_clock;
	constexpr std::chrono::milliseconds recordsFollowWithin(50);
	const Clock::time_point end = Clock::now() + recordsFollowWithin;
	while (auditRecords >= 0) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		pollfd ready = {auditRecords, POLLIN, 0};
		if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0)
			return;
		if (ready.revents != 0 && readAuditRecords(auditRecords, writer) == 1)
			return;
	}
}

// Reads what the kernel said, as poll found it ready on the audit records
// (kernel[0]) and the announcements (kernel[1]): whether it ends the wait
// for the next pass. A socket that fails for good is closed, or watched no
// more. told keeps whether the records of a switch have been told.
bool endsTheWait(pollfd (&kernel)[2], std::string &writer, bool &told)
{
	if (kernel[0].revents != 0 && readAuditRecords(kernel[0].fd, writer) == 1) {
		told = true;
		// With the announcements, the switch's own, which came first,
		// ends the wait.
		if (kernel[1].fd < 0)
			return true;
	}
	const int said = kernel[1].revents != 0 ? readAnnouncements(kernel[1].fd) : 0;
	if (said == 1)
		drainAnnouncements(kernel[1].fd);
	// A socket that fails for good is slept through, not spun on.
	if (said < 0)
		kernel[1].fd = -1;
	return said == 1;
}

// Until the next pass: at most longest, and not a moment longer once the
// kernel says that SELinux went permissive or that some of what it said was
// lost (a pass too many costs little; a switch missed, a minute). The audit
// records of a switch, where they can be read, are told on the console as
// they come, the writer read first; writer keeps who the last AVC record
// named until its switch's record comes, which may be in the next wait.
// Without the kernel's announcements, a sleep, but for the records. Whether
// it ended on a switch whose records are still to come.
bool awaitNextPass(
	int selinuxEvents, int &auditRecords, std::string &writer, std::chrono::seconds longest)
{
	using Clock = std::chrono::steady_clock;
	const Clock::time_point end = Clock::now() + longest;
	pollfd kernel[] = {{auditRecords, POLLIN, 0}, {selinuxEvents, POLLIN, 0}};
	bool told = false;
	bool switched = false;
	bool over = false;
	while (!over && (kernel[0].fd >= 0 || kernel[1].fd >= 0)) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		const int readyCount =
			left.count() > 0 ? poll(kernel, 2, static_cast<int>(left.count())) : 0;
		switched = readyCount > 0 && endsTheWait(kernel, writer, told);
		// Its time is up by poll's word as by the clock's: a clock that
		// lags behind poll's must not make the one wait many.
		over = readyCount == 0 || switched;
		if (readyCount < 0 && errno != EINTR)
			break;
	}
	auditRecords = kernel[0].fd;
	const auto left = std::chrono::ceil<std::chrono::seconds>(end - Clock::now());
	if (!over && left.count() > 0)
		sleep(static_cast<unsigned int>(left.count()));
	return switched && !told && auditRecords >= 0;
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
		static_cast<void>(whoSwitched(getpid(), "zuzaradozaru", ""));
	return auditRecords;
}

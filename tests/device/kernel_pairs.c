// Preloaded into the supervisor before the instant clock, where a case asks:
// the kernel's SELinux announcements and audit records reach it over socket
// pairs, and the kernel's part is played here, as the device's kernel gives
// the supervisor neither. In the Nth wait between passes (a poll of both
// sockets) SELinux is announced to have gone permissive; the records of the
// switch (the AVC record of a setenforce whose process has ended, then the
// record of the new mode) come at the first poll of the audit records after
// that, as the kernel's audit thread sends them a moment after the
// announcement. A poll finds at once what has been sent.
//
//   KERNEL_PAIRS_SWITCH_IN_WAIT  N
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned long switchInWait; // 0: none
static unsigned long waits;
static int recordsDue;
// The supervisor's ends, and the kernel's, of the announcements' pair and the
// records'.
static int announcements = -1, announcer = -1;
static int records = -1, recorder = -1;

__attribute__((constructor)) static void takeSettings(void)
{
	const char *wait = getenv("KERNEL_PAIRS_SWITCH_IN_WAIT");
	if (wait != NULL)
		switchInWait = strtoul(wait, NULL, 10);
	unsetenv("KERNEL_PAIRS_SWITCH_IN_WAIT");
}

int socket(int domain, int type, int protocol)
{
	int (*realSocket)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
	if (domain != AF_NETLINK || (protocol != NETLINK_SELINUX && protocol != NETLINK_AUDIT))
		return realSocket(domain, type, protocol);
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0, ends) != 0)
		return -1;
	if (protocol == NETLINK_SELINUX) {
		announcements = ends[0];
		announcer = ends[1];
	} else {
		records = ends[0];
		recorder = ends[1];
	}
	return ends[0];
}

int bind(int fd, const struct sockaddr *address, socklen_t length)
{
	int (*realBind)(int, const struct sockaddr *, socklen_t) =
		(int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "bind");
	if (fd >= 0 && (fd == announcements || fd == records))
		return 0;
	return realBind(fd, address, length);
}

static void sendMessage(int to, unsigned short type, const void *body, size_t size)
{
	char message[512];
	struct nlmsghdr header = {0};
	header.nlmsg_len = (unsigned int)NLMSG_LENGTH(size);
	header.nlmsg_type = type;
	memcpy(message, &header, sizeof header);
	memcpy(message + NLMSG_HDRLEN, body, size);
	(void)send(to, message, NLMSG_LENGTH(size), 0);
}

static int polls(const struct pollfd *fds, nfds_t count, int fd)
{
	for (nfds_t i = 0; i < count; ++i)
		if (fd >= 0 && fds[i].fd == fd)
			return 1;
	return 0;
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
	int (*nextPoll)(struct pollfd *, nfds_t, int) =
		(int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
	if (polls(fds, count, announcements) && polls(fds, count, records) &&
		++waits == switchInWait) {
		struct selnl_msg_setenforce permissive = {0};
		sendMessage(announcer, SELNL_MSG_SETENFORCE, &permissive, sizeof permissive);
		recordsDue = 1;
	} else if (recordsDue && polls(fds, count, records)) {
		static const char avc[] =
			"audit(1766480000.123:41): avc:  granted  { setenforce } for  "
			"pid=999999999 "
			"comm=\"setenforce\" scontext=u:r:magisk:s0 tcontext=u:object_r:kernel:s0 "
			"tclass=security";
		static const char mode[] =
			"audit(1766480000.123:42): enforcing=0 old_enforcing=1 auid=4294967295 "
			"ses=4294967295 enabled=1 old-enabled=1 lsm=selinux res=1";
		sendMessage(recorder, AUDIT_AVC, avc, sizeof avc - 1);
		sendMessage(recorder, AUDIT_MAC_STATUS, mode, sizeof mode - 1);
		recordsDue = 0;
	}
	// What is there already is found at once: the instant clock finds
	// nothing on sockets.
	const int ready = nextPoll(fds, count, 0);
	return ready != 0 ? ready : nextPoll(fds, count, timeout);
}

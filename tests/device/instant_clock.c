// Preloaded into the supervisor: sleep() returns at once and the clocks
// move on by exactly what was slept, the wall clock from a start the test
// fixes, the monotonic clock from where it stood; or, where the test asks,
// the wall clock is the machine's, which the phone's other programs read too,
// and only the monotonic clock moves on. Each sleep is recorded, one
// line with its seconds per call. A poll() of sockets only with a timeout is
// such a sleep too, of its timeout in whole seconds, and finds nothing ready:
// the device's kernel announces nothing that the program waits for.
//
// Where the device's kernel stand-in runs (INSTANT_CLOCK_KERNEL), the
// program's sockets of the kernel's SELinux announcements and audit records
// are datagram sockets bound in that folder (selinux.PID, audit.PID), to
// which the stand-in sends what a phone's kernel sends on a switch. A poll
// of sockets then waits for real, for up to kernelWait, for what it may
// send; only where nothing comes does its whole timeout pass at once.
// Where a case asks (INSTANT_CLOCK_KERNEL_SWITCH), the clock plays a switch
// on them itself, at a given moment of the program's: in its Nth wait
// between passes (a poll of the kernel's sockets alone; a command's wait
// polls its end and output too) SELinux is announced to have gone
// permissive, and the records of the switch (the AVC record of a setenforce
// whose process has ended, then the record of the new mode) come as it next
// waits so, as the kernel's audit thread sends them a moment after the
// announcement.
//
// A poll() of anything else (a command's output, the signal of its end)
// waits for real, but for a command that hangs on the device: once the file
// INSTANT_CLOCK_HANG names appears (a stand-in makes it when it stops
// answering), the poll's whole timeout passes at once and the file goes.
//
//   INSTANT_CLOCK_PROGRAM name of the program that gets the instant clock;
//                         any other process keeps the real one, and the
//                         settings, so that they reach the program through
//                         a launcher such as valgrind
//   INSTANT_CLOCK_START   seconds since the epoch at which the clock starts,
//                         or "machine": the machine's own wall clock
//   INSTANT_CLOCK_SLEEPS  file that the sleeps are appended to
//   INSTANT_CLOCK_LAST    optional: after this many sleeps the process ends
//                         by SIGTERM, as when the phone shuts down
//   INSTANT_CLOCK_REMOVE  optional: "N PATH": in the Nth sleep the file at
//                         PATH is removed, as by someone else meanwhile
//   INSTANT_CLOCK_HANG    optional: the file that says a command hangs
//   INSTANT_CLOCK_KERNEL  optional: the folder of the kernel stand-in's
//                         sockets
//   INSTANT_CLOCK_KERNEL_SWITCH  optional, with INSTANT_CLOCK_KERNEL: "N":
//                         the wait between passes that the clock's own
//                         switch is announced in
//   INSTANT_CLOCK_KERNEL_LOAD  optional, with INSTANT_CLOCK_KERNEL: "N PATH":
//                         in that wait the policy at PATH takes the place of
//                         /sys/fs/selinux/policy, and the change is announced
//                         as KernelSU announces its in-place changes (a load
//                         of seqno 0, with no record)
//   INSTANT_CLOCK_KERNEL_LOAD_AGAIN  optional, with INSTANT_CLOCK_KERNEL_LOAD:
//                         "N": in that wait the policy at PATH.again, as a
//                         real load (seqno 1) whose record does not come
//
// The program takes them, and LD_PRELOAD, out of its environment at load, so
// the commands it runs keep the real clock.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static int instant;
static time_t clockStart;
static int machineClock;
static long long nanosecondsPassed;
static unsigned long lastSleep; // 0: no end
static unsigned long sleepsTaken;
static char sleepRecord[4096];
static unsigned long removeInSleep; // 0: none
static char removedPath[4096];
static char hangSign[4096];
static char kernelFolder[64];
// The kernel protocol that each descriptor's stand-in socket is of; 0: none.
static int standInOf[1024];
// How long a poll of sockets waits for real for what the kernel stand-in
// sends: long enough for a case's switch to land while the program waits.
static const int kernelWait = 300;
static unsigned long switchInWait; // 0: none
static unsigned long loadInWait;   // 0: none
static unsigned long loadAgainInWait;
static char loadedPolicy[4096];
static unsigned long kernelWaits;

__attribute__((constructor)) static void takeSettings(void)
{
	const char *program = getenv("INSTANT_CLOCK_PROGRAM");
	if (program == NULL || strcmp(program, program_invocation_short_name) != 0)
		return;
	const char *start = getenv("INSTANT_CLOCK_START");
	const char *record = getenv("INSTANT_CLOCK_SLEEPS");
	const char *last = getenv("INSTANT_CLOCK_LAST");
	if (start == NULL || record == NULL || strlen(record) >= sizeof sleepRecord) {
		fputs("instant_clock: INSTANT_CLOCK_START and INSTANT_CLOCK_SLEEPS must be set\n",
			stderr);
		_exit(125);
	}
	instant = 1;
	machineClock = strcmp(start, "machine") == 0;
	clockStart = (time_t)strtoll(start, NULL, 10);
	strcpy(sleepRecord, record);
	if (last != NULL)
		lastSleep = strtoul(last, NULL, 10);
	const char *removal = getenv("INSTANT_CLOCK_REMOVE");
	if (removal != NULL) {
		char *path = NULL;
		removeInSleep = strtoul(removal, &path, 10);
		if (*path++ != ' ' || strlen(path) >= sizeof removedPath) {
			fputs("instant_clock: INSTANT_CLOCK_REMOVE is \"N PATH\"\n", stderr);
			_exit(125);
		}
		strcpy(removedPath, path);
	}
	const char *hang = getenv("INSTANT_CLOCK_HANG");
	if (hang != NULL) {
		if (strlen(hang) >= sizeof hangSign) {
			fputs("instant_clock: INSTANT_CLOCK_HANG is too long\n", stderr);
			_exit(125);
		}
		strcpy(hangSign, hang);
	}
	const char *kernel = getenv("INSTANT_CLOCK_KERNEL");
	if (kernel != NULL) {
		if (strlen(kernel) >= sizeof kernelFolder) {
			fputs("instant_clock: INSTANT_CLOCK_KERNEL is too long\n", stderr);
			_exit(125);
		}
		strcpy(kernelFolder, kernel);
	}
	const char *kernelSwitch = getenv("INSTANT_CLOCK_KERNEL_SWITCH");
	if (kernelSwitch != NULL)
		switchInWait = strtoul(kernelSwitch, NULL, 10);
	const char *kernelLoad = getenv("INSTANT_CLOCK_KERNEL_LOAD");
	if (kernelLoad != NULL) {
		char *path = NULL;
		loadInWait = strtoul(kernelLoad, &path, 10);
		if (*path++ != ' ' || strlen(path) >= sizeof loadedPolicy) {
			fputs("instant_clock: INSTANT_CLOCK_KERNEL_LOAD is \"N PATH\"\n", stderr);
			_exit(125);
		}
		strcpy(loadedPolicy, path);
	}
	const char *kernelLoadAgain = getenv("INSTANT_CLOCK_KERNEL_LOAD_AGAIN");
	if (kernelLoadAgain != NULL)
		loadAgainInWait = strtoul(kernelLoadAgain, NULL, 10);
	unsetenv("INSTANT_CLOCK_KERNEL_LOAD_AGAIN");
	unsetenv("INSTANT_CLOCK_KERNEL_LOAD");
	unsetenv("INSTANT_CLOCK_KERNEL");
	unsetenv("INSTANT_CLOCK_KERNEL_SWITCH");
	unsetenv("INSTANT_CLOCK_PROGRAM");
	unsetenv("INSTANT_CLOCK_START");
	unsetenv("INSTANT_CLOCK_SLEEPS");
	unsetenv("INSTANT_CLOCK_LAST");
	unsetenv("INSTANT_CLOCK_REMOVE");
	unsetenv("INSTANT_CLOCK_HANG");
	unsetenv("LD_PRELOAD");
}

time_t time(time_t *result)
{
	if (!instant || machineClock) {
		time_t (*realTime)(time_t *) = (time_t(*)(time_t *))dlsym(RTLD_NEXT, "time");
		return realTime(result);
	}
	time_t now = clockStart + (time_t)(nanosecondsPassed / 1000000000);
	if (result != NULL)
		*result = now;
	return now;
}

static void slept(unsigned int seconds)
{
	char line[32];
	int length = snprintf(line, sizeof line, "%u\n", seconds);
	int fd = open(sleepRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0 || write(fd, line, (size_t)length) != length) {
		fputs("instant_clock: cannot record a sleep\n", stderr);
		_exit(125);
	}
	close(fd);
	++sleepsTaken;
	if (sleepsTaken == removeInSleep && unlink(removedPath) != 0) {
		fputs("instant_clock: cannot remove the file\n", stderr);
		_exit(125);
	}
	if (sleepsTaken == lastSleep)
		raise(SIGTERM);
	nanosecondsPassed += (long long)seconds * 1000000000;
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
	int (*realClock)(clockid_t, struct timespec *) =
		(int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
	int result = realClock(clock, now);
	if (!instant || result != 0 || clock != CLOCK_MONOTONIC)
		return result;
	long long nanoseconds = now->tv_nsec + nanosecondsPassed % 1000000000;
	now->tv_sec += (time_t)(nanosecondsPassed / 1000000000 + nanoseconds / 1000000000);
	now->tv_nsec = (long)(nanoseconds % 1000000000);
	return 0;
}

// Whether every descriptor polled is a socket (or none at all).
static int socketsOnly(const struct pollfd *fds, nfds_t count)
{
	for (nfds_t i = 0; i < count; ++i) {
		struct stat status;
		if (fds[i].fd >= 0 && (fstat(fds[i].fd, &status) != 0 || !S_ISSOCK(status.st_mode)))
			return 0;
	}
	return 1;
}

unsigned int sleep(unsigned int seconds)
{
	if (!instant) {
		unsigned int (*realSleep)(unsigned int) =
			(unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
		return realSleep(seconds);
	}
	slept(seconds);
	return 0;
}

int socket(int domain, int type, int protocol)
{
	int (*realSocket)(int, int, int) = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
	const int standIn = instant && kernelFolder[0] != '\0' && domain == AF_NETLINK &&
		(protocol == NETLINK_SELINUX || protocol == NETLINK_AUDIT);
	const int fd = standIn
		? realSocket(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0)
		: realSocket(domain, type, protocol);
	if (fd >= 0 && fd < (int)(sizeof standInOf / sizeof standInOf[0]))
		standInOf[fd] = standIn ? protocol : 0;
	return fd;
}

// Where this process's stand-in socket of that kernel protocol on the
// descriptor is bound: a process may have several of one protocol.
static struct sockaddr_un standInAddress(int protocol, int fd)
{
	struct sockaddr_un address = {.sun_family = AF_UNIX};
	snprintf(address.sun_path, sizeof address.sun_path, "%s/%s.%d.%d", kernelFolder,
		protocol == NETLINK_SELINUX ? "selinux" : "audit", (int)getpid(), fd);
	return address;
}

int bind(int fd, const struct sockaddr *address, socklen_t length)
{
	int (*realBind)(int, const struct sockaddr *, socklen_t) =
		(int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "bind");
	if (fd < 0 || fd >= (int)(sizeof standInOf / sizeof standInOf[0]) || standInOf[fd] == 0)
		return realBind(fd, address, length);
	const struct sockaddr_un local = standInAddress(standInOf[fd], fd);
	unlink(local.sun_path);
	return realBind(fd, (const struct sockaddr *)&local, sizeof local);
}

ssize_t recv(int fd, void *buffer, size_t length, int flags)
{
	ssize_t (*realRecv)(int, void *, size_t, int) =
		(ssize_t(*)(int, void *, size_t, int))dlsym(RTLD_NEXT, "recv");
	const ssize_t received = realRecv(fd, buffer, length, flags);
	if (received < 0 || fd < 0 || fd >= (int)(sizeof standInOf / sizeof standInOf[0]) ||
		standInOf[fd] != NETLINK_AUDIT)
		return received;
	const int saved = errno;
	char taken[sizeof kernelFolder + 8];
	snprintf(taken, sizeof taken, "%s/taken", kernelFolder);
	const int counted = open(taken, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
	if (counted < 0 || write(counted, "x", 1) != 1) {
		fputs("instant_clock: cannot count a datagram taken\n", stderr);
		_exit(125);
	}
	close(counted);
	errno = saved;
	return received;
}

// Whether a descriptor polled is a stand-in of the kernel's.
static int pollsTheKernel(const struct pollfd *fds, nfds_t count)
{
	for (nfds_t i = 0; i < count; ++i)
		if (fds[i].fd >= 0 && fds[i].fd < (int)(sizeof standInOf / sizeof standInOf[0]) &&
			standInOf[fds[i].fd] != 0)
			return 1;
	return 0;
}

// A message of the kernel's, to each of this process's sockets of that
// protocol.
static void sendAsTheKernel(int protocol, unsigned short type, const void *body, size_t size)
{
	char message[512];
	const struct nlmsghdr header = {
		.nlmsg_len = (unsigned int)NLMSG_LENGTH(size), .nlmsg_type = type};
	memcpy(message, &header, sizeof header);
	memcpy(message + NLMSG_HDRLEN, body, size);
	const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	for (int fd = 0; fd < (int)(sizeof standInOf / sizeof standInOf[0]); ++fd) {
		if (standInOf[fd] != protocol)
			continue;
		const struct sockaddr_un to = standInAddress(protocol, fd);
		// A socket closed since, its descriptor taken by another file,
		// hears nothing.
		if (sender < 0 ||
			(sendto(sender, message, header.nlmsg_len, 0, (const struct sockaddr *)&to,
				 sizeof to) != (ssize_t)header.nlmsg_len &&
				errno != ECONNREFUSED && errno != ENOENT)) {
			fputs("instant_clock: cannot send as the kernel\n", stderr);
			_exit(125);
		}
	}
	close(sender);
}

// The policy at path put in place, announced as a load of seqno: 0 for
// KernelSU's in-place change.
static void loadInPlace(const char *path, unsigned int seqno)
{
	const struct selnl_msg_policyload inPlace = {seqno};
	if (rename(path, "/sys/fs/selinux/policy") != 0) {
		fputs("instant_clock: cannot change the policy\n", stderr);
		_exit(125);
	}
	sendAsTheKernel(NETLINK_SELINUX, SELNL_MSG_POLICYLOAD, &inPlace, sizeof inPlace);
}

// The clock's own switch, in the wait between passes that it is due in.
static void playSwitch(void)
{
	++kernelWaits;
	if (loadInWait != 0 && kernelWaits == loadInWait)
		loadInPlace(loadedPolicy, 0);
	if (loadInWait != 0 && kernelWaits == loadAgainInWait) {
		char again[sizeof loadedPolicy + sizeof ".again"];
		snprintf(again, sizeof again, "%s.again", loadedPolicy);
		if (access(again, F_OK) == 0)
			loadInPlace(again, 1);
	}
	if (switchInWait == 0)
		return;
	if (kernelWaits == switchInWait) {
		const struct selnl_msg_setenforce permissive = {0};
		sendAsTheKernel(
			NETLINK_SELINUX, SELNL_MSG_SETENFORCE, &permissive, sizeof permissive);
	} else if (kernelWaits == switchInWait + 1) {
		static const char avc[] =
			"audit(1766480000.123:41): avc:  granted  { setenforce } for  "
			"pid=999999999 comm=\"setenforce\" scontext=u:r:magisk:s0 "
			"tcontext=u:object_r:kernel:s0 tclass=security";
		static const char mode[] =
			"audit(1766480000.123:42): enforcing=0 old_enforcing=1 auid=4294967295 "
			"ses=4294967295 enabled=1 old-enabled=1 lsm=selinux res=1";
		sendAsTheKernel(NETLINK_AUDIT, AUDIT_AVC, avc, sizeof avc - 1);
		sendAsTheKernel(NETLINK_AUDIT, AUDIT_MAC_STATUS, mode, sizeof mode - 1);
	}
}

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
	int (*realPoll)(struct pollfd *, nfds_t, int) =
		(int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
	if (!instant || timeout <= 0)
		return realPoll(fds, count, timeout);
	if (socketsOnly(fds, count)) {
		if (pollsTheKernel(fds, count)) {
			playSwitch();
			const int ready =
				realPoll(fds, count, timeout < kernelWait ? timeout : kernelWait);
			if (ready != 0)
				return ready;
		}
		slept((unsigned int)(timeout + 999) / 1000);
		return 0;
	}
	// A command's wait, in slices short enough to notice a hang soon.
	const int slice = 10;
	for (int left = timeout; left > 0; left -= slice) {
		int ready = realPoll(fds, count, left < slice ? left : slice);
		if (ready != 0)
			return ready;
		// In whole seconds, as a sleep: the wall clock shows the hang
		// as the seconds it took.
		if (hangSign[0] != '\0' && unlink(hangSign) == 0) {
			nanosecondsPassed += (long long)((left + 999) / 1000) * 1000000000;
			return 0;
		}
	}
	return 0;
}

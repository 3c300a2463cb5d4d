// Stand-ins for poll and lstat, interposed on the C library's for the whole
// unit_tests process: the program's waits and looks at shared storage, as
// the cases steer them through the controls that fixtures.h declares.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"

std::atomic<bool> pollTimesOutAtOnce{false};
std::atomic<int> pollsTimedOutAtOnce{0};
LateRecords lateRecords = {-1, {}, 0, false};
std::atomic<int> pollTimesOutAsAChildEndsOnCue{-1};
// At -1 lstat is the C library's; 0 shows the folder as there, and a positive value is the errno
// to fail with, as ENOENT.
std::atomic<int> androidFolderFailsWith{-1};

extern "C" int poll(pollfd *watched, nfds_t count, int timeout)
{
	// Only a positive timeout is cut short: a check with 0 and an endless wait with -1 go on to
	// the real poll.
	if (pollTimesOutAsAChildEndsOnCue >= 0 && timeout > 0) {
		++pollsTimedOutAtOnce;
		// Taking the cue sets it back to -1, so one poll alone is steered by it.
		const int cue = pollTimesOutAsAChildEndsOnCue.exchange(-1);
		static_cast<void>(write(cue, "\n", 1));
		siginfo_t ended = {};
		// WNOWAIT leaves the ended child unreaped, so that a later wait can still collect its
		// status.
		static_cast<void>(waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT));
		return 0;
	}
	if (pollTimesOutAtOnce && timeout > 0) {
		++pollsTimedOutAtOnce;
		return 0;
	}
	// Sent before the real poll, which can then find them at once, but only after an earlier poll
	// found something ready.
	if (lateRecords.to >= 0 && lateRecords.found && timeout >= lateRecords.comeAfter) {
		for (const std::string &datagram : lateRecords.datagrams)
			static_cast<void>(
				send(lateRecords.to, datagram.data(), datagram.size(), 0));
		lateRecords.to = -1;
	}
	using Poll = int (*)(pollfd *, nfds_t, int);
	// RTLD_NEXT looks past this definition; calling poll by name would recurse.
	static const auto realPoll = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
	const int readyCount = realPoll(watched, count, timeout);
	lateRecords.found = lateRecords.found || readyCount > 0;
	return readyCount;
}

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

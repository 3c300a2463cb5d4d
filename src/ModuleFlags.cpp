// The module's own folder and the flags that the root manager sets in it:
// whether the owner has switched the module off or marked it for removal.
// What the supervisor does about them is Main.cpp's and the reflex's.
#include "ModuleFlags.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/inotify.h>
#include <unistd.h>

bool fileExists(const std::string &path)
{
	FILE *file = std::fopen(path.c_str(), "r");
	if (file == nullptr)
		return false;
	// Opened for reading only: closing it cannot lose anything.
	static_cast<void>(std::fclose(file));
	return true;
}

// Whether the owner has switched the module off or marked it for removal in
// the root manager, whose flags no manager acts on before the next boot: the
// owner's say holds until the flag goes again.
bool isSwitchedOff()
{
	return fileExists(std::string(moduleFolder) + "disable") ||
		fileExists(std::string(moduleFolder) + "remove");
}

// What a flag's coming or going is, in the folder: made, taken away, moved
// in or out, its mode changed; and the folder itself taken away or moved.
constexpr std::uint32_t flagChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
	IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Looking the flags up at every switch of a storm took two opens a switch
// of the reflex's thread; the watch tells when they may have changed. No
// command inherits it.
int watchModuleFlags()
{
	const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (watch >= 0 && inotify_add_watch(watch, moduleFolder, flagChanges) < 0) {
		close(watch);
		return -1;
	}
	return watch;
}

// A folder moved away is watched no more where it went, and the path is
// watched again: a folder there now, or the one that came back. Events lost
// (a full queue) lose nothing: the flags are looked up after any.
int takeFlagsWatch(int watch)
{
	// Many events a read; what does not fit, the next read takes.
	constexpr std::size_t eventsBytes = 4096;
	alignas(inotify_event) char events[eventsBytes];
	bool lost = false;
	for (;;) {
		const ssize_t length = read(watch, events, sizeof events);
		if (length <= 0)
			break;
		for (ssize_t offset = 0;
			offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
			inotify_event event = {};
			std::memcpy(&event, events + offset, sizeof event);
			if ((event.mask & IN_MOVE_SELF) != 0)
				static_cast<void>(inotify_rm_watch(watch, event.wd));
			lost = lost || (event.mask & (IN_MOVE_SELF | IN_IGNORED)) != 0;
			offset += static_cast<ssize_t>(sizeof event + event.len);
		}
	}
	if (lost && inotify_add_watch(watch, moduleFolder, flagChanges) < 0) {
		close(watch);
		return -1;
	}
	return watch;
}

// What /proc tells of one process, as it is at the moment it is read:
// within a bound, "" (or 0) for what cannot be read.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <sys/types.h>

// What is read of a file of /proc, in bytes.
constexpr std::size_t procFileBytes = 4096;

// At most that many bytes of the file, a piece at a time: a bound of
// megabytes costs only what the file holds, which the heap would keep. ""
// where it cannot be read. A FIFO is not waited for: nothing that a module
// leaves in its directory may hold up the pass.
std::string readBounded(const std::string &path, std::size_t longest);

// Where the link points, at most longest bytes of it; "" where it is none.
// A descriptor's link to a pipe or a socket is shorter than linkBytes.
constexpr std::size_t linkBytes = 64;
std::string linkOf(const std::string &path, std::size_t longest = linkBytes);

// What the descriptor is, where it ties the processes that hold it: a pipe
// or a socket, which only the processes that were handed it hold
// ("pipe:[INODE]", "socket:[INODE]"), and, where terminals count, a pty's
// slave ("tty:DEVPTS:DEVICE"). "" for anything else: a file or a device
// (/dev/null, /dev/zero) that any process may open for itself; the manager
// gives every script it starts /dev/zero and /dev/null.
std::string tieOf(const std::string &descriptor, bool terminals);

// The descriptor of the process, where it is a pty's master, as the tie of
// its slave: the one whose number its fdinfo gives (tty-index), on the
// devpts that it was opened from, that devpts's own ptmx or else the pts
// folder beside it (/dev/ptmx, /dev/pts) as the process sees it. "" for any
// other descriptor.
std::string masterTieOf(pid_t pid, int descriptor);

// A number of the process's stat, by its place after the name: its
// parent's pid, when it started (in clock ticks since boot); 0 where it
// cannot be read.
enum class StatPlace { parent = 2, start = 20 };
unsigned long long statNumber(pid_t pid, StatPlace place);

// When the process started, as statNumber gives it.
unsigned long long startOf(pid_t pid);

// When a process that started so many clock ticks after boot (as startOf
// gives it) started by the wall clock, in milliseconds since the epoch: the
// ticks added to when the system booted by the wall clock as it reads now
// (CLOCK_REALTIME less CLOCK_BOOTTIME, from which the kernel counts a
// process's start, suspends too). Never later than the start itself but for
// what the wall clock was set or slewed by since: its ticks and the clocks'
// reads are rounded down.
long long startedAtMillis(unsigned long long started);

// The process's SELinux context ("" where the kernel has none to tell).
std::string contextOf(pid_t pid);

// A file by its device and inode: the same file whatever path it was
// reached by. {0, 0} where it cannot be looked at.
using FileId = std::pair<dev_t, ino_t>;
FileId fileOf(const std::string &path);

// Whether a thread of the process bears the name, as the kernel's record
// gives the writing thread's: its comm as it is (status escapes a name's
// backslashes and odd bytes), and a thread may have renamed itself.
bool hasThreadNamed(pid_t pid, const std::string &name);

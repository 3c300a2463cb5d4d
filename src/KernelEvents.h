// What the kernel tells of SELinux: its announcements of each new mode, and
// its audit records of who made it; and the reflex that undoes a switch to
// permissive as soon as the kernel tells of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "PermissiveDomains.h"

// The reflex on a thread of its own, which does nothing else: the main
// thread's other work (reading a writer's /proc and chain, the search for
// Magisk's su caller within its second, a command's wait, the log) would
// otherwise leave the kernel unheard meanwhile, SELinux permissive all that
// while. Its writes of enforcing are made by threads of their own, as the
// kernel holds each writer for a while after the switch is made (see
// writeEnforcing). The main thread answers the kernel's word with the same
// reflex, under the same lock, so that a pass that a switch brings finds it
// answered and counted, whichever thread came first.
struct ReflexThread {
	int announcements = -1; // its own socket of the kernel's announcements
	int stop = -1;          // an eventfd: a word on it ends the thread
	// Held while the mode is read and a switch counted, never for a write.
	// The C library's: std::mutex would bring the C++ library's system_error
	// and its strings, 4 kB of the phone's file, for a lock that cannot fail.
	pthread_mutex_t answering = PTHREAD_MUTEX_INITIALIZER;
	int enforce = -1; // the mode's file, or -1
	// The switches undone that no pass has logged yet.
	std::atomic<unsigned> undone{0};
	// The switches to permissive that the kernel announced, which the next
	// pass weighs against those that their records told.
	std::atomic<unsigned> announced{0};
	// The writers: threads that each make a write of enforcing when asked
	// by a post of toWrite, one a write, as many as a storm has needed at
	// once; the writes asked for and not yet made. A semaphore wakes one
	// writer a post, where an eventfd woke each of them for every write.
	sem_t toWrite = {};
	std::atomic<int> writers{0};
	std::atomic<int> writing{0};
	std::atomic<bool> ending{false};
	// A write was refused or the mode could not be read: said once, and
	// the passes alone switch SELinux back from then on.
	std::atomic<bool> failed{false};
	pthread_t thread = {};
	bool running = false;
};

// The writer last read, as its AVC record and /proc gave it, and the origin
// that its reading told: the same writer switching again is counted, not
// read afresh. Its start tells it from a process that took its pid since;
// so does its folder in /proc, held open while it runs (or -1), which stays
// its own whoever takes the pid after it.
struct WriterRead {
	pid_t pid = 0;
	unsigned long long start = 0;
	std::string program;
	std::string context;
	std::string origin;
	int process = -1;
};

// The switches told on the console since the last pass: the writer told
// last, switching again, is counted, and told as a count at the pass or
// before the next origin, with the switches that the kernel announced
// beyond those that their records told, as could not be read.
struct SwitchesTold {
	WriterRead last;
	// The AVC record of the switch to come named last.
	bool byLast = false;
	// The console's last origin is last's: the next switch of it is counted.
	bool lastTold = false;
	unsigned again = 0;
	unsigned told = 0;
};

// What the supervisor holds of the kernel, and what the kernel told that a
// pass is still to act on.
struct Kernel {
	// The supervisor's own pid, whose records name no one.
	pid_t self = getpid();
	int selinuxEvents = -1; // its announcements, or -1
	int auditRecords = -1;  // its audit records, or -1
	int enforce = -1;       // the mode's file, open for the reflex, or -1
	// Who the kernel's last record of a setenforce named, until its switch's.
	std::string writer;
	SwitchesTold switches;
	// A switch told of while a command ran: the next pass comes at once.
	bool switched = false;
	// A switch undone by the reflex, which the next pass logs.
	bool undone = false;
	// The reflex's thread, where it runs: then it holds the mode's file,
	// and enforce is -1.
	ReflexThread atOnce;
	// A switch announced whose records are still to come: they are read
	// while the pass reads the mode.
	bool recordsDue = false;
	// The domains made permissive, as told.
	PermissiveWatch permissive;
	// Policy loads announced and not read yet: since when, the last one
	// when; who the records of their writes named, the last of them; whether
	// KernelSU changed the policy in place among them.
	bool loadsDue = false;
	std::chrono::steady_clock::time_point loadsSince, lastLoad;
	std::string loader;
	bool changedInPlace = false;
};

// The main thread's announcements hear policy loads too, the reflex's
// thread's only switches to permissive.
int openSelinuxEvents(bool withLoads);
int openAuditRecords();
int openWhoSwitched();
int openEnforce();
bool reflex(int &enforce);
bool startReflexThread(Kernel &kernel, int announcements);
void endReflexThread(Kernel &kernel);
bool takeUndone(Kernel &kernel);
// What one datagram of the kernel's announcements says: how many switches
// to permissive; that a policy was loaded; that KernelSU changed it in place
// (a load of seqno 0).
struct Announced {
	unsigned switches = 0;
	bool loaded = false;
	bool inPlace = false;
};
Announced announced(const char *datagram, std::size_t length);
bool announcesPermissive(const char *datagram, std::size_t length);
bool heard(pollfd &records, pollfd &announcements, Kernel &kernel);
void awaitNextPass(Kernel &kernel, std::chrono::seconds longest);
void awaitRecordsOfTheSwitch(Kernel &kernel);
void tellSwitchesAgain(Kernel &kernel);

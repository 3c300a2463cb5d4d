// What the kernel tells of SELinux: its announcements of each new mode, and
// its audit records of who made it; and the reflex that undoes a switch to
// permissive as soon as the kernel tells of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include <poll.h>
#include <pthread.h>

#include "PermissiveDomains.h"

// The reflex on a thread of its own, which does nothing else: the main
// thread's other work (reading a writer's /proc and chain, the search for
// Magisk's su caller within its second, a command's wait, the log) would
// otherwise leave the kernel unheard meanwhile, SELinux permissive all that
// while. The main thread answers the kernel's word with the same reflex,
// under the same lock, so that a pass that a switch brings finds it
// answered and counted, whichever thread came first.
struct ReflexThread {
	int announcements = -1; // its own socket of the kernel's announcements
	int stop = -1;          // an eventfd: a word on it ends the thread
	std::mutex answering;   // held for the reflex and its count alone
	int enforce = -1;       // the mode's file, or -1 once it cannot serve
	// The switches undone that no pass has logged yet.
	std::atomic<unsigned> undone{0};
	pthread_t thread = {};
	bool running = false;
};

// What the supervisor holds of the kernel, and what the kernel told that a
// pass is still to act on.
struct Kernel {
	int selinuxEvents = -1; // its announcements, or -1
	int auditRecords = -1;  // its audit records, or -1
	int enforce = -1;       // the mode's file, open for the reflex, or -1
	// Who the kernel's last record of a setenforce named, until its switch's.
	std::string writer;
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

int openSelinuxEvents();
int openAuditRecords();
int openWhoSwitched();
int openEnforce();
bool reflex(int &enforce);
bool startReflexThread(Kernel &kernel, int announcements);
void endReflexThread(Kernel &kernel);
bool takeUndone(Kernel &kernel);
// What one datagram of the kernel's announcements says: that SELinux went
// permissive; that a policy was loaded; that KernelSU changed it in place
// (a load of seqno 0).
struct Announced {
	bool permissive = false;
	bool loaded = false;
	bool inPlace = false;
};
Announced announced(const char *datagram, std::size_t length);
bool announcesPermissive(const char *datagram, std::size_t length);
bool heard(pollfd &records, pollfd &announcements, Kernel &kernel);
void awaitNextPass(Kernel &kernel, std::chrono::seconds longest);
void awaitRecordsOfTheSwitch(Kernel &kernel);

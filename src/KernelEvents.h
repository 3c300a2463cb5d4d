// What the kernel tells of SELinux: its announcements of each new mode, and
// its audit records of who made it; and the reflex that undoes a switch to
// permissive as soon as the kernel tells of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <poll.h>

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
	// A switch announced whose records are still to come: they are read
	// while the pass reads the mode.
	bool recordsDue = false;
};

int openSelinuxEvents();
int openAuditRecords();
int openWhoSwitched();
int openEnforce();
bool reflex(int &enforce);
bool announcesPermissive(const char *datagram, std::size_t length);
bool heard(pollfd &records, pollfd &announcements, Kernel &kernel);
void awaitNextPass(Kernel &kernel, std::chrono::seconds longest);
void awaitRecordsOfTheSwitch(Kernel &kernel);

// What the kernel tells of SELinux: its announcements of each new mode, and
// its audit records of who made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

int openSelinuxEvents();
int openAuditRecords();
int openWhoSwitched();
bool announcesPermissive(const char *datagram, std::size_t length);
bool awaitNextPass(
	int selinuxEvents, int &auditRecords, std::string &writer, std::chrono::seconds longest);
void awaitRecordsOfTheSwitch(int &auditRecords, std::string &writer);

// Who switched SELinux: the kernel's audit records of a switch, and what
// /proc tells of the process that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

std::vector<std::pair<std::uint16_t, std::string>> auditRecordsOf(
	const char *datagram, std::size_t length);
std::string auditField(const std::string &record, const std::string &name);
std::string auditText(const std::string &record, const std::string &name);
std::string visibleText(const std::string &text, std::size_t longest);
std::string lineValue(const std::string &text, const std::string &key);
std::string readBounded(const std::string &path, std::size_t longest);
std::string whoSwitched(pid_t writer, const std::string &program, const std::string &context);

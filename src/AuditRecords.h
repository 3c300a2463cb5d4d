// The kernel's audit records as its audit socket gives them: each record of
// a datagram, and the fields of a record's text. Nothing here is trusted:
// every length is checked against the datagram's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Each record of a datagram of the audit socket: its type, and its text up
// to a NUL. What does not fit the datagram ends the walk.
std::vector<std::pair<std::uint16_t, std::string>> auditRecordsOf(
	const char *datagram, std::size_t length);

// The value of name= in a record, as the kernel wrote it: up to the next
// space, or a quoted text without its quotes; "" where it is missing.
std::string auditField(const std::string &record, const std::string &name);

// When the kernel made the record, as its text begins
// "audit(SECONDS.MILLIS:SERIAL): ": in milliseconds since the epoch by the
// kernel's wall clock; -1 where it does not begin so.
long long auditTime(const std::string &record);

// A text that the kernel quotes, or writes in hex where it holds a space, a
// quote or a byte outside ASCII's printable ones.
std::string auditText(const std::string &record, const std::string &name);

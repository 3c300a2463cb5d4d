// The audit records' parsing: a datagram of the kernel's audit socket into
// its records, and a record into its fields. Which records tell of a switch,
// and what is done about it, is KernelEvents.cpp's.
#include "AuditRecords.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <linux/netlink.h>

#include "Text.h"

// Splits a netlink datagram into typed texts and picks single values out of such a text. The
// functions share no state: a caller walks the datagram with auditRecordsOf, then asks each text
// for its fields. auditText builds on auditField and adds the hex decoding, while auditTime reads
// only the record's opening. Malformed input yields fewer records, an empty string or -1.
std::vector<std::pair<std::uint16_t, std::string>> auditRecordsOf(
	const char *datagram, std::size_t length)
{
	std::vector<std::pair<std::uint16_t, std::string>> records;
	std::size_t offset = 0;
	// offset stays below length after each step, so this unsigned subtraction cannot wrap.
	while (length - offset >= sizeof(nlmsghdr)) {
		nlmsghdr header = {};
		std::memcpy(&header, datagram + offset, sizeof header);
		// A length shorter than the header would make the text's size below wrap to a huge number.
		if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset)
			break;
		const char *text = datagram + offset + NLMSG_HDRLEN;
		const std::size_t size = header.nlmsg_len - NLMSG_HDRLEN;
		const void *nul = std::memchr(text, '\0', size);
		records.emplace_back(header.nlmsg_type,
			std::string(text,
				nul == nullptr ? size
					       : static_cast<std::size_t>(
							 static_cast<const char *>(nul) - text)));
		// The kernel pads each message to 4 bytes, but for the last.
		const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
		// An unpadded last message of 37 bytes aligns to 40, past the end, so the walk stops here.
		if (next >= length - offset)
			break;
		offset += next;
	}
	return records;
}

std::string auditField(const std::string &record, const std::string &name)
{
	for (std::size_t found = record.find(name + "="); found != std::string::npos;
		found = record.find(name + "=", found + 1)) {
		// Only a whole name counts: a search for enforcing= must pass over the match inside
		// old_enforcing=.
		if (found != 0 && record[found - 1] != ' ')
			continue;
		const std::size_t start = found + name.size() + 1;
		if (start < record.size() && record[start] == '"') {
			const std::size_t end = record.find('"', start + 1);
			return record.substr(
				start + 1, end == std::string::npos ? end : end - start - 1);
		}
		return record.substr(start, record.find(' ', start) - start);
	}
	return "";
}

long long auditTime(const std::string &record)
{
	const std::string opening = "audit(";
	const std::size_t point = record.find('.');
	const std::size_t colon = record.find(':');
	constexpr std::size_t millisDigits = 3;
	// Seconds of a wall clock far beyond any phone's, and none that
	// overflows once in milliseconds.
	constexpr std::size_t mostSecondsDigits = 12;
	const auto digits = [&record](std::size_t from, std::size_t end) {
		return end > from && end - from <= mostSecondsDigits &&
			std::all_of(record.begin() + static_cast<std::ptrdiff_t>(from),
				record.begin() + static_cast<std::ptrdiff_t>(end),
				[](unsigned char digit) { return std::isdigit(digit) != 0; });
	};
	// For "audit(1700000000.123:45): " the point is at 16 and the colon at 20, giving
	// 1700000000123.
	if (record.rfind(opening, 0) != 0 || point == std::string::npos ||
		colon != point + 1 + millisDigits || !digits(opening.size(), point) ||
		!digits(point + 1, colon))
		return -1;
	constexpr long long millisPerSecond = 1000;
	return static_cast<long long>(
		       number(record.substr(opening.size(), point - opening.size()))) *
		millisPerSecond +
		number(record.substr(point + 1, millisDigits));
}

std::string auditText(const std::string &record, const std::string &name)
{
	std::string value = auditField(record, name);
	// auditField drops the quotes, so they are looked for again: a quoted "cafe" is plain text,
	// not hex.
	const bool quoted = record.find(" " + name + "=\"") != std::string::npos;
	if (quoted || value.size() % 2 != 0 ||
		!std::all_of(value.begin(), value.end(),
			[](unsigned char digit) { return std::isxdigit(digit) != 0; }))
		return value;
	constexpr int hex = 16;
	std::string text;
	// Two digits make one byte: 612062 becomes "a b". The checks above leave stoi only valid
	// pairs.
	for (std::size_t digits = 0; digits < value.size(); digits += 2)
		text += static_cast<char>(std::stoi(value.substr(digits, 2), nullptr, hex));
	return text;
}

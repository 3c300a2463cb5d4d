// AuditRecords.cpp: a datagram of the audit socket into its records, and a
// record into its fields, as the kernel writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <linux/audit.h>
#include <linux/netlink.h>

#include "../../src/AuditRecords.h"

#include "fixtures.h"

namespace {

TEST(AuditRecordsOf, ReadsEveryRecordWithinTheDatagram)
{
	const std::string avc = grant(148, "\"setenforce\"");
	const std::string mode = modeRecord(0, 1);
	const auto records = [](const std::string &datagram) {
		const std::unique_ptr<char[]> copy(new char[datagram.size() + 1]);
		std::memcpy(copy.get(), datagram.data(), datagram.size());
		return auditRecordsOf(copy.get(), datagram.size());
	};
	using Records = std::vector<std::pair<std::uint16_t, std::string>>;
	// Lengths that are no multiple of 4: the next record after the padding.
	ASSERT_NE(avc.size() % 4, 0U);
	EXPECT_EQ(
		records(auditMessage(AUDIT_AVC, avc, false) + auditMessage(AUDIT_MAC_STATUS, mode)),
		(Records{{AUDIT_AVC, avc}, {AUDIT_MAC_STATUS, mode}}));
	EXPECT_EQ(
		records(auditMessage(AUDIT_MAC_STATUS, mode)), (Records{{AUDIT_MAC_STATUS, mode}}));
	// The text ends at a NUL.
	EXPECT_EQ(records(auditMessage(AUDIT_AVC, "abc" + std::string(1, '\0') + "def")),
		(Records{{AUDIT_AVC, "abc"}}));
	EXPECT_EQ(records(""), Records{});
	EXPECT_EQ(records(auditMessage(AUDIT_AVC, avc).substr(0, NLMSG_HDRLEN - 1)), Records{});
	// A length beyond the datagram, or shorter than a header, ends the walk.
	std::string beyond = auditMessage(AUDIT_AVC, avc);
	beyond.resize(beyond.size() - 1);
	EXPECT_EQ(records(auditMessage(AUDIT_MAC_STATUS, mode, false) + beyond),
		(Records{{AUDIT_MAC_STATUS, mode}}));
	std::string shorter = auditMessage(AUDIT_AVC, avc);
	const std::uint32_t tooShort = NLMSG_HDRLEN - 1;
	std::memcpy(shorter.data(), &tooShort, sizeof tooShort);
	EXPECT_EQ(records(shorter + auditMessage(AUDIT_MAC_STATUS, mode)), Records{});
}

TEST(AuditField, TakesAFieldAsTheKernelWritesIt)
{
	struct {
		const char *record, *name, *value;
	} const cases[] = {
		{"avc:  granted  { setenforce } for  pid=148 comm=\"setenforce\"", "pid", "148"},
		{"avc:  granted  { setenforce } for  pid=148 comm=\"setenforce\"", "comm",
			"setenforce"},
		{"enforcing=0 old_enforcing=1 auid=4294967295", "enforcing", "0"},
		{"old_enforcing=1 enforcing=0", "enforcing", "0"},
		{"enforcing=0 old_enforcing=1", "old_enforcing", "1"},
		{"pid=148 comm=\"setenforce\"", "scontext", ""},
		{"xpid=7 pid=8", "pid", "8"},
		{"comm=\"unended", "comm", "unended"},
		{"pid=", "pid", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(auditField(c.record, c.name), c.value) << c.record << " " << c.name;
}

TEST(AuditTime, IsTheRecordsOwnStampInMilliseconds)
{
	struct {
		const char *record;
		long long made;
	} const cases[] = {
		{"audit(1766480000.123:41): avc:  granted  { setenforce }", 1766480000123},
		{"audit(1766480000.007:41): enforcing=0", 1766480000007},
		{"audit(5.000:1): x", 5000},
		// None where the record does not begin with its stamp.
		{"avc: audit(1766480000.123:41): x", -1},
		{"audit(1766480000:41): x", -1},
		{"audit(1766480000.12:41): x", -1},
		{"audit(.123:41): x", -1},
		{"audit(17664x0000.123:41): x", -1},
		{"audit(1766480000.1a3:41): x", -1},
		{"audit(99999999999999999999.123:41): x", -1},
		{"audit(1766480000.123", -1},
		{"", -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(auditTime(c.record), c.made) << c.record;
}

TEST(AuditText, IsQuotedOrInHex)
{
	EXPECT_EQ(auditText("pid=1 comm=\"setenforce\" x=1", "comm"), "setenforce");
	// A name with a space, a quote or a byte beyond ASCII comes in hex.
	EXPECT_EQ(auditText("pid=1 comm=6D7920736372697074 x=1", "comm"), "my script");
	EXPECT_EQ(auditText("pid=1 comm=E6A8A1E59D97", "comm"), "模块");
	// Quoted, hex digits are only text.
	EXPECT_EQ(auditText("pid=1 comm=\"cafe\"", "comm"), "cafe");
	EXPECT_EQ(auditText("pid=1 comm=ABC", "comm"), "ABC");
	EXPECT_EQ(auditText("pid=1 comm=zz", "comm"), "zz");
}

} // namespace

// Policy.cpp: a policy's permissive types, by name, on policies that
// checkpolicy compiled from policy.conf (make-policies) at each version, MLS
// and not, and on such policies damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "../../src/Policy.h"

namespace {

const std::vector<std::string> someNames = {"magisk", "untrusted_app"};

// The compiled policy of that name, or "" where checkpolicy was missing.
std::string policy(const std::string &name)
{
	std::ifstream file(std::string(POLICIES) + "/" + name, std::ios::binary);
	return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

#define POLICY_OR_SKIP(bytes, name)                                                                \
	const std::string bytes = policy(name);                                                    \
	if (bytes.empty())                                                                         \
	GTEST_SKIP() << "checkpolicy was not installed when the cases were built"

// What the reader finds in the bytes, read from a file of memory as from
// /sys/fs/selinux/policy; read, how far it read.
PermissiveTypes readOf(const std::string &bytes, off_t *read = nullptr)
{
	const int file = memfd_create("policy", MFD_CLOEXEC);
	EXPECT_GE(file, 0);
	EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	EXPECT_EQ(lseek(file, 0, SEEK_SET), 0);
	PermissiveTypes found = permissiveTypesOf(file);
	if (read != nullptr)
		*read = lseek(file, 0, SEEK_CUR);
	close(file);
	return found;
}

std::uint32_t wordAt(const std::string &bytes, std::size_t at)
{
	std::uint32_t value = 0;
	for (std::size_t byte = 4; byte-- > 0;)
		value = value << 8U | static_cast<unsigned char>(bytes.at(at + byte));
	return value;
}

void setWord(std::string &bytes, std::size_t at, std::uint32_t value)
{
	for (std::size_t byte = 0; byte < 4; ++byte)
		bytes.at(at + byte) = static_cast<char>(value >> (8 * byte) & 0xffU);
}

// Where the permissive map begins: after the header's 8 words (the name
// "SE Linux" two of them) and the policy capabilities' bitmap.
std::size_t permissiveMapAt(const std::string &bytes)
{
	constexpr std::size_t header = 4 * 8;
	return header + 12 + 12 * std::size_t{wordAt(bytes, header + 8)};
}

std::size_t permissiveMapEnd(const std::string &bytes)
{
	const std::size_t at = permissiveMapAt(bytes);
	return at + 12 + 12 * std::size_t{wordAt(bytes, at + 8)};
}

// Where the last entry named so begins (its length, then its value): the
// types come after commons, classes and roles.
std::size_t entryOf(const std::string &bytes, const std::string &name)
{
	const std::size_t named = bytes.rfind(name);
	EXPECT_NE(named, std::string::npos) << name;
	EXPECT_EQ(wordAt(bytes, named - 16), name.size()) << name;
	return named - 16;
}

// Where the types' table begins: its two counts before its first entry.
std::size_t typesAt(const std::string &bytes)
{
	std::size_t types = bytes.size();
	for (const std::string type : {"kernel", "magisk", "untrusted_app", "untrusted_app_27",
		     "app_data_file", "domain", "file_type"})
		types = std::min(types, entryOf(bytes, type) - 8);
	return types;
}

TEST(PermissiveTypes, AreNamedAtEachVersionMlsAndNot)
{
	POLICY_OR_SKIP(probe, "mls-33");
	for (int version = 24; version <= 33; ++version)
		for (const std::string shape : {"mls-", "plain-"}) {
			const std::string name = shape + std::to_string(version);
			const PermissiveTypes found = readOf(policy(name));
			EXPECT_EQ(found.reason, "") << name;
			EXPECT_FALSE(found.every) << name;
			// The alias untrusted_app_27 shares untrusted_app's value, and
			// the attributes are no domains: neither is named.
			EXPECT_EQ(found.names, someNames) << name;
		}
}

TEST(PermissiveTypes, AreNamedAtTheVersionsBeyondCheckpolicys)
{
	POLICY_OR_SKIP(newest, "mls-33");
	// 34 differs only after the types; 35 has one more bitmap (the types
	// never audited) after the permissive map.
	std::string version34 = newest;
	setWord(version34, 16, 34);
	std::string version35 = newest;
	setWord(version35, 16, 35);
	version35.insert(permissiveMapEnd(newest), std::string("\x40\0\0\0\0\0\0\0\0\0\0\0", 12));
	for (const std::string &bytes : {version34, version35}) {
		const PermissiveTypes found = readOf(bytes);
		EXPECT_EQ(found.reason, "") << wordAt(bytes, 16);
		EXPECT_EQ(found.names, someNames) << wordAt(bytes, 16);
	}
}

TEST(PermissiveTypes, EveryTypePermissiveIsToldAsSuch)
{
	POLICY_OR_SKIP(probe, "every-33");
	struct {
		const char *name;
		bool every;
	} const cases[] = {
		{"every-24", true},
		{"every-33", true},
		{"none-24", false},
		{"none-33", false},
	};
	for (const auto &c : cases) {
		const PermissiveTypes found = readOf(policy(c.name));
		EXPECT_EQ(found.reason, "") << c.name;
		EXPECT_EQ(found.every, c.every) << c.name;
		EXPECT_TRUE(found.names.empty()) << c.name;
	}
}

TEST(PermissiveTypes, APolicyWithoutTypesIsNoneOfThemPermissive)
{
	// Not "permissive *": no domain at all is no domain permissive.
	POLICY_OR_SKIP(whole, "every-33");
	std::string typeless = whole;
	setWord(typeless, typesAt(typeless) + 4, 0);
	const PermissiveTypes found = readOf(typeless);
	EXPECT_EQ(found.reason, "");
	EXPECT_FALSE(found.every);
	EXPECT_TRUE(found.names.empty());
}

TEST(PermissiveTypes, LeaveOutAttributesThatThePermissiveMapMarks)
{
	// As magiskpolicy's "permissive *" marks them, which checkpolicy
	// refuses to.
	POLICY_OR_SKIP(some, "plain-33");
	std::string marked = some;
	const std::size_t map = permissiveMapAt(marked) + 12 + 4;
	for (const std::string attribute : {"domain", "file_type"}) {
		const std::uint32_t value = wordAt(marked, entryOf(marked, attribute) + 4);
		ASSERT_LT(value, 32U);
		setWord(marked, map, wordAt(marked, map) | 1U << value);
	}
	EXPECT_EQ(readOf(marked).names, someNames);
	EXPECT_FALSE(readOf(marked).every);
}

TEST(PermissiveTypes, AreNamedUpToTheLongestName)
{
	POLICY_OR_SKIP(whole, "plain-33");
	const std::size_t kept = entryOf(whole, "untrusted_app");
	const std::string longest(longestTypeName, 'a');
	std::string named = whole;
	named.replace(kept + 16, std::strlen("untrusted_app"), longest);
	setWord(named, kept, longestTypeName);
	const PermissiveTypes found = readOf(named);
	EXPECT_EQ(found.reason, "");
	EXPECT_EQ(found.names, (std::vector<std::string>{longest, "magisk"}));
}

TEST(PermissiveTypes, AreReadOnlyAsFarAsTheTypesOfABigPolicy)
{
	POLICY_OR_SKIP(some, "mls-33");
	// A phone's policy is 1.5 to over 10 MB, its rules after its types.
	const std::string big = some + std::string(std::size_t{12} << 20, '\x5a');
	off_t read = 0;
	const PermissiveTypes found = readOf(big, &read);
	EXPECT_EQ(found.names, someNames);
	EXPECT_LT(read, 65536);
}

TEST(PermissiveTypes, AreReadFromAPipeInPieces)
{
	POLICY_OR_SKIP(some, "plain-30");
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	// Written a few bytes at a time: each read may give less than asked.
	std::thread writer([&] {
		for (std::size_t at = 0; at < some.size(); at += 7)
			if (write(ends[1], some.data() + at,
				    std::min<std::size_t>(7, some.size() - at)) < 0)
				break;
		close(ends[1]);
	});
	const PermissiveTypes found = permissiveTypesOf(ends[0]);
	writer.join();
	close(ends[0]);
	EXPECT_EQ(found.reason, "");
	EXPECT_EQ(found.names, someNames);
}

TEST(PermissiveTypes, OfATruncatedPolicyAreNoneWithTheReason)
{
	POLICY_OR_SKIP(whole, "mls-33");
	const std::size_t typesAt = entryOf(whole, "app_data_file");
	for (std::size_t length = 0; length < whole.size(); ++length) {
		const PermissiveTypes found = readOf(whole.substr(0, length));
		// Past the types, the rest is not read.
		if (found.reason.empty() && length > typesAt) {
			EXPECT_EQ(found.names, someNames) << length;
			continue;
		}
		EXPECT_EQ(found.reason, "it is truncated") << length;
		EXPECT_TRUE(found.names.empty()) << length;
		EXPECT_FALSE(found.every) << length;
	}
}

TEST(PermissiveTypes, OfADamagedPolicyAreNoneWithTheReason)
{
	POLICY_OR_SKIP(whole, "mls-33");
	const std::size_t map = permissiveMapAt(whole);
	const std::size_t kept = entryOf(whole, "untrusted_app");
	const std::size_t passed = entryOf(whole, "app_data_file");
	const std::size_t types = typesAt(whole);
	struct {
		const char *what;
		std::size_t at;
		std::uint32_t value;
		const char *reason;
	} const cases[] = {
		{"magic", 0, 0xf97cff8d, "it is no SELinux policy"},
		{"the kind's length", 4, 9, "it is no SELinux policy"},
		{"the kind", 8, 0x4c204558, "it is no SELinux policy of the kernel's"},
		{"version 23", 16, 23, "its version 23 is unknown (known: 24 to 35)"},
		{"version 36", 16, 36, "its version 36 is unknown (known: 24 to 35)"},
		{"version 2^32-1", 16, 0xffffffff,
			"its version 4294967295 is unknown (known: 24 to 35)"},
		{"three symbol tables", 24, 3, "it is damaged: 3 symbol tables"},
		{"a bitmap's unit", map, 32, "it is damaged: a bitmap's header"},
		{"a bitmap's highest bit", map + 4, 65, "it is damaged: a bitmap's header"},
		{"a bitmap without nodes", map + 8, 0, "it is damaged: a bitmap's header"},
		{"a bitmap's node past its highest bit", map + 12, 64,
			"it is damaged: a bitmap's node"},
		{"a bitmap's node off its unit", map + 12, 1, "it is damaged: a bitmap's node"},
		{"a bitmap's nodes past the end", map + 8, 0xffffffff,
			"it is damaged: a bitmap's node"},
		{"a kept name past the end", kept, 0xffffffff,
			"it is damaged: a type's name of 4294967295 bytes"},
		{"a kept name too long", kept, 1025, "it is damaged: a type's name of 1025 bytes"},
		{"a name past the end", passed, 1 << 20, "it is truncated"},
		{"a name past any policy", passed, 0x7fffffff,
			"it is larger than 64 MB before its types end"},
		{"types past the end", types + 4, 0xffffffff, ""},
	};
	for (const auto &c : cases) {
		std::string damaged = whole;
		setWord(damaged, c.at, c.value);
		const PermissiveTypes found = readOf(damaged);
		if (*c.reason != '\0')
			EXPECT_EQ(found.reason, c.reason) << c.what;
		else
			EXPECT_NE(found.reason, "") << c.what;
		EXPECT_TRUE(found.names.empty()) << c.what;
		EXPECT_FALSE(found.every) << c.what;
	}
}

TEST(PermissiveTypes, BeyondTheTypesThatAPolicyMayHaveAreNone)
{
	POLICY_OR_SKIP(whole, "plain-33");
	std::string damaged = whole;
	const std::size_t map = permissiveMapAt(damaged);
	setWord(damaged, map + 4, 0xffffffc0);
	setWord(damaged, map + 12, mostTypes);
	const PermissiveTypes found = readOf(damaged);
	EXPECT_EQ(found.reason, "it has more than 65536 types");
	EXPECT_TRUE(found.names.empty());
}

TEST(PermissiveTypesAt, NamesThePathThatCannotBeOpened)
{
	const PermissiveTypes found = permissiveTypesAt("/nonexistent/policy");
	EXPECT_EQ(found.reason, "/nonexistent/policy cannot be opened: No such file or directory");
	EXPECT_TRUE(found.names.empty());
}

} // namespace

// The live SELinux policy's permissive types, by name. The kernel's binary
// policy holds, in order: its header, the policy capabilities, the
// permissive map (bit N for the type whose value is N), then the symbol
// tables, commons, classes, roles, then the types, each with its value and
// whether it is a primary name or an attribute. Nothing after the types is
// needed, and the bulk of a policy (its rules) comes after them. Every
// number in it is a little-endian u32 that may be damaged: no count or
// length is trusted, nothing is set aside by one, and a read ends at the
// file's end.
#include "Policy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t policyMagic = 0xf97cff8c;
constexpr const char *policyKind = "SE Linux";
constexpr std::uint32_t oldestVersion = 24;
constexpr std::uint32_t newestVersion = 35;
// From these versions on: classes' three default fields, then a fourth;
// names in constraints with a type set; a map of types never audited.
constexpr std::uint32_t objectDefaultsFrom = 27;
constexpr std::uint32_t typeDefaultFrom = 28;
constexpr std::uint32_t constraintNamesFrom = 29;
constexpr std::uint32_t neverAuditFrom = 35;
// Commons, classes, roles, types: the tables read.
constexpr std::uint32_t tablesRead = 4;
constexpr std::uint32_t primaryType = 0x1;
constexpr std::uint32_t attributeType = 0x2;
constexpr std::uint32_t bitsPerNode = 64;
// A constraint's expression: its kinds, and the flag of a target's type.
constexpr std::uint32_t expressionNot = 1;
constexpr std::uint32_t expressionNames = 5;
constexpr std::uint32_t expressionTarget = 8;
// What a policy may hold before its types end: a phone's whole policy is
// 1.5 to over 10 MB, its part up to the types a few hundred kB.
constexpr std::uint64_t mostMegabytesRead = 64;
constexpr std::uint64_t mostBytesRead = mostMegabytesRead << 20U;
constexpr std::size_t pieceBytes = 1024;
constexpr std::uint64_t wordBytes = 4;
// An ebitmap's node: its first bit's number, then 64 bits.
constexpr std::uint64_t nodeBytes = wordBytes + 8;
constexpr unsigned bitsPerByte = 8;

// The policy as it is read, a piece at a time; fault, the first thing
// wrong with it.
struct Source {
	int descriptor;
	std::array<char, pieceBytes> piece;
	std::size_t start, end;
	std::uint64_t taken;
	std::string fault;
	std::uint32_t version;
};

bool failed(Source &source, const std::string &fault)
{
	if (source.fault.empty())
		source.fault = fault;
	return false;
}

// The next size bytes, copied to into where it is not null.
bool take(Source &source, char *into, std::uint64_t size)
{
	if (!source.fault.empty())
		return false;
	if (size > mostBytesRead - source.taken)
		return failed(source,
			"it is larger than " + std::to_string(mostMegabytesRead) +
				" MB before its types end");
	source.taken += size;
	while (size > 0) {
		if (source.start == source.end) {
			ssize_t got = 0;
			do
				got = read(source.descriptor, source.piece.data(),
					source.piece.size());
			while (got < 0 && errno == EINTR);
			if (got < 0)
				return failed(source,
					std::string("it cannot be read: ") + std::strerror(errno));
			if (got == 0)
				return failed(source, "it is truncated");
			source.start = 0;
			source.end = static_cast<std::size_t>(got);
		}
		const std::size_t part = static_cast<std::size_t>(
			std::min<std::uint64_t>(size, source.end - source.start));
		if (into != nullptr) {
			std::memcpy(into, source.piece.data() + source.start, part);
			into += part;
		}
		source.start += part;
		size -= part;
	}
	return true;
}

bool skip(Source &source, std::uint64_t size)
{
	return take(source, nullptr, size);
}

// The next little-endian u32, or 0 once anything failed.
std::uint32_t word(Source &source)
{
	std::array<char, wordBytes> bytes = {};
	if (!take(source, bytes.data(), bytes.size()))
		return 0;
	return std::accumulate(
		bytes.rbegin(), bytes.rend(), std::uint32_t{0}, [](std::uint32_t value, char byte) {
			return value << bitsPerByte | static_cast<unsigned char>(byte);
		});
}

std::uint64_t doubleWord(Source &source)
{
	const std::uint64_t low = word(source);
	return low | std::uint64_t{word(source)} << (wordBytes * bitsPerByte);
}

bool damaged(Source &source, const std::string &what)
{
	return failed(source, "it is damaged: " + what);
}

// An ebitmap: its unit, its highest bit, its nodes of a start and 64 bits.
// The bits set are kept in bits where it is not null; a bit past mostTypes
// is no type that a policy has.
bool ebitmap(Source &source, std::vector<bool> *bits)
{
	const std::uint32_t unit = word(source);
	const std::uint32_t highest = word(source);
	const std::uint32_t nodes = word(source);
	if (!source.fault.empty())
		return false;
	if (unit != bitsPerNode || highest % bitsPerNode != 0 || (highest != 0 && nodes == 0))
		return damaged(source, "a bitmap's header");
	if (bits == nullptr)
		return skip(source, nodes * nodeBytes);
	std::uint64_t next = 0;
	for (std::uint32_t node = 0; node < nodes; ++node) {
		const std::uint32_t first = word(source);
		const std::uint64_t map = doubleWord(source);
		if (!source.fault.empty())
			return false;
		if (first % bitsPerNode != 0 || first < next ||
			first + std::uint64_t{bitsPerNode} > highest)
			return damaged(source, "a bitmap's node");
		next = first + std::uint64_t{bitsPerNode};
		for (std::uint32_t bit = 0; bit < bitsPerNode; ++bit) {
			if ((map >> bit & 1U) == 0)
				continue;
			if (first + bit >= mostTypes)
				return failed(source,
					"it has more than " + std::to_string(mostTypes) + " types");
			if (bits->size() <= first + bit)
				bits->resize(first + bit + 1);
			(*bits)[first + bit] = true;
		}
	}
	return true;
}

// A table's count of values and of entries.
std::uint32_t entriesOf(Source &source)
{
	static_cast<void>(word(source));
	return word(source);
}

// Permissions: each a length, a value, its name.
bool permissions(Source &source, std::uint32_t count)
{
	for (std::uint32_t entry = 0; entry < count && source.fault.empty(); ++entry) {
		const std::uint32_t length = word(source);
		static_cast<void>(word(source));
		skip(source, length);
	}
	return source.fault.empty();
}

// A class's constraints or validatetrans: each its permissions and an
// expression, whose terms of names carry an ebitmap and a type set.
bool constraints(Source &source, std::uint32_t count, bool targets)
{
	for (std::uint32_t constraint = 0; constraint < count && source.fault.empty();
		++constraint) {
		static_cast<void>(word(source));
		const std::uint32_t terms = word(source);
		for (std::uint32_t term = 0; term < terms && source.fault.empty(); ++term) {
			const std::uint32_t kind = word(source);
			const std::uint32_t attribute = word(source);
			static_cast<void>(word(source));
			if (!source.fault.empty())
				break;
			if (kind < expressionNot || kind > expressionNames ||
				(kind == expressionNames && !targets &&
					(attribute & expressionTarget) != 0))
				return damaged(source, "a constraint");
			if (kind != expressionNames)
				continue;
			ebitmap(source, nullptr);
			if (source.version >= constraintNamesFrom) {
				ebitmap(source, nullptr);
				ebitmap(source, nullptr);
				static_cast<void>(word(source));
			}
		}
	}
	return source.fault.empty();
}

bool commons(Source &source)
{
	const std::uint32_t count = entriesOf(source);
	for (std::uint32_t entry = 0; entry < count && source.fault.empty(); ++entry) {
		const std::uint32_t length = word(source);
		static_cast<void>(word(source));
		static_cast<void>(word(source));
		const std::uint32_t perms = word(source);
		skip(source, length);
		permissions(source, perms);
	}
	return source.fault.empty();
}

bool classes(Source &source)
{
	const std::uint32_t count = entriesOf(source);
	for (std::uint32_t entry = 0; entry < count && source.fault.empty(); ++entry) {
		const std::uint32_t length = word(source);
		const std::uint32_t commonLength = word(source);
		static_cast<void>(word(source));
		static_cast<void>(word(source));
		const std::uint32_t perms = word(source);
		const std::uint32_t classConstraints = word(source);
		skip(source, std::uint64_t{length} + commonLength);
		permissions(source, perms);
		constraints(source, classConstraints, false);
		// Its validatetrans, which may name a target's types.
		constraints(source, word(source), true);
		if (source.version >= objectDefaultsFrom)
			skip(source, 3 * wordBytes);
		if (source.version >= typeDefaultFrom)
			skip(source, wordBytes);
	}
	return source.fault.empty();
}

bool roles(Source &source)
{
	const std::uint32_t count = entriesOf(source);
	for (std::uint32_t entry = 0; entry < count && source.fault.empty(); ++entry) {
		const std::uint32_t length = word(source);
		skip(source, 2 * wordBytes + length);
		ebitmap(source, nullptr);
		ebitmap(source, nullptr);
	}
	return source.fault.empty();
}

// The types: the names of those that are primary, no attribute, and
// permissive; every, whether each such type is.
void types(Source &source, const std::vector<bool> &permissive, PermissiveTypes &found)
{
	const std::uint32_t count = entriesOf(source);
	std::uint32_t domains = 0;
	std::uint32_t permissiveDomains = 0;
	for (std::uint32_t entry = 0; entry < count && source.fault.empty(); ++entry) {
		const std::uint32_t length = word(source);
		const std::uint32_t value = word(source);
		const std::uint32_t properties = word(source);
		static_cast<void>(word(source));
		const bool domain =
			(properties & primaryType) != 0 && (properties & attributeType) == 0;
		const bool kept = domain && value < permissive.size() && permissive[value];
		domains += domain ? 1 : 0;
		permissiveDomains += kept ? 1 : 0;
		if (!kept) {
			skip(source, length);
			continue;
		}
		if (length == 0 || length > longestTypeName) {
			damaged(source, "a type's name of " + std::to_string(length) + " bytes");
			break;
		}
		std::string name(length, '\0');
		if (take(source, name.data(), length))
			found.names.push_back(name);
	}
	found.every = source.fault.empty() && domains > 0 && permissiveDomains == domains;
}

} // namespace

PermissiveTypes permissiveTypesOf(int policy)
{
	Source source = {policy, {}, 0, 0, 0, "", 0};
	PermissiveTypes found;
	const std::uint32_t magic = word(source);
	const std::uint32_t kindLength = word(source);
	std::string kind(std::strlen(policyKind), '\0');
	if (source.fault.empty() && (magic != policyMagic || kindLength != kind.size()))
		failed(source, "it is no SELinux policy");
	take(source, kind.data(), kind.size());
	if (source.fault.empty() && kind != policyKind)
		failed(source, "it is no SELinux policy of the kernel's");
	const std::uint32_t version = source.version = word(source);
	if (source.fault.empty() && (version < oldestVersion || version > newestVersion))
		failed(source,
			"its version " + std::to_string(version) +
				" is unknown (known: " + std::to_string(oldestVersion) + " to " +
				std::to_string(newestVersion) + ")");
	static_cast<void>(word(source));
	const std::uint32_t tables = word(source);
	static_cast<void>(word(source));
	if (source.fault.empty() && tables < tablesRead)
		damaged(source, std::to_string(tables) + " symbol tables");
	std::vector<bool> permissive;
	ebitmap(source, nullptr);
	ebitmap(source, &permissive);
	if (version >= neverAuditFrom)
		ebitmap(source, nullptr);
	if (commons(source) && classes(source) && roles(source))
		types(source, permissive, found);
	found.reason = source.fault;
	if (!found.reason.empty() || found.every)
		found.names.clear();
	std::sort(found.names.begin(), found.names.end());
	return found;
}

PermissiveTypes permissiveTypesAt(const std::string &path)
{
	constexpr int mostTries = 5;
	constexpr std::chrono::milliseconds triedAgainAfter(100);
	for (int tried = 1;; ++tried) {
		const int policy = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (policy >= 0) {
			PermissiveTypes found = permissiveTypesOf(policy);
			close(policy);
			return found;
		}
		if (errno != EBUSY || tried == mostTries) {
			PermissiveTypes found;
			found.reason = path + " cannot be opened: " + std::strerror(errno);
			return found;
		}
		std::this_thread::sleep_for(triedAgainAfter);
	}
}

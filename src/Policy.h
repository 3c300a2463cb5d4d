// The live SELinux policy's permissive types, by name: the domains that
// SELinux checks and logs but never refuses, though it says Enforcing.
#pragma once

#include <string>
#include <vector>

// The permissive domains of a policy: the types that its permissive map
// marks, attributes and aliases left out, sorted by name; every, where each
// of its domains is permissive ("permissive *": SELinux enforces nothing),
// with names left empty. reason says why the policy could not be read, "" where it was.
struct PermissiveTypes {
	std::vector<std::string> names;
	bool every = false;
	std::string reason;
};

// The lengths of the names kept and the type values read: what a policy
// holds beyond them is taken for damage.
constexpr std::size_t longestTypeName = 1024;
constexpr unsigned mostTypes = 1U << 16;

// The policy on the descriptor, read as far as its types a kilobyte at a time
// (held on the stack) from where it stands: its size costs only the names
// kept.
PermissiveTypes permissiveTypesOf(int policy);

// The policy at the path, opened, read and closed at once (the kernel's
// live one has one opener at a time: a manager's own load that finds it
// open fails); where it is open elsewhere (EBUSY), tried again a little
// later, a few times.
PermissiveTypes permissiveTypesAt(const std::string &path);

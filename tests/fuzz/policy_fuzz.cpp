// Arbitrary bytes as a policy file: the reader either names permissive
// types or says why it cannot, never both; what it names is a name of the
// bytes' own, kept to its bound; and it reads no further than the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "../../src/Policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	const int file = memfd_create("policy", MFD_CLOEXEC);
	if (file < 0 || write(file, bytes, size) != static_cast<ssize_t>(size) ||
		lseek(file, 0, SEEK_SET) != 0)
		std::abort();
	const PermissiveTypes found = permissiveTypesOf(file);
	close(file);
	const std::string all(reinterpret_cast<const char *>(bytes), size);
	if (!found.reason.empty() && (!found.names.empty() || found.every))
		std::abort();
	if (found.every && !found.names.empty())
		std::abort();
	for (const std::string &name : found.names)
		if (name.empty() || name.size() > longestTypeName ||
			all.find(name) == std::string::npos)
			std::abort();
	return 0;
}

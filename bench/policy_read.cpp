// The time to read the permissive types of each policy file given, as the
// supervisor reads /sys/fs/selinux/policy: the median of ten reads, and
// what they found.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../src/Policy.h"

int main(int count, char **paths)
{
	constexpr int reads = 10;
	for (int path = 1; path < count; ++path) {
		std::vector<double> took;
		PermissiveTypes found;
		for (int read = 0; read < reads; ++read) {
			const auto start = std::chrono::steady_clock::now();
			found = permissiveTypesAt(paths[path]);
			took.push_back(std::chrono::duration<double, std::milli>(
				std::chrono::steady_clock::now() - start)
					       .count());
		}
		std::sort(took.begin(), took.end());
		std::printf("policy %s read in %.2f ms (median of %d), %zu permissive%s%s\n",
			paths[path], took[reads / 2], reads, found.names.size(),
			found.reason.empty() ? "" : ", cannot read: ", found.reason.c_str());
	}
	return 0;
}

// Processes.cpp: a file of /proc, or any other, read within its bound.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "../../src/Processes.h"

#include "fixtures.h"

namespace {

using ReadBounded = Scratch;

TEST_F(ReadBounded, ReadsToTheBoundAndNoFurther)
{
	struct {
		const char *what;
		std::size_t size, longest;
	} const cases[] = {
		{"empty", 0, 10},
		{"shorter", 9, 10},
		{"as long", 10, 10},
		{"longer", 11, 10},
		{"longer, by pieces", 70000, 65536},
		{"shorter, by pieces", 9000, 65536},
		{"megabytes", 5 << 20, 4 << 20},
	};
	for (const auto &c : cases) {
		std::string text(c.size, '\0');
		for (std::size_t at = 0; at < text.size(); ++at)
			text[at] = static_cast<char>('a' + at % 23);
		const fs::path file = dir / c.what;
		std::ofstream(file) << text;
		EXPECT_EQ(readBounded(file, c.longest), text.substr(0, c.longest)) << c.what;
	}
	// What the file holds is all it takes, whatever the bound: a program's
	// heap keeps what it was once given.
	EXPECT_LT(readBounded(dir / "shorter", 4 << 20).capacity(), 4096U);
}

TEST_F(ReadBounded, IsEmptyForWhatCannotBeRead)
{
	const fs::path fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// Not waited for: a FIFO without a writer would never answer.
	alarm(10);
	for (const fs::path &path : {dir / "missing", dir, fifo})
		EXPECT_EQ(readBounded(path, 100), "") << path;
	alarm(0);
}

} // namespace

// Main.cpp's looks at files: whether shared storage is locked, whether the
// program is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/Main.h"

#include "fixtures.h"

namespace {

TEST(IsStorageLocked, OnlyAnAndroidFolderThatCannotBeReachedYetIsLocked)
{
	// Before the owner's first unlock the folder shows under an encoded
	// name (ENOENT), or lookups below shared storage fail for want of its
	// key (ENOKEY). Any other failure is a fault of its own, that the log's
	// append meets and ends the run on, so that the guard mends it.
	struct {
		int error;
		bool locked;
	} const cases[] = {
		{ENOENT, true},
		{ENOKEY, true},
		{0, false},
		{EACCES, false},
		{EIO, false},
		{ENOTDIR, false},
		{ELOOP, false},
		{ENOMEM, false},
	};
	for (const auto &c : cases) {
		androidFolderFailsWith = c.error;
		const bool locked = isStorageLocked();
		androidFolderFailsWith = -1;
		EXPECT_EQ(locked, c.locked) << std::strerror(c.error);
	}
}

TEST_F(Scratch, IsGoneOnlyWhereNothingIsThere)
{
	// The program counts as gone, and its module is removed, only where
	// nothing is at its path: a path that cannot be looked at (a denial,
	// say) is no evidence of that.
	make("file");
	ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
	ASSERT_EQ(mkdir((dir / "closed").c_str(), 0700), 0);
	make("closed/program");
	struct {
		std::string path;
		uid_t uid;
		bool gone;
	} const cases[] = {
		{"file", 0, false},
		{"missing", 0, true},
		{"file/program", 0, true},
		{"loop/program", 0, false},
		{std::string(300, 'x'), 0, false},
		{"closed/program", 65534, false},
		{"closed/missing", 65534, false},
	};
	for (const auto &c : cases) {
		const std::string path = (dir / c.path).string();
		if (c.uid == 0) {
			EXPECT_EQ(isGone(path), c.gone) << c.path;
			continue;
		}
		if (geteuid() != 0)
			continue;
		// As a user that may not search the folder.
		const pid_t child = fork();
		if (child == 0)
			_exit(setuid(c.uid) != 0 ? 2 : isGone(path) ? 1 : 0);
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_EQ(status, (c.gone ? 1 : 0) << 8) << c.path;
	}
}

} // namespace

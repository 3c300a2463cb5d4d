// ModuleFlags.cpp: whether a file, as the root manager's flags are, is
// there to be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/ModuleFlags.h"

#include "fixtures.h"

namespace {

using FileExists = Scratch;

TEST_F(FileExists, TellsWhetherAFileCanBeRead)
{
	const fs::path file = make("readable");
	EXPECT_TRUE(fileExists(file));
	EXPECT_FALSE(fileExists(dir / "missing"));
	EXPECT_FALSE(fileExists(dir / "missing" / "below"));
}

TEST_F(FileExists, IsFalseForAFileThatMayNotBeRead)
{
	const fs::path file = make("unreadable");
	fs::permissions(file, fs::perms::none);
	fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
	// Root reads any file, so the check runs as an ordinary user.
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
			_exit(2);
		_exit(fileExists(file) ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as there, 2: could not drop root";
}

} // namespace

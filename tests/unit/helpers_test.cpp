// The helpers of src/Main.cpp on the host, for the cases a device run cannot
// reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

std::string executeShellCommand(const std::string &command);
bool containsString(const std::string &text, const std::string &wanted);
bool deleteFile(const std::string &path);
bool fileExists(const std::string &path);

namespace fs = std::filesystem;

namespace {

// A fresh directory for one test, removed with everything in it afterwards.
struct Scratch : testing::Test {
	fs::path dir;

	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "helpers-XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		dir = pattern;
	}
	void TearDown() override { fs::remove_all(dir); }

	fs::path make(const std::string &name)
	{
		const fs::path path = dir / name;
		std::ofstream(path) << "x\n";
		return path;
	}
};

TEST(ExecuteShellCommand, CapturesStandardOutput)
{
	struct {
		const char *command;
		std::string output;
	} const cases[] = {
		{"true", ""},
		{"exit 3", ""},
		{"echo on-stderr >&2", ""},
		{"printf 'one\\ntwo\\n'", "one\ntwo\n"},
		{"printf 'no final line feed'", "no final line feed"},
		{"printf 'printed\\n'; exit 1", "printed\n"},
		{"printf '\\r\\r\\n'", "\r\r\n"},
		// Longer than the 127 bytes read at a time: the line comes whole.
		{"printf '%0300d\\n' 0", std::string(300, '0') + "\n"},
		// A NUL byte loses the rest of its piece; reading goes on after it.
		{"printf 'ab\\0cd\\nef\\n'", "abef\n"},
		{"printf 'ab\\0cd'", "ab"},
		{"printf '%010d\\0%0119d\\n' 0 0",
			std::string(10, '0') + std::string(3, '0') + "\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(executeShellCommand(c.command), c.output) << c.command;
}

TEST(ContainsString, FindsAnOccurrenceAnywhere)
{
	struct {
		const char *text, *wanted;
		bool found;
	} const cases[] = {
		{"", "", true},
		{"module.prop\n", "", true},
		{"", "zuzaradozaru", false},
		{"zuzaradozaru\n", "zuzaradozaru", true},
		{"old-zuzaradozaru.bak\n", "zuzaradozaru", true},
		{"zuzaradozar\nu\n", "zuzaradozaru", false},
		{"Zuzaradozaru\n", "zuzaradozaru", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(containsString(c.text, c.wanted), c.found) << '"' << c.text << '"';
}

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

using DeleteFile = Scratch;

TEST_F(DeleteFile, RemovesAFile)
{
	const fs::path file = make("entry");
	EXPECT_TRUE(deleteFile(file));
	EXPECT_FALSE(fs::exists(file));
}

TEST_F(DeleteFile, IsFalseForAMissingPath)
{
	EXPECT_FALSE(deleteFile(dir / "missing"));
}

TEST_F(DeleteFile, RemovesOnlyTheFileNamedWhateverItsName)
{
	// Each name is also what the shell would make of it unquoted: the
	// files "a" and "b", a command, a substitution.
	make("a");
	make("b");
	const char *const names[] = {
		"a b",
		"it's",
		"x; touch ran",
		"$(touch ran)",
		"`touch ran`",
		"*",
		"new\nline",
	};
	for (const char *name : names) {
		const fs::path file = make(name);
		EXPECT_TRUE(deleteFile(file)) << name;
		EXPECT_FALSE(fs::exists(file)) << name;
	}
	EXPECT_TRUE(fs::exists(dir / "a"));
	EXPECT_TRUE(fs::exists(dir / "b"));
	EXPECT_FALSE(fs::exists(dir / "ran"));
	EXPECT_FALSE(fs::exists("ran"));
}

} // namespace

// What the unit cases of several files share: a scratch folder, the controls
// of the stand-ins for poll and lstat (stand_ins.cpp), the kernel's audit
// records as it sends them and writers to be named (fixtures.cpp).
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fs = std::filesystem;

// While set, every poll with a timeout finds its time up at once, and the
// clocks stand still: so a sleep is answered where the device's first
// process answers sleeps, a clock that lags behind poll's. Counted.
extern std::atomic<bool> pollTimesOutAtOnce;
extern std::atomic<int> pollsTimedOutAtOnce;

// While lateRecords.to is set, its datagrams are sent there comeAfter ms
// after a poll has found something: at the first poll after that one that
// would wait so long. So the kernel's audit thread sends the records of a
// switch a moment after the switch has been announced.
struct LateRecords {
	int to;
	std::vector<std::string> datagrams;
	int comeAfter;
	bool found;
};
extern LateRecords lateRecords;

// While it holds a pipe's write end, the next poll with a timeout writes a
// line there, the cue for a command to end, then waits until a child of this
// process has ended, leaving it to be waited for, and finds its time up: a
// command that ends just as its deadline passes. Counted with those above.
extern std::atomic<int> pollTimesOutAsAChildEndsOnCue;

// While set, lstat of shared storage's Android folder fails with this errno,
// or finds a folder there with 0, as a phone's would; every other path, and
// the folder while this is -1, as it is.
extern std::atomic<int> androidFolderFailsWith;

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

std::string auditMessage(std::uint16_t type, const std::string &text, bool last = true);
// When a record made now says it was made, as auditTime reads it; and the
// record's own "audit(SECONDS.MILLIS:SERIAL): " of that time.
long long madeNow();
std::string auditStamp(long long made, int serial);
// A grant of setenforce to the writer, made now: after the writer started.
std::string grant(pid_t pid, const std::string &comm);
std::string modeRecord(int enforcing, int before);

[[noreturn]] void sleepAs(
	const std::vector<std::string> &argv, const fs::path &program = "/bin/sleep");
void awaitSleeping(
	pid_t pid, const std::vector<std::string> &argv, const fs::path &program = "/bin/sleep");
pid_t sleeper(const std::vector<std::string> &argv, uid_t uid = 0,
	const fs::path &program = "/bin/sleep");
void ended(pid_t child);

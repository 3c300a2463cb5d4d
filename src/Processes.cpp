// What /proc tells of one process while it runs: its files read within a
// bound, where its links point, what ties it to the processes that hold the
// same pipe, socket or terminal, the numbers of its stat, the names of its
// threads. Which script a shell runs is Scripts.cpp's; a writer's chain,
// Chain.cpp's.
#include "Processes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Text.h"

std::string readBounded(const std::string &path, std::size_t longest)
{
	std::string text;
	const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (file < 0)
		return text;
	constexpr std::size_t pieceSize = 4096;
	char piece[pieceSize];
	for (ssize_t size = 1; size > 0 || (size < 0 && errno == EINTR);) {
		size = read(file, piece, std::min(pieceSize, longest - text.size()));
		if (size > 0)
			text.append(piece, static_cast<std::size_t>(size));
	}
	close(file);
	return text;
}

std::string linkOf(const std::string &path, std::size_t longest)
{
	std::string target(longest, '\0');
	const ssize_t size = readlink(path.c_str(), target.data(), target.size());
	target.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
	return target;
}

namespace {

constexpr int decimal = 10;

// The first of the majors of ptys' slaves, and their count; a pty's master
// as /dev/ptmx (and the ptmx of each devpts) is.
constexpr unsigned int slaveMajor = 136;
constexpr unsigned int slaveMajors = 8;
constexpr unsigned int ptmxMajor = 5;
constexpr unsigned int ptmxMinor = 2;

// A pty's slave, by its devpts and its device.
std::string terminalTie(dev_t devpts, dev_t slave)
{
	return "tty:" + std::to_string(devpts) + ":" + std::to_string(slave);
}

} // namespace

std::string tieOf(const std::string &descriptor, bool terminals)
{
	std::string link = linkOf(descriptor);
	if (link.rfind("pipe:[", 0) == 0 || link.rfind("socket:[", 0) == 0)
		return link;
	struct stat held = {};
	if (!terminals || link.empty() || stat(descriptor.c_str(), &held) != 0 ||
		!S_ISCHR(held.st_mode) || major(held.st_rdev) < slaveMajor ||
		major(held.st_rdev) >= slaveMajor + slaveMajors)
		return "";
	return terminalTie(held.st_dev, held.st_rdev);
}

std::string masterTieOf(pid_t pid, int descriptor)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	const std::string path = proc + "/fd/" + std::to_string(descriptor);
	const std::string link = linkOf(path, procFileBytes);
	const std::size_t slash = link.rfind('/');
	struct stat master = {};
	if (slash == std::string::npos || link.substr(slash) != "/ptmx" ||
		stat(path.c_str(), &master) != 0 || !S_ISCHR(master.st_mode) ||
		master.st_rdev != makedev(ptmxMajor, ptmxMinor))
		return "";
	const std::string index = lineValue(
		readBounded(proc + "/fdinfo/" + std::to_string(descriptor), procFileBytes),
		"tty-index:\t");
	struct statfs holder = {};
	struct stat pts = {};
	if (index.empty() ||
		!std::all_of(index.begin(), index.end(),
			[](unsigned char digit) { return std::isdigit(digit) != 0; }) ||
		statfs(path.c_str(), &holder) != 0)
		return "";
	dev_t devpts = master.st_dev;
	if (holder.f_type != DEVPTS_SUPER_MAGIC) {
		if (stat((proc + "/root" + link.substr(0, slash) + "/pts").c_str(), &pts) != 0)
			return "";
		devpts = pts.st_dev;
	}
	return terminalTie(devpts, makedev(slaveMajor, static_cast<unsigned int>(number(index))));
}

unsigned long long statNumber(pid_t pid, StatPlace place)
{
	const std::string stat =
		readBounded("/proc/" + std::to_string(pid) + "/stat", procFileBytes);
	// The name may hold anything, but it ends at the last ")".
	std::size_t space = stat.rfind(')');
	for (int field = 0; field < static_cast<int>(place) && space != std::string::npos; ++field)
		space = stat.find(' ', space + 1);
	return space == std::string::npos
		? 0
		: std::strtoull(stat.c_str() + space + 1, nullptr, decimal);
}

unsigned long long startOf(pid_t pid)
{
	return statNumber(pid, StatPlace::start);
}

long long startedAtMillis(unsigned long long started)
{
	timespec wall = {};
	timespec boot = {};
	// The boot clock read last: the wall clock's boot comes out no later.
	static_cast<void>(clock_gettime(CLOCK_REALTIME, &wall));
	static_cast<void>(clock_gettime(CLOCK_BOOTTIME, &boot));
	constexpr long long millisPerSecond = 1000;
	constexpr long long nanosPerMilli = 1000000;
	const auto millis = [](const timespec &time) {
		return static_cast<long long>(time.tv_sec) * millisPerSecond +
			time.tv_nsec / nanosPerMilli;
	};
	const long long ticksPerSecond = sysconf(_SC_CLK_TCK);
	return millis(wall) - millis(boot) +
		static_cast<long long>(started) * millisPerSecond / std::max(ticksPerSecond, 1LL);
}

std::string contextOf(pid_t pid)
{
	std::string context =
		readBounded("/proc/" + std::to_string(pid) + "/attr/current", procFileBytes);
	context.erase(std::min(context.find_first_of(std::string("\n\0", 2)), context.size()));
	return context;
}

FileId fileOf(const std::string &path)
{
	struct stat found = {};
	return stat(path.c_str(), &found) == 0 ? FileId{found.st_dev, found.st_ino} : FileId{};
}

bool hasThreadNamed(pid_t pid, const std::string &name)
{
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
	DIR *threads = opendir(tasks.c_str());
	if (threads == nullptr)
		return false;
	constexpr int mostThreads = 4096;
	bool found = false;
	const dirent *thread = readdir(threads);
	for (int looked = 0; thread != nullptr && !found && looked < mostThreads; ++looked) {
		std::string comm = readBounded(tasks + thread->d_name + "/comm", procFileBytes);
		if (!comm.empty() && comm.back() == '\n')
			comm.pop_back();
		found = thread->d_name[0] != '.' && comm == name;
		thread = readdir(threads);
	}
	closedir(threads);
	return found;
}

// The search for the caller of Magisk's su: its daemon forks the shell that
// runs the command, so whoever asked is found by a tie (a pipe, a socket, a
// terminal) that it shares with that shell, else by the mount namespace,
// else guessed by start time; within a budget of time and of looks at /proc.
// The writer's chain is Chain.cpp's; the caller's origin, Origin.cpp's.
#include "MagiskSuCaller.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>

#include <dirent.h>
#include <unistd.h>

#include "Origin.h"
#include "Processes.h"
#include "Text.h"

namespace {

// The caller of Magisk's su is looked for for at most that long, in at most
// that many looks at /proc (a descriptor, a program), among at most that
// many processes, at most that many descriptors of each; of a su client, its
// first ones only. A root shell of Magisk's in which su ran again is looked
// through, at most that many of them.
constexpr std::chrono::milliseconds searchTime(1000);
constexpr std::size_t searchLooks = 65536;
constexpr std::size_t mostProcesses = 16384;
constexpr std::size_t mostDescriptors = 4096;
constexpr int clientDescriptors = 32;
constexpr std::size_t mostShellsWithin = 4;

} // namespace

std::vector<pid_t> runningProcesses()
{
	std::vector<pid_t> pids;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return pids;
	for (const dirent *entry = readdir(proc); entry != nullptr && pids.size() < mostProcesses;
		entry = readdir(proc))
		if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) != 0)
			pids.push_back(static_cast<pid_t>(number(entry->d_name)));
	closedir(proc);
	return pids;
}

namespace {

// What the search for the caller of Magisk's su may still take: the time
// until end, and looks, the files of /proc it may still look at (a
// descriptor, a program). Processes that hold thousands of descriptors must
// not hold up the pass.
struct Budget {
	std::chrono::steady_clock::time_point end;
	std::size_t looks;
};

// Whether the budget is spent; else one look is taken from it.
bool spent(Budget &budget)
{
	if (budget.looks > 0 && std::chrono::steady_clock::now() >= budget.end)
		budget.looks = 0;
	if (budget.looks == 0)
		return true;
	--budget.looks;
	return false;
}

// Whether a descriptor of the process is one of the ties. Of a su client,
// its standard streams, a terminal too, and a pty's master among its first
// descriptors, where it copies between its own terminal and the shell's;
// of any other process, its pipes and sockets, at most mostDescriptors.
bool holdsAnyOf(pid_t pid, const std::vector<std::string> &ties, bool client, Budget &budget)
{
	const auto isTie = [&](const std::string &tie) {
		return !tie.empty() && std::find(ties.begin(), ties.end(), tie) != ties.end();
	};
	const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd/";
	if (client) {
		for (int descriptor = 0; descriptor < clientDescriptors && !spent(budget);
			++descriptor)
			if (isTie(descriptor <= STDERR_FILENO
					    ? tieOf(descriptors + std::to_string(descriptor), true)
					    : masterTieOf(pid, descriptor)))
				return true;
		return false;
	}
	DIR *held = opendir(descriptors.c_str());
	if (held == nullptr)
		return false;
	bool found = false;
	const dirent *descriptor = readdir(held);
	for (std::size_t looked = 0;
		descriptor != nullptr && !found && looked < mostDescriptors && !spent(budget);
		++looked) {
		found = isTie(tieOf(descriptors + descriptor->d_name, false));
		descriptor = readdir(held);
	}
	closedir(held);
	return found;
}

// How the caller of Magisk's su was found: tied to the shell by what they
// share, taken by start time alone, or not at all, as it had ended, the
// search ran out of its budget, or su clients of several callers held what
// the shell was handed.
enum class Found { unsought, tied, guessed, ended, outOfBudget, several };

// What the search passes over: the processes of the chains looked at, and
// whatever their shells started.
struct Passed {
	std::vector<pid_t> processes, shells;
};

bool isPassed(const Passed &passed, pid_t pid)
{
	return std::find(passed.processes.begin(), passed.processes.end(), pid) !=
		passed.processes.end();
}

// The chain of the first of the pids that the test holds for, and that the
// search does not pass over; empty where there is none.
template <typename Test>
std::vector<Process> firstCallerOf(
	const std::vector<pid_t> &pids, const Passed &passed, const Test &test)
{
	for (const pid_t pid : pids) {
		if (isPassed(passed, pid) || !test(pid))
			continue;
		std::vector<Process> caller = chainOf(pid);
		const bool startedByAShell =
			std::any_of(caller.begin(), caller.end(), [&](const Process &process) {
				return std::find(passed.shells.begin(), passed.shells.end(),
					       process.pid) != passed.shells.end();
			});
		if (!caller.empty() && !startedByAShell)
			return caller;
	}
	return {};
}

// Where nothing ties the shell to its caller, of the su clients that are no
// other shell's of the daemon's (that hold none of what such a shell was
// handed: root may run su in another app's mount namespace, where that
// app's client waits for its own shell): the one in the shell's mount
// namespace (the shell enters its client's, and each app's process has its
// own, unlike the daemon), where no other shell of the daemon's runs there;
// else the newest started before the shell or in its very clock tick, among
// those in that mount namespace where there are any (always, where it is
// the daemon's), a guess. Empty where there is none.
std::vector<Process> untiedCallerOf(const Process &shell, const Process &daemon,
	const std::vector<pid_t> &clients, const Passed &passed, const std::vector<pid_t> &pids,
	Budget &budget, Found &found)
{
	bool anotherShellThere = false;
	std::vector<std::string> othersTies;
	for (const pid_t pid : pids) {
		if (spent(budget))
			return {};
		const std::string proc = "/proc/" + std::to_string(pid);
		if (pid == shell.pid ||
			statNumber(pid, StatPlace::parent) !=
				static_cast<unsigned long long>(daemon.pid))
			continue;
		anotherShellThere = anotherShellThere || fileOf(proc + "/ns/mnt") == shell.mounts;
		for (const char *stream : {"/fd/0", "/fd/1", "/fd/2"}) {
			const std::string tie = tieOf(proc + stream, true);
			if (!tie.empty())
				othersTies.push_back(tie);
		}
	}
	std::vector<pid_t> free;
	std::copy_if(clients.begin(), clients.end(), std::back_inserter(free),
		[&](pid_t pid) { return !holdsAnyOf(pid, othersTies, true, budget); });
	std::vector<pid_t> sameMounts;
	if (shell.mounts != FileId{})
		std::copy_if(
			free.begin(), free.end(), std::back_inserter(sameMounts), [&](pid_t pid) {
				return fileOf("/proc/" + std::to_string(pid) + "/ns/mnt") ==
					shell.mounts;
			});
	// The daemon's mount namespace is every root process's: one client in it
	// ties nothing, but an app's client is never in it.
	const bool daemonsMounts = shell.mounts == daemon.mounts;
	const auto any = [](pid_t /*pid*/) { return true; };
	std::vector<Process> caller = sameMounts.size() == 1 && !daemonsMounts && !anotherShellThere
		? firstCallerOf(sameMounts, passed, any)
		: std::vector<Process>{};
	found = Found::tied;
	if (!caller.empty())
		return caller;
	std::vector<std::pair<unsigned long long, pid_t>> before;
	for (const pid_t pid : sameMounts.empty() && !daemonsMounts ? free : sameMounts) {
		const unsigned long long started = startOf(pid);
		if (started != 0 && started <= shell.started)
			before.emplace_back(started, pid);
	}
	std::sort(before.rbegin(), before.rend());
	std::vector<pid_t> newestFirst;
	std::transform(before.begin(), before.end(), std::back_inserter(newestFirst),
		[](const auto &client) { return client.second; });
	caller = firstCallerOf(newestFirst, passed, any);
	found = caller.empty() ? Found::ended : Found::guessed;
	return caller;
}

// The caller of the first su client that holds one of the ties, where no
// client of another caller holds one: root may hand its own su a pipe that
// another caller's client holds, and clients of several callers (found then
// tells so) tie the shell to none of them. A client in a shell of the
// daemon's is looked through, not told apart.
std::vector<Process> tiedClientsCaller(const Process &daemon, const std::vector<pid_t> &clients,
	const std::vector<std::string> &ties, const Passed &passed, Budget &budget, Found &found)
{
	found = Found::tied;
	std::vector<Process> caller;
	std::string outsideName;
	const auto any = [](pid_t /*pid*/) { return true; };
	for (const pid_t pid : clients) {
		if (!holdsAnyOf(pid, ties, true, budget))
			continue;
		std::vector<Process> holder = firstCallerOf(std::vector<pid_t>{pid}, passed, any);
		const bool inAShell = std::any_of(holder.begin(), holder.end(),
			[&](const Process &process) { return process.pid == daemon.pid; });
		const std::string name =
			holder.empty() || inAShell ? "" : callerNamed(holder, daemon.programFile);
		if (!name.empty() && !outsideName.empty() && name != outsideName) {
			found = Found::several;
			return {};
		}
		if (!name.empty())
			outsideName = name;
		if (caller.empty())
			caller = std::move(holder);
	}
	return caller;
}

// Who asked Magisk's daemon, at chain[daemon], for the root shell below it
// that the writer runs in, as the chain of that caller; empty where none was
// found, found telling how. The su client, the daemon's own program, waits
// while the shell runs, holding the streams that it handed the daemon, and
// its caller the other ends of their pipes; for a session on a terminal,
// it holds the master of the pty that the shell runs on. So: the su client
// that holds one of the shell's pipes, sockets or terminals, else any other
// process that holds one of the pipes or sockets. Where the shell was handed
// any of those and none is held, the caller had ended. Only where its
// streams say nothing (a script's /dev/null, a file), untiedCallerOf. None
// that the search passes over, which this chain and its shell are added to.
std::vector<Process> callerOf(const std::vector<Process> &chain, std::size_t daemon, Passed &passed,
	Budget &budget, Found &found)
{
	const Process &shell = chain[daemon - 1];
	std::vector<std::string> ties;
	for (std::size_t below = 0; below < daemon; ++below)
		std::copy_if(chain[below].streams.begin(), chain[below].streams.end(),
			std::back_inserter(ties),
			[](const std::string &stream) { return !stream.empty(); });
	// The writer's own pipes may be of the shell's making: only what the
	// shell was handed tells whether it had a caller to be tied to.
	const bool handed = std::any_of(shell.streams.begin(), shell.streams.end(),
		[](const std::string &stream) { return !stream.empty(); });
	const bool connected = std::any_of(ties.begin(), ties.end(),
		[](const std::string &tie) { return tie.rfind("tty:", 0) != 0; });
	for (const Process &process : chain)
		passed.processes.push_back(process.pid);
	passed.shells.push_back(shell.pid);
	const std::vector<pid_t> pids = runningProcesses();
	std::vector<pid_t> clients;
	for (const pid_t pid : pids) {
		if (spent(budget))
			break;
		if (!isPassed(passed, pid) && chain[daemon].programFile != FileId{} &&
			fileOf("/proc/" + std::to_string(pid) + "/exe") ==
				chain[daemon].programFile)
			clients.push_back(pid);
	}
	std::vector<Process> caller =
		tiedClientsCaller(chain[daemon], clients, ties, passed, budget, found);
	if (found == Found::several)
		return {};
	if (caller.empty() && connected)
		caller = firstCallerOf(pids, passed,
			[&](pid_t pid) { return holdsAnyOf(pid, ties, false, budget); });
	if (!caller.empty())
		return caller;
	found = spent(budget) ? Found::outOfBudget : Found::ended;
	if (handed || found == Found::outOfBudget)
		return {};
	return untiedCallerOf(shell, chain[daemon], clients, passed, pids, budget, found);
}

} // namespace

std::string callerThroughSu(const std::vector<Process> &chain, bool &tied)
{
	tied = false;
	const auto isDaemon = [](const Process &process) {
		return process.name == "magiskd" && process.uid == 0;
	};
	Budget budget = {std::chrono::steady_clock::now() + searchTime, searchLooks};
	Passed passed;
	Found found = Found::unsought;
	bool guessed = false;
	FileId client;
	std::vector<Process> caller = chain;
	for (std::size_t shellsPassed = 0; shellsPassed < mostShellsWithin; ++shellsPassed) {
		const auto daemon = std::find_if(caller.begin(), caller.end(), isDaemon);
		if (daemon == caller.end() || daemon == caller.begin())
			break;
		client = daemon->programFile;
		const std::vector<Process> below = caller;
		caller = callerOf(below, static_cast<std::size_t>(daemon - caller.begin()), passed,
			budget, found);
		guessed = guessed || found == Found::guessed;
		if (caller.empty() || !originOn(caller).empty())
			break;
	}
	if (found == Found::unsought)
		return "";
	if (found == Found::outOfBudget)
		return "通过 Magisk 的 su 的进程，未能及时找到调用者\ta process through Magisk's "
		       "su; its "
		       "caller could not be found in time";
	if (found == Found::several)
		return "通过 Magisk 的 su 的进程，不止一个调用者的 su 持有其输入输出\ta process "
		       "through Magisk's su; su clients of more than one caller hold its streams";
	if (caller.empty())
		return "通过 Magisk 的 su 的进程，调用者已结束\ta process through Magisk's su; the "
		       "caller had ended";
	tied = !guessed && found == Found::tied;
	const std::string origin = callerNamed(caller, client);
	const std::size_t tab = origin.find('\t');
	return (guessed ? "可能是" : "") + origin.substr(0, tab) + "，通过 Magisk 的 su\t" +
		(guessed ? "probably " : "") + origin.substr(tab + 1) + " through Magisk's su";
}

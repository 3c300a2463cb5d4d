// The search for the caller of Magisk's su: its daemon forks the shell that
// runs the command, so whoever asked is found by a tie (a pipe, a socket, a
// terminal) that it shares with that shell, and by nothing else: not by the
// mount namespace, nor by start time, which root may steer; within a budget
// of time and of looks at /proc.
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

// Whether the search ran out of its budget: once it has, whatever it
// found since is no answer.
bool ranOut(const Budget &budget)
{
	return budget.looks == 0;
}

// The descriptors that the process holds, below most, by one look at its
// folder of them: what a client holds is read before anything of it is.
std::vector<int> descriptorsBelow(pid_t pid, Budget &budget, int most)
{
	std::vector<int> held;
	if (spent(budget))
		return held;
	DIR *folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (folder == nullptr)
		return held;
	for (const dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder))
		if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) != 0 &&
			number(entry->d_name) < most)
			held.push_back(static_cast<int>(number(entry->d_name)));
	closedir(folder);
	std::sort(held.begin(), held.end());
	return held;
}

bool isAmong(const std::vector<std::string> &ties, const std::string &tie)
{
	return !tie.empty() && std::find(ties.begin(), ties.end(), tie) != ties.end();
}

// Whether a descriptor of the process is one of the ties. Of a su client,
// its standard streams, a terminal too, and, where a tie is a terminal, a
// pty's master among its first descriptors, where it copies between its
// own terminal and the shell's: of those it holds, which one look tells,
// so that clients that hold none (decoys that wait on a pipe) cost little.
// Of any other process, its pipes and sockets, at most mostDescriptors.
bool holdsAnyOf(pid_t pid, const std::vector<std::string> &ties, bool client, Budget &budget)
{
	if (ties.empty())
		return false;
	const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd/";
	if (client) {
		const bool terminals = std::any_of(ties.begin(), ties.end(),
			[](const std::string &tie) { return tie.rfind("tty:", 0) == 0; });
		for (const int descriptor : descriptorsBelow(
			     pid, budget, terminals ? clientDescriptors : STDERR_FILENO + 1))
			if (!spent(budget) &&
				isAmong(ties,
					descriptor <= STDERR_FILENO
						? tieOf(descriptors + std::to_string(descriptor),
							  true)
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
		found = isAmong(ties, tieOf(descriptors + descriptor->d_name, false));
		descriptor = readdir(held);
	}
	closedir(held);
	return found;
}

// How the caller of Magisk's su was found: tied to the shell by what they
// share, or not at all, as nothing ties the shell to one, it had ended, the
// search ran out of its budget, or su clients of several callers held what
// the shell was handed.
enum class Found { unsought, tied, untied, ended, outOfBudget, several };

// What the search passes over: the processes of the chains looked at, and
// the shells whose callers are sought, and whatever those started.
struct Passed {
	std::vector<pid_t> processes, shells;
};

bool isPassed(const Passed &passed, pid_t pid)
{
	return std::find(passed.processes.begin(), passed.processes.end(), pid) !=
		passed.processes.end();
}

// Another shell of the daemon's than the one whose caller is sought: what
// its standard streams are tied by, and its mount namespace.
struct OtherShell {
	pid_t pid;
	std::vector<std::string> ties;
	FileId mounts;
};

// The pids of the process and its parents up to init.
std::vector<pid_t> lineOf(pid_t pid)
{
	std::vector<pid_t> line;
	for (std::size_t parents = 0; pid > 0 && parents < chainLength; ++parents) {
		line.push_back(pid);
		pid = static_cast<pid_t>(statNumber(pid, StatPlace::parent));
	}
	return line;
}

// Of the ties, those that may tie the process to the shell: a tie that
// another shell of the daemon's holds too ties no one (root may reopen any
// process's pipe through /proc for its own su), but where that shell is one
// that the process runs in: a su client run in a root shell holds that
// shell's own streams. The shell itself is tied by none of its own.
std::vector<std::string> tiesFor(
	pid_t pid, const std::vector<std::string> &ties, const std::vector<OtherShell> &others)
{
	std::vector<pid_t> line;
	std::vector<std::string> kept;
	for (const std::string &tie : ties) {
		bool heldElsewhere = false;
		for (const OtherShell &other : others) {
			if (!isAmong(other.ties, tie))
				continue;
			if (line.empty())
				line = lineOf(pid);
			heldElsewhere = heldElsewhere ||
				std::find(line.begin() + 1, line.end(), other.pid) == line.end();
		}
		if (!heldElsewhere)
			kept.push_back(tie);
	}
	return kept;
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

std::vector<Process> callerOf(const std::vector<Process> &chain, std::size_t daemon, Passed &passed,
	Budget &budget, Found &found, std::string &alive, std::size_t within);

// Of the pids that the search does not pass over, the su clients (the
// daemon's program: one look each) and the daemon's other shells (a look
// at the parent, then their streams).
void clientsAndShells(const std::vector<pid_t> &pids, const Process &daemon, const Passed &passed,
	Budget &budget, std::vector<pid_t> &clients, std::vector<OtherShell> &others)
{
	for (const pid_t pid : pids) {
		if (spent(budget))
			break;
		if (isPassed(passed, pid))
			continue;
		const std::string proc = "/proc/" + std::to_string(pid);
		if (daemon.programFile != FileId{} && fileOf(proc + "/exe") == daemon.programFile) {
			clients.push_back(pid);
			continue;
		}
		const bool aShell = std::find(passed.shells.begin(), passed.shells.end(), pid) !=
			passed.shells.end();
		if (aShell || spent(budget) ||
			statNumber(pid, StatPlace::parent) !=
				static_cast<unsigned long long>(daemon.pid))
			continue;
		OtherShell other{pid, {}, fileOf(proc + "/ns/mnt")};
		for (const char *stream : {"/fd/0", "/fd/1", "/fd/2"}) {
			const std::string tie = tieOf(proc + stream, true);
			if (!tie.empty())
				other.ties.push_back(tie);
		}
		others.push_back(std::move(other));
	}
}

// The caller of whoever holds a tie, its chain holder: where it runs in a
// root shell of Magisk's (su run again there), that shell's own caller,
// looked through to at most mostShellsWithin shells; empty where that one
// had ended, or nothing ties it to one (alive then lists the su clients).
// found tells how.
std::vector<Process> outerCallerOf(std::vector<Process> holder, Passed &passed, Budget &budget,
	Found &found, std::string &alive, std::size_t within)
{
	const auto daemon = std::find_if(holder.begin(), holder.end(), isMagisksDaemon);
	if (daemon == holder.end() || daemon == holder.begin())
		return holder;
	found = Found::ended;
	if (within + 1 >= mostShellsWithin)
		return {};
	return callerOf(holder, static_cast<std::size_t>(daemon - holder.begin()), passed, budget,
		found, alive, within + 1);
}

// Where nothing ties the shell to its caller: nobody, and alive lists the
// su clients of the moment, each by its caller, those in the shell's mount
// namespace marked (where it is no root process's, the daemon's). The shell enters its client's
// namespace, but a client that waits for the owner's answer, with no shell of its own yet, or one
// whose shell runs elsewhere, is there as well, and root may run its own su
// in any namespace: the namespace tells who was there, not whose the shell
// is. Clients that hold what another shell of the daemon's was handed are
// that shell's, and not listed.
void untiedClients(const Process &shell, const Process &daemon, const std::vector<pid_t> &clients,
	const std::vector<OtherShell> &others, const Passed &passed, const FileId &client,
	Budget &budget, std::string &alive)
{
	constexpr std::size_t mostListed = 4;
	std::vector<std::string> othersTies;
	for (const OtherShell &other : others)
		othersTies.insert(othersTies.end(), other.ties.begin(), other.ties.end());
	std::size_t listed = 0;
	std::size_t left = 0;
	for (const pid_t pid : clients) {
		if (holdsAnyOf(pid, othersTies, true, budget))
			continue;
		if (listed == mostListed) {
			++left;
			continue;
		}
		const std::vector<Process> caller = firstCallerOf(
			std::vector<pid_t>{pid}, passed, [](pid_t /*pid*/) { return true; });
		if (caller.empty())
			continue;
		const std::string named = std::any_of(caller.begin(), caller.end(), isMagisksDaemon)
			? "\ta su client in a root shell of Magisk's"
			: callerNamed(caller, client);
		const bool there = shell.mounts != FileId{} && shell.mounts != daemon.mounts &&
			caller.front().mounts == shell.mounts;
		alive += (alive.empty() ? "" : ", ") + named.substr(named.find('\t') + 1) +
			" (pid " + std::to_string(pid) +
			(there ? ", in the shell's mount namespace)" : ")");
		++listed;
	}
	if (left > 0)
		alive += ", and " + std::to_string(left) + " more";
	if (alive.empty())
		alive = "none";
}

// The caller of the su clients that hold one of the ties, where they are
// clients of one caller: root may hand its own su a pipe that another
// caller's client holds, and clients of several callers (found then tells
// so) tie the shell to none of them. A client in a root shell of the
// daemon's counts by that shell's own caller, which it is looked through
// to; one whose outer caller cannot be found counts as a caller of its own.
std::vector<Process> tiedClientsCaller(const std::vector<pid_t> &clients,
	const std::vector<std::string> &ties, const std::vector<OtherShell> &others, Passed &passed,
	Budget &budget, Found &found, std::string &alive, std::size_t within, const FileId &client)
{
	std::vector<Process> caller;
	std::string firstName;
	bool holderFound = false;
	Found firstOuter = Found::tied;
	const auto any = [](pid_t /*pid*/) { return true; };
	for (const pid_t pid : clients) {
		if (!holdsAnyOf(pid, tiesFor(pid, ties, others), true, budget))
			continue;
		std::vector<Process> holder = firstCallerOf(std::vector<pid_t>{pid}, passed, any);
		if (holder.empty())
			continue;
		Found outer = Found::tied;
		std::string outerAlive;
		std::vector<Process> itsCaller =
			outerCallerOf(std::move(holder), passed, budget, outer, outerAlive, within);
		if (outer == Found::several || outer == Found::outOfBudget || ranOut(budget)) {
			found = outer == Found::several ? outer : Found::outOfBudget;
			return {};
		}
		const std::string name = itsCaller.empty() ? "\t" + std::to_string(pid)
							   : callerNamed(itsCaller, client);
		if (holderFound && name != firstName) {
			found = Found::several;
			return {};
		}
		if (!holderFound) {
			holderFound = true;
			firstName = name;
			firstOuter = outer;
			alive = outerAlive;
			caller = std::move(itsCaller);
		}
	}
	found = !holderFound || !caller.empty() ? Found::tied
		: firstOuter == Found::untied   ? Found::untied
						: Found::ended;
	return caller;
}

// Who asked Magisk's daemon, at chain[daemon], for the root shell below it
// that the writer runs in, as the chain of that caller; empty where none was
// found, found telling how, alive the su clients of the moment where nothing
// ties the shell to one. The su client, the daemon's own program, waits
// while the shell runs, holding the streams that it handed the daemon, and
// its caller the other ends of their pipes; for a session on a terminal,
// it holds the master of the pty that the shell runs on. So: the su client
// that holds one of the shell's pipes, sockets or terminals. Where another
// process holds one of the pipes or sockets, or the shell's streams say
// nothing (a script's /dev/null, a file), nothing ties it to one
// (untiedClients); where the shell was handed any of those and none is
// held, the caller had ended. None
// that the search passes over, which this chain and its shell are added to.
// within: how many root shells of Magisk's the search has looked through.
std::vector<Process> callerOf(const std::vector<Process> &chain, std::size_t daemon, Passed &passed,
	Budget &budget, Found &found, std::string &alive, std::size_t within)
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
	std::vector<OtherShell> others;
	const FileId &client = chain[daemon].programFile;
	clientsAndShells(pids, chain[daemon], passed, budget, clients, others);
	std::vector<Process> caller = tiedClientsCaller(
		clients, ties, others, passed, budget, found, alive, within, client);
	if (found == Found::several || found == Found::untied || ranOut(budget)) {
		found = ranOut(budget) ? Found::outOfBudget : found;
		return {};
	}
	// No su client holds the shell's streams. A process that holds one of
	// them proves no caller: root may open another's pipe through
	// /proc/PID/fd for its own su and end its own client. It is told beside
	// the su clients of the moment, never named.
	std::vector<Process> holder;
	if (caller.empty() && found != Found::ended && connected)
		holder = firstCallerOf(pids, passed, [&](pid_t pid) {
			return holdsAnyOf(pid, tiesFor(pid, ties, others), false, budget);
		});
	if (ranOut(budget)) {
		found = Found::outOfBudget;
		return {};
	}
	if (!holder.empty()) {
		untiedClients(shell, chain[daemon], clients, others, passed, client, budget, alive);
		const std::string named = callerNamed(holder, client);
		alive += "; its streams held by " + named.substr(named.find('\t') + 1) + " (pid " +
			std::to_string(holder.front().pid) + ")";
		found = ranOut(budget) ? Found::outOfBudget : Found::untied;
		return {};
	}
	if (!caller.empty() || found == Found::several || found == Found::untied)
		return caller;
	found = Found::ended;
	if (handed)
		return {};
	untiedClients(shell, chain[daemon], clients, others, passed, client, budget, alive);
	found = ranOut(budget) ? Found::outOfBudget : Found::untied;
	return {};
}

} // namespace

std::string callerThroughSu(const std::vector<Process> &chain, bool &tied, std::string &alive)
{
	tied = false;
	alive.clear();
	const auto daemon = std::find_if(chain.begin(), chain.end(), isMagisksDaemon);
	if (daemon == chain.end() || daemon == chain.begin())
		return "";
	Budget budget = {std::chrono::steady_clock::now() + searchTime, searchLooks};
	Passed passed;
	Found found = Found::unsought;
	const std::vector<Process> caller = callerOf(chain,
		static_cast<std::size_t>(daemon - chain.begin()), passed, budget, found, alive, 0);
	if (found == Found::outOfBudget || ranOut(budget)) {
		alive.clear();
		return "通过 Magisk 的 su 的进程，未能及时找到调用者\ta process through Magisk's "
		       "su; its caller could not be found in time";
	}
	if (found == Found::several)
		return "通过 Magisk 的 su 的进程，不止一个调用者的 su 持有其输入输出\ta process "
		       "through Magisk's su; su clients of more than one caller hold its streams";
	if (found == Found::untied)
		return "通过 Magisk 的 su 的进程，没有什么把它与调用者联系起来\ta process through "
		       "Magisk's su; nothing ties it to a caller";
	if (caller.empty())
		return "通过 Magisk 的 su 的进程，调用者已结束\ta process through Magisk's su; the "
		       "caller had ended";
	tied = true;
	const std::string origin = callerNamed(caller, daemon->programFile);
	const std::size_t tab = origin.find('\t');
	return origin.substr(0, tab) + "，通过 Magisk 的 su\t" + origin.substr(tab + 1) +
		" through Magisk's su";
}

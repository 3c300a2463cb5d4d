// zuzaradozaru: keeps SELinux enforcing on a rooted Android phone.
//
// Once a minute, and at once whenever the kernel announces a switch to
// permissive, it reads the SELinux mode through su, switches it back to
// enforcing when it is anything else and appends a timestamped entry to a log
// in shared storage. While its module is switched off or to be removed in the
// root manager it stands down. When its module has been uninstalled it
// removes what is left of the module directory and stops every process of
// its name.
//
// This file holds the run and its passes: the log, its entries and their
// wait, the check of the module. It leaves running a command within its
// deadline to Command.cpp, the module's flags to ModuleFlags.cpp, and what
// the kernel tells of a switch (the reflex, who switched) to
// KernelEvents.cpp and the files after it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Command.h"
#include "KernelEvents.h"
#include "Main.h"
#include "ModuleFlags.h"
#include "PermissiveDomains.h"
#include "Text.h"

// For the commands whose status is not consulted: whether they took effect
// shows in what the supervisor reads next, or does not matter any more.
static void runIgnoringStatus(const std::string &command)
{
	const int status = runReported(command);
	static_cast<void>(status);
}

bool is文件()
{
	const std::string listing = captureReported(std::string("su -c 'ls ") + moduleFolder + "'");
	printLine(stdout, listing);
	return containsString(listing, "zuzaradozaru");
}

// Whether nothing is at the path: what cannot be looked at is no evidence
// that it is gone.
bool isGone(const std::string &path)
{
	struct stat found = {};
	return lstat(path.c_str(), &found) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// getenforce's answer, whatever ends its line left out.
bool isEnforcing(const std::string &modeText)
{
	std::string mode = modeText;
	mode.erase(mode.find_last_not_of(" \n\r\t") + 1);
	return mode == "Enforcing";
}

// Whether the clearing went through.
static bool clearLog(const std::string &logPath, Kernel *kernel = nullptr)
{
	const std::string command = "rm -f " + logPath;
	const bool cleared = runReported(command, kernel) == 0;
	printLine(stdout, cleared ? "文件删除成功" : "文件删除失败");
	return cleared;
}

// Whether shared storage is locked: until the owner first unlocks the phone
// after it boots, its folders show under encoded names (Android, which every
// phone's has, among them), and nothing below them can be opened or made.
// It is unlocked without a reboot. An Android folder that an app took away
// (one of Android 10 or before may rename it) looks the same from here: the
// entries wait either way, and the log has not gone with its folder but
// may come back with it. The guard tells the two apart.
bool isStorageLocked()
{
	struct stat found = {};
	return lstat("/data/media/0/Android", &found) != 0 && (errno == ENOENT || errno == ENOKEY);
}

// Whether something other than what the path is for (kind: S_IFDIR, a
// folder; S_IFREG, a file) stands there: a file where a folder goes, a
// folder where a file goes, or a symbolic link, which a command run as root
// would follow wherever it points.
static bool isInTheWay(const std::string &path, mode_t kind)
{
	struct stat found = {};
	return lstat(path.c_str(), &found) == 0 && (found.st_mode & S_IFMT) != kind;
}

// Whether the entries must wait for the log: before the owner's first
// unlock it cannot be reached, and once it can, its folder may be still to
// be made by the guard, or made again where something else took it away or
// took its name or the log's. Any app with access to all files may delete
// the folder, so that a missing one never ends the run: the guard makes it
// again.
static bool logWaits(const std::string &logFolder, const std::string &logPath)
{
	return isStorageLocked() || isGone(logFolder) || isInTheWay(logFolder, S_IFDIR) ||
		isInTheWay(logPath, S_IFREG);
}

// The most of the entries that one append carries: a day of them, 1,440
// lines of at most 66 bytes, with room to spare below the 128 KiB that one
// argument of a command may hold. No more than that is ever in the log.
constexpr std::size_t appendBytes = 98304;

// Whether the log is larger than the supervisor lets it grow, a day of
// entries, where its clearings have gone through (cleared): no append of its
// own made it so. An app with access to all files may make it as large as the
// file system allows (a sparse file, a block on disk), which refuses every
// append after, root's too. Only its size is read.
static bool isMadeTooLarge(const std::string &logPath, bool cleared)
{
	struct stat found = {};
	return cleared && lstat(logPath.c_str(), &found) == 0 && S_ISREG(found.st_mode) &&
		found.st_size > static_cast<off_t>(appendBytes);
}

// Appends the entries to the log, oldest first, in as few commands as
// appendBytes allows, each taken away once su has answered for it; whether
// all of them are. The entries are ctime's text and a status: nothing in
// them is syntax to either shell.
static bool appendEntries(
	std::vector<std::string> &entries, const std::string &logPath, Kernel &kernel)
{
	while (!entries.empty()) {
		std::string lines = entries.front();
		auto batchEnd = entries.begin() + 1;
		for (; batchEnd != entries.end() &&
			lines.size() + 1 + batchEnd->size() <= appendBytes;
			++batchEnd)
			lines += "\n" + *batchEnd;
		// Each command reaches su as one word: some su hand the words
		// after -c to the shell as they are, or take the second as a user.
		const std::string appendCommand = "su -c 'echo \"" + lines + "\"' >> " + logPath;
		printLine(stdout, appendCommand);
		if (runReported(appendCommand, &kernel) != 0)
			return false;
		printLine(stdout, "文件写入成功");
		entries.erase(entries.begin(), batchEnd);
	}
	return true;
}

// Appends the entries, logged counting those written. Held entries that
// could not all be written are kept for the next pass, SELinux guarded
// meanwhile: a supervisor that ended here would have the next one clear the
// day's log. So are the entries of an append that failed as the log's
// folder was taken away or its way barred: the log waits for the guard
// then. A log that someone else made too large to append to (where the
// clearings have gone through, cleared) is started afresh (startLogAfresh),
// saying so, and the entries appended to the new one: an app must not end
// the run. Whether the run goes on: a pass's own entry, with none held, that
// cannot be written where the log's folder stands, and the log is as the
// supervisor's appends left it or started afresh, ends it.
static bool writeEntries(std::vector<std::string> &entries, const std::string &logFolder,
	const std::string &logPath, std::size_t &logged, Kernel &kernel, bool cleared,
	const std::function<void()> &startLogAfresh)
{
	const bool ownEntryOnly = entries.size() == 1;
	std::size_t toWrite = entries.size();
	bool written = appendEntries(entries, logPath, kernel);
	logged += toWrite - entries.size();
	if (!written && !logWaits(logFolder, logPath) && isMadeTooLarge(logPath, cleared)) {
		printLine(stdout,
			"日志已被他人改动，无法再追加，重新开始记录\tthe log was changed by "
			"someone else so that nothing can be appended to it: it is started afresh");
		startLogAfresh();
		toWrite = entries.size();
		written = appendEntries(entries, logPath, kernel);
		logged += toWrite - entries.size();
	}
	if (written || logWaits(logFolder, logPath))
		return true;
	if (ownEntryOnly) {
		printLine(stderr, "无法写入文件");
		return false;
	}
	printLine(stdout,
		"暂存的条目未能写入日志，留待下次检查再写，暂存的条目数：" +
			std::to_string(entries.size()) +
			"\tthe held entries could not be written to the log: they wait for the "
			"next "
			"pass, held: " +
			std::to_string(entries.size()));
	return true;
}

constexpr std::chrono::seconds timeBetweenPasses(60);

// The wait after a pass whose entries are held. The guard makes the log
// folder once it reads that they wait for it: the pass that writes them
// comes soon after, not a minute later. Once until the log is written, so
// that a folder that cannot be made costs no more passes than that.
static std::chrono::seconds heldPassWithin(bool &folderAwaited)
{
	constexpr std::chrono::seconds folderMadeWithin(5);
	if (folderAwaited || isStorageLocked())
		return timeBetweenPasses;
	folderAwaited = true;
	return folderMadeWithin;
}

// The wait until the next pass, once the entries have been written or not:
// those that wait for the log are said to, counted.
static std::chrono::seconds untilNextPass(bool &folderAwaited,
	const std::vector<std::string> &entries, const std::string &logFolder,
	const std::string &logPath, std::size_t &logged)
{
	if (entries.empty() || !logWaits(logFolder, logPath)) {
		folderAwaited = folderAwaited && !entries.empty();
		return timeBetweenPasses;
	}
	// A folder taken away took the log with it.
	if (!isStorageLocked() && isGone(logFolder))
		logged = 0;
	printLine(stdout,
		"日志暂不能写入（开机后尚未解锁，或日志文件夹尚未建好），暂存的条目数：" +
			std::to_string(entries.size()));
	return heldPassWithin(folderAwaited);
}

static void closeIfOpen(int descriptor)
{
	if (descriptor >= 0)
		close(descriptor);
}

// The switch's status. A su that did not answer in time may answer the
// next time: SELinux must not stay permissive until the next pass for it.
static int switchToEnforcing(Kernel &kernel)
{
	const std::string command = "su -c 'setenforce 1'";
	const int status = runReported(command, &kernel);
	return status == pastDeadline ? runReported(command, &kernel) : status;
}

// Reads the mode and switches it to enforcing where it is not: the pass's
// status message. A switch that the reflex undid before it is told as
// switched back (undone), though the mode reads enforcing: the owner sees
// each time SELinux was found switched off. meanwhile is done while the
// mode is read.
static std::string enforce(bool undone, const std::function<void()> &meanwhile, Kernel &kernel)
{
	const std::string switched = "SELinux状态已修改为强制执行";
	if (isEnforcing(captureReported("su -c getenforce", meanwhile, &kernel)))
		return undone ? switched : "SELinux状态已为强制执行";
	// Refused or impossible (SELinux disabled): the log must not claim a
	// switch that did not happen.
	return switchToEnforcing(kernel) == 0 ? switched : "SELinux状态无法修改为强制执行";
}

// Whether the module has been uninstalled. A listing that failed or came
// back without the program is no uninstall while the program is still
// there: su may have failed or not answered, at boot before the manager's
// daemon is ready, say.
static bool isUninstalled()
{
	if (is文件())
		return false;
	if (isGone(std::string(moduleFolder) + "zuzaradozaru"))
		return true;
	printLine(stdout, "模块目录的列表中没有本程序，但程序文件仍在：模块未卸载，继续守护");
	return false;
}

// Now, in ctime's form without its line feed: one line per entry.
static std::string passTimestamp()
{
	const std::time_t now = std::time(nullptr);
	const char *calendarTime = std::ctime(&now);
	std::string timestamp = calendarTime != nullptr ? calendarTime : "";
	if (!timestamp.empty() && timestamp.back() == '\n')
		timestamp.pop_back();
	return timestamp;
}

// Caught rather than ignored: an ignored signal would stay ignored in every
// command the supervisor starts.
static void ignoreBrokenPipe(int /*signal*/) {}

int main()
{
	// A console whose reader has gone must not stop the enforcing.
	static_cast<void>(std::signal(SIGPIPE, ignoreBrokenPipe));
	// An ignored SIGCHLD, inherited, would have the kernel reap each
	// command before its status could be had.
	static_cast<void>(std::signal(SIGCHLD, SIG_DFL));

	const std::string logFolder = "/data/media/0/Android/vuzev";
	const std::string logPath = logFolder + "/日志.log";
	// A day of passes, and of entries; the log is started afresh after that
	// many.
	const int clearingThreshold = 1440;

	// The log holds only the appends since, a day at most.
	bool logCleared = clearLog(logPath);
	// A log that could not be reached is cleared once it can be.
	bool clearingDue = isStorageLocked();
	printLine(stdout, std::string("当前文件名：") + __FILE__);

	if (isUninstalled()) {
		// Take away what is left and stop every copy of this program,
		// this one included.
		runIgnoringStatus(std::string("su -c 'rm -r ") + moduleFolder + "'");
		runIgnoringStatus("killall zuzaradozaru");
		return 1;
	}

	Kernel kernel;
	kernel.selinuxEvents = openSelinuxEvents(true);
	kernel.auditRecords = openWhoSwitched();
	kernel.enforce = openEnforce();
	static_cast<void>(startReflexThread(kernel, openSelinuxEvents(false)));
	// Read once the reflex runs on its own: the read never holds it back.
	watchPermissiveDomains(kernel.permissive);
#ifdef __GLIBC__
	// The heap gives back the pages that the start's reads took and freed
	// (a writer's /proc, the policy's types), which it would keep asleep.
	static_cast<void>(malloc_trim(0));
#endif
	// The entries that wait for the log, oldest first.
	std::vector<std::string> entries;
	int passCount = 0;
	// The entries written since the log was last cleared.
	std::size_t logged = 0;
	// The soon pass for a folder to be made has been had since the log was
	// last written: one that cannot be made costs no more passes than that.
	bool folderAwaited = false;
	const auto startLogAfresh = [&] {
		logCleared = clearLog(logPath, &kernel);
		passCount = 0;
		logged = 0;
	};
	for (;;) {
		if (isSwitchedOff()) {
			tellSwitchesAgain(kernel);
			printLine(stdout, "模块已在管理器中停用或待移除，本次不检查SELinux");
			// The records of a switch meanwhile are read in the waits that
			// follow.
			awaitNextPass(kernel, timeBetweenPasses);
			continue;
		}
		if (++passCount >= clearingThreshold) {
			startLogAfresh();
			clearingDue = clearingDue || isStorageLocked();
		}

		const std::string timestamp = passTimestamp();
		// What the reflex undoes from here on is the next pass's to log.
		const bool undone = takeUndone(kernel);
		const std::string status = enforce(
			undone,
			[&] {
				if (kernel.recordsDue)
					awaitRecordsOfTheSwitch(kernel);
			},
			kernel);
		tellSwitchesAgain(kernel);
		printLine(stdout, status);

		// A day's at most, as many as the log holds.
		entries.push_back(timestamp + " " + status);
		if (entries.size() > static_cast<std::size_t>(clearingThreshold))
			entries.erase(entries.begin());
		if (!logWaits(logFolder, logPath)) {
			// What was cleared while the log could not be reached; and
			// never more than a day in the log, held entries and all.
			if (clearingDue ||
				logged + entries.size() >
					static_cast<std::size_t>(clearingThreshold))
				startLogAfresh();
			clearingDue = false;
			if (!writeEntries(entries, logFolder, logPath, logged, kernel, logCleared,
				    startLogAfresh)) {
				endReflexThread(kernel);
				for (const int descriptor :
					{kernel.selinuxEvents, kernel.auditRecords, kernel.enforce,
						kernel.switches.last.process})
					closeIfOpen(descriptor);
				return 1;
			}
		}
		awaitNextPass(
			kernel, untilNextPass(folderAwaited, entries, logFolder, logPath, logged));
	}
}

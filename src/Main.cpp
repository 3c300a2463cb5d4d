// zuzaradozaru: keeps SELinux enforcing on a rooted Android phone.
//
// Once a minute, and at once whenever the kernel announces a switch to
// permissive, it reads the SELinux mode through su, switches it back to
// enforcing when it is anything else and appends a timestamped entry to a log
// in shared storage. While its module is switched off or to be removed in the
// root manager it stands down. When its module has been uninstalled it
// removes what is left of the module directory and stops every process of
// its name.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KernelEvents.h"
#include "Main.h"
#include "Text.h"

// The phone's system shell: /bin/sh from Android 10 on, before that only
// /system/bin/sh. Looked for once, at the first command.
const char *systemShell()
{
	static const char *const shell =
		access("/bin/sh", X_OK) == 0 ? "/bin/sh" : "/system/bin/sh";
	return shell;
}

// How long a command may take. A su round trip takes tens of milliseconds,
// a few seconds at worst while the phone boots; one that takes this long has
// a root manager behind it that does not answer, and waiting on would leave
// SELinux unguarded for as long as it does not.
constexpr std::chrono::seconds commandDeadline(30);

// Starts the command line as system() and popen() do, but through the
// phone's system shell, its standard output on output (or the program's
// own, with -1), with the signal mask given; the shell's pid, or -1 where it
// cannot be started. The command gets the program's environment and streams,
// and the SIGPIPE handler back at its default, as exec leaves every caught
// signal. It leads a session of its own, so that whatever it starts can be
// ended with it, and a terminal's job control can stop none of it.
pid_t startShellCommand(const std::string &command, int output, const sigset_t &mask)
{
	posix_spawn_file_actions_t actions;
	if (posix_spawn_file_actions_init(&actions) != 0)
		return -1;
	posix_spawnattr_t attributes;
	if (posix_spawnattr_init(&attributes) != 0) {
		posix_spawn_file_actions_destroy(&actions);
		return -1;
	}
	pid_t shell = -1;
	// posix_spawn takes its arguments as writable text.
	char name[] = "sh";
	char option[] = "-c";
	std::string line = command;
	char *const arguments[] = {name, option, line.data(), nullptr};
	if (posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK) !=
			0 ||
		posix_spawnattr_setsigmask(&attributes, &mask) != 0 ||
		(output >= 0 &&
			posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) != 0) ||
		posix_spawn(&shell, systemShell(), &actions, &attributes, arguments, environ) != 0)
		shell = -1;
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
	return shell;
}

// Whether the shell has ended, its status then in status, as system() gives
// it; one that cannot be waited for (ECHILD) has ended with -1.
bool hasEnded(pid_t shell, int &status)
{
	const pid_t waited = waitpid(shell, &status, WNOHANG);
	if (waited < 0)
		status = -1;
	return waited == shell || waited < 0;
}

// Appends what the output holds now; at its end, or where it fails for
// good, it is watched no more.
void readOutput(pollfd &output, std::string &text)
{
	constexpr std::size_t pieceSize = 4096;
	char piece[pieceSize];
	const ssize_t received = read(output.fd, piece, sizeof piece);
	if (received > 0)
		text.append(piece, static_cast<std::size_t>(received));
	else if (received == 0 || (errno != EINTR && errno != EAGAIN))
		output.fd = -1;
}

// Takes what poll found ready while a command runs (as awaitShell watches
// it): the kernel's word first, for the reflex; then the signal of the
// shell's end, only taken away, as waitpid tells the end; then the output.
void takeReady(pollfd (&watched)[4], std::string &output, Kernel *kernel)
{
	if (watched[2].revents != 0 || watched[3].revents != 0)
		kernel->switched = heard(watched[2], watched[3], *kernel) || kernel->switched;
	if (watched[0].revents != 0) {
		signalfd_siginfo signal = {};
		const ssize_t taken = read(watched[0].fd, &signal, sizeof signal);
		static_cast<void>(taken);
	}
	if (watched[1].revents != 0)
		readOutput(watched[1], output);
}

// Waits until the shell has ended and its output (watched[1], or -1 for
// none) has been read to its end, appended to output, or until the end;
// then its session is killed, whoever still holds the pipe. watched[0] is a
// signalfd of SIGCHLD. Meanwhile the kernel's word is heeded, where kernel
// is given (its audit records, then its announcements, follow in watched),
// the reflex first. The shell's status as system() gives it: its exit
// status times 256, or the signal that ended it; -1 where it could not be
// waited for; or pastDeadline.
int awaitShell(pid_t shell, pollfd (&watched)[4], std::string &output,
	std::chrono::steady_clock::time_point end, Kernel *kernel)
{
	using Clock = std::chrono::steady_clock;
	int status = -1;
	bool due = false;
	for (;;) {
		// poll passes over the descriptors set to -1.
		if (watched[0].fd >= 0 && hasEnded(shell, status))
			watched[0].fd = -1;
		if (watched[0].fd < 0 && watched[1].fd < 0)
			return status;
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		if (due || left.count() <= 0)
			break;
		const int readyCount = poll(watched, 4, static_cast<int>(left.count()));
		// Past the deadline by poll's word as by the clock's.
		due = readyCount == 0;
		if (readyCount < 0 && errno != EINTR)
			break;
		if (readyCount > 0)
			takeReady(watched, output, kernel);
	}
	kill(-shell, SIGKILL);
	while (watched[0].fd >= 0 && waitpid(shell, &status, 0) < 0 && errno == EINTR) {
	}
	return pastDeadline;
}

// Runs the command line through the shell to its end, or for at most
// deadline, its standard output appended to output (nullptr: the program's
// own), doing meanwhile (if any) once it has started, and heeding the
// kernel (if given) while it runs. The deadline runs from meanwhile's end: a
// command that answered while it was done has answered in time, however
// long it took. The status as awaitShell gives it; one that cannot be
// started is -1.
int runCommand(const std::string &command, std::string *output, std::chrono::milliseconds deadline,
	const std::function<void()> &meanwhile, Kernel *kernel)
{
	// SIGCHLD held back for the signalfd, the command given the mask as it was.
	sigset_t childSignal;
	sigset_t previousMask;
	sigemptyset(&childSignal);
	sigaddset(&childSignal, SIGCHLD);
	if (sigprocmask(SIG_BLOCK, &childSignal, &previousMask) != 0)
		return -1;
	int status = -1;
	const int childEnded = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
	int ends[2] = {-1, -1};
	// Close-on-exec: the command gets only the write end, as its output.
	if (childEnded >= 0 && (output == nullptr || pipe2(ends, O_CLOEXEC) == 0)) {
		const pid_t shell = startShellCommand(command, ends[1], previousMask);
		if (ends[1] >= 0)
			close(ends[1]);
		if (shell >= 0 && meanwhile)
			meanwhile();
		const auto end = std::chrono::steady_clock::now() + deadline;
		std::string captured;
		pollfd watched[] = {{childEnded, POLLIN, 0}, {ends[0], POLLIN, 0},
			{kernel != nullptr ? kernel->auditRecords : -1, POLLIN, 0},
			{kernel != nullptr ? kernel->selinuxEvents : -1, POLLIN, 0}};
		if (shell >= 0)
			status = awaitShell(shell, watched, captured, end, kernel);
		if (ends[0] >= 0)
			close(ends[0]);
		if (output != nullptr)
			*output += captured;
	}
	if (childEnded >= 0)
		close(childEnded);
	static_cast<void>(sigprocmask(SIG_SETMASK, &previousMask, nullptr));
	return status;
}

int runShellCommand(const std::string &command, Kernel *kernel)
{
	return runCommand(command, nullptr, commandDeadline, nullptr, kernel);
}

// What the command printed, as fgets pieces of a 128-byte buffer give it: a
// NUL byte cuts its piece short, and a piece ends after a line feed or 127
// bytes. Nothing from a command ended at its deadline. Its status, as
// runShellCommand gives it, goes to status. meanwhile and kernel, as
// runCommand takes them.
std::string executeShellCommand(const std::string &command, int *status,
	const std::function<void()> &meanwhile, Kernel *kernel)
{
	std::string printed;
	const int ended = runCommand(command, &printed, commandDeadline, meanwhile, kernel);
	if (status != nullptr)
		*status = ended;
	std::string output;
	if (ended == pastDeadline)
		return output;
	constexpr std::size_t pieceSize = 127;
	for (std::size_t start = 0; start < printed.size();) {
		const std::size_t size = std::min(pieceSize, printed.size() - start);
		const char *piece = printed.data() + start;
		const void *lineEnd = std::memchr(piece, '\n', size);
		const std::size_t pieceEnd = lineEnd == nullptr
			? size
			: static_cast<std::size_t>(static_cast<const char *>(lineEnd) - piece) + 1;
		const void *nul = std::memchr(piece, '\0', pieceEnd);
		output.append(piece,
			nul == nullptr
				? pieceEnd
				: static_cast<std::size_t>(static_cast<const char *>(nul) - piece));
		start += pieceEnd;
	}
	return output;
}

bool deleteFile(const std::string &path)
{
	// Quoted, so that the shell sees the whole path as one word and nothing
	// in it as syntax.
	std::string command = "rm '";
	for (const char character : path) {
		if (character == '\'')
			command += "'\\''";
		else
			command += character;
	}
	command += "'";
	return runShellCommand(command) == 0;
}

bool fileExists(const std::string &path)
{
	FILE *file = std::fopen(path.c_str(), "r");
	if (file == nullptr)
		return false;
	// Opened for reading only: closing it cannot lose anything.
	static_cast<void>(std::fclose(file));
	return true;
}

// The command's status, as runShellCommand gave it. A command ended at its
// deadline is named on the console: the root manager's su most likely did
// not answer.
int reported(const std::string &command, int status)
{
	if (status == pastDeadline)
		printLine(stdout,
			"命令" + std::to_string(commandDeadline.count()) + "秒内未结束，已终止：" +
				command);
	return status;
}

int runReported(const std::string &command, Kernel *kernel = nullptr)
{
	return reported(command, runShellCommand(command, kernel));
}

std::string captureReported(const std::string &command,
	const std::function<void()> &meanwhile = nullptr, Kernel *kernel = nullptr)
{
	int status = 0;
	std::string output = executeShellCommand(command, &status, meanwhile, kernel);
	static_cast<void>(reported(command, status));
	return output;
}

// For the commands whose status is not consulted: whether they took effect
// shows in what the supervisor reads next, or does not matter any more.
void runIgnoringStatus(const std::string &command)
{
	const int status = runReported(command);
	static_cast<void>(status);
}

bool is文件()
{
	const std::string listing = captureReported("su -c 'ls /data/adb/modules/vuzev/'");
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

void clearLog(const std::string &logPath, Kernel *kernel = nullptr)
{
	const std::string command = "rm -f " + logPath;
	printLine(stdout, runReported(command, kernel) == 0 ? "文件删除成功" : "文件删除失败");
}

// Whether shared storage is locked: until the owner first unlocks the phone
// after it boots, its folders show under encoded names (Android, which every
// phone's has, among them), and nothing below them can be opened or made.
// It is unlocked without a reboot.
bool isStorageLocked()
{
	struct stat found = {};
	return lstat("/data/media/0/Android", &found) != 0 && (errno == ENOENT || errno == ENOKEY);
}

// Whether something other than what the path is for (kind: S_IFDIR, a
// folder; S_IFREG, a file) stands there: a file where a folder goes, a
// folder where a file goes, or a symbolic link, which a command run as root
// would follow wherever it points.
bool isInTheWay(const std::string &path, mode_t kind)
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
bool logWaits(const std::string &logFolder, const std::string &logPath)
{
	return isStorageLocked() || isGone(logFolder) || isInTheWay(logFolder, S_IFDIR) ||
		isInTheWay(logPath, S_IFREG);
}

// The most of the entries that one append carries: a day of them, 1,440
// lines of at most 66 bytes, with room to spare below the 128 KiB that one
// argument of a command may hold.
constexpr std::size_t appendBytes = 98304;

// Appends the entries to the log, oldest first, in as few commands as
// appendBytes allows, each taken away once su has answered for it; whether
// all of them are. The entries are ctime's text and a status: nothing in
// them is syntax to either shell.
bool appendEntries(std::vector<std::string> &entries, const std::string &logPath, Kernel &kernel)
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
// then. Whether the run goes on: a pass's own entry, with none held, that
// cannot be written where the log's folder stands ends it.
bool writeEntries(std::vector<std::string> &entries, const std::string &logFolder,
	const std::string &logPath, std::size_t &logged, Kernel &kernel)
{
	const std::size_t toWrite = entries.size();
	const bool written = appendEntries(entries, logPath, kernel);
	logged += toWrite - entries.size();
	if (written || logWaits(logFolder, logPath))
		return true;
	if (toWrite == 1) {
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
std::chrono::seconds heldPassWithin(bool &folderAwaited)
{
	constexpr std::chrono::seconds folderMadeWithin(5);
	if (folderAwaited || isStorageLocked())
		return timeBetweenPasses;
	folderAwaited = true;
	return folderMadeWithin;
}

void closeIfOpen(int descriptor)
{
	if (descriptor >= 0)
		close(descriptor);
}

// The switch's status. A su that did not answer in time may answer the
// next time: SELinux must not stay permissive until the next pass for it.
int switchToEnforcing(Kernel &kernel)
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
std::string enforce(bool undone, const std::function<void()> &meanwhile, Kernel &kernel)
{
	const std::string switched = "SELinux状态已修改为强制执行";
	if (isEnforcing(captureReported("su -c getenforce", meanwhile, &kernel)))
		return undone ? switched : "SELinux状态已为强制执行";
	// Refused or impossible (SELinux disabled): the log must not claim a
	// switch that did not happen.
	return switchToEnforcing(kernel) == 0 ? switched : "SELinux状态无法修改为强制执行";
}

// Whether the owner has switched the module off or marked it for removal in
// the root manager, whose flags no manager acts on before the next boot: the
// owner's say holds until the flag goes again.
bool isSwitchedOff()
{
	return fileExists("/data/adb/modules/vuzev/disable") ||
		fileExists("/data/adb/modules/vuzev/remove");
}

// Whether the module has been uninstalled. A listing that failed or came
// back without the program is no uninstall while the program is still
// there: su may have failed or not answered, at boot before the manager's
// daemon is ready, say.
bool isUninstalled()
{
	if (is文件())
		return false;
	if (isGone("/data/adb/modules/vuzev/zuzaradozaru"))
		return true;
	printLine(stdout, "模块目录的列表中没有本程序，但程序文件仍在：模块未卸载，继续守护");
	return false;
}

// Now, in ctime's form without its line feed: one line per entry.
std::string passTimestamp()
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
void ignoreBrokenPipe(int /*signal*/) {}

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

	clearLog(logPath);
	// A log that could not be reached is cleared once it can be.
	bool clearingDue = isStorageLocked();
	printLine(stdout, std::string("当前文件名：") + __FILE__);

	if (isUninstalled()) {
		// Take away what is left and stop every copy of this program,
		// this one included.
		runIgnoringStatus("su -c 'rm -r /data/adb/modules/vuzev/'");
		runIgnoringStatus("killall zuzaradozaru");
		return 1;
	}

	Kernel kernel;
	kernel.selinuxEvents = openSelinuxEvents();
	kernel.auditRecords = openWhoSwitched();
	kernel.enforce = openEnforce();
	// The entries that wait for the log, oldest first.
	std::vector<std::string> entries;
	int passCount = 0;
	// The entries written since the log was last cleared.
	std::size_t logged = 0;
	// The soon pass for a folder to be made has been had since the log was
	// last written: one that cannot be made costs no more passes than that.
	bool folderAwaited = false;
	const auto startLogAfresh = [&] {
		clearLog(logPath, &kernel);
		passCount = 0;
		logged = 0;
	};
	for (;;) {
		if (isSwitchedOff()) {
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
		const bool undone = kernel.undone;
		kernel.undone = false;
		const std::string status = enforce(
			undone,
			[&] {
				if (kernel.recordsDue)
					awaitRecordsOfTheSwitch(kernel);
			},
			kernel);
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
			if (!writeEntries(entries, logFolder, logPath, logged, kernel)) {
				for (const int descriptor :
					{kernel.selinuxEvents, kernel.auditRecords, kernel.enforce})
					closeIfOpen(descriptor);
				return 1;
			}
		}
		if (!entries.empty() && logWaits(logFolder, logPath)) {
			// A folder taken away took the log with it.
			if (!isStorageLocked() && isGone(logFolder))
				logged = 0;
			printLine(stdout,
				"日志暂不能写入（开机后尚未解锁，或日志文件夹尚未建好），暂存的条目"
				"数：" + std::to_string(entries.size()));
			awaitNextPass(kernel, heldPassWithin(folderAwaited));
			continue;
		}
		folderAwaited = folderAwaited && !entries.empty();
		awaitNextPass(kernel, timeBetweenPasses);
	}
}

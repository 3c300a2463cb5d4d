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
#include <deque>
#include <string>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "WhoSwitched.h"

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
// The status of a command that was ended at its deadline: no status that
// system() gives.
constexpr int pastDeadline = -2;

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

// Waits until the shell has ended and its output (watched[1], or -1 for
// none) has been read to its end, appended to output, or until the end;
// then its session is killed, whoever still holds the pipe. watched[0] is a
// signalfd of SIGCHLD. The shell's status as system() gives it: its exit
// status times 256, or the signal that ended it; -1 where it could not be
// waited for; or pastDeadline.
int awaitShell(pid_t shell, pollfd (&watched)[2], std::string &output,
	std::chrono::steady_clock::time_point end)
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
		const int readyCount = poll(watched, 2, static_cast<int>(left.count()));
		// Past the deadline by poll's word as by the clock's.
		due = readyCount == 0;
		if (readyCount < 0 && errno != EINTR)
			break;
		if (readyCount > 0 && watched[0].revents != 0) {
			// Only taken away: the shell's end is told by waitpid.
			signalfd_siginfo signal = {};
			const ssize_t taken = read(watched[0].fd, &signal, sizeof signal);
			static_cast<void>(taken);
		}
		if (readyCount > 0 && watched[1].revents != 0)
			readOutput(watched[1], output);
	}
	kill(-shell, SIGKILL);
	while (watched[0].fd >= 0 && waitpid(shell, &status, 0) < 0 && errno == EINTR) {
	}
	return pastDeadline;
}

// Runs the command line through the shell to its end, or for at most
// deadline, its standard output appended to output (nullptr: the program's
// own). The status as awaitShell gives it; one that cannot be started is -1.
int runCommand(const std::string &command, std::string *output, std::chrono::milliseconds deadline)
{
	const auto end = std::chrono::steady_clock::now() + deadline;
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
		std::string captured;
		pollfd watched[] = {{childEnded, POLLIN, 0}, {ends[0], POLLIN, 0}};
		if (shell >= 0)
			status = awaitShell(shell, watched, captured, end);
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

int runShellCommand(const std::string &command)
{
	return runCommand(command, nullptr, commandDeadline);
}

// What the command printed, as fgets pieces of a 128-byte buffer give it: a
// NUL byte cuts its piece short, and a piece ends after a line feed or 127
// bytes. Nothing from a command ended at its deadline. Its status, as
// runShellCommand gives it, goes to status.
std::string executeShellCommand(const std::string &command, int *status = nullptr)
{
	std::string printed;
	const int ended = runCommand(command, &printed, commandDeadline);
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

bool containsString(const std::string &text, const std::string &wanted)
{
	return text.find(wanted) != std::string::npos;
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

// Flushed at once, so that the line stays in order with what the next
// command prints on the same terminal, file or pipe. A console that cannot be
// written to has nowhere to report it: the passes go on without it.
void printLine(FILE *stream, const std::string &line)
{
	static_cast<void>(std::fprintf(stream, "%s\n", line.c_str()));
	static_cast<void>(std::fflush(stream));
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

int runReported(const std::string &command)
{
	return reported(command, runShellCommand(command));
}

std::string captureReported(const std::string &command)
{
	int status = 0;
	std::string output = executeShellCommand(command, &status);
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

void clearLog(const std::string &logPath)
{
	const std::string command = "rm -f " + logPath;
	printLine(stdout, runReported(command) == 0 ? "文件删除成功" : "文件删除失败");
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

// Whether the entries must wait for the log: before the owner's first
// unlock it cannot be reached, and once it can, its folder may be still to
// be made by the guard.
bool logWaits(const std::deque<std::string> &entries, const std::string &logFolder)
{
	return isStorageLocked() || (entries.size() > 1 && isGone(logFolder));
}

// Appends the entries to the log, oldest first, each taken away once it is
// there; whether all of them are.
bool appendEntries(std::deque<std::string> &entries, const std::string &logPath)
{
	while (!entries.empty()) {
		// Each command reaches su as one word: some su hand the words
		// after -c to the shell as they are, or take the second as a user.
		const std::string appendCommand =
			"su -c 'echo \"" + entries.front() + "\"' >> " + logPath;
		printLine(stdout, appendCommand);
		if (runReported(appendCommand) != 0)
			return false;
		printLine(stdout, "文件写入成功");
		entries.pop_front();
	}
	return true;
}

// A socket of the kernel's, bound to one of its multicast groups, or -1
// where the kernel has none or this process may not listen. No command
// inherits it.
int openNetlink(int protocol, sockaddr_nl address)
{
	const int kernel = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
	if (kernel < 0)
		return -1;
	address.nl_family = AF_NETLINK;
	sockaddr generic = {};
	static_assert(sizeof address <= sizeof generic);
	std::memcpy(&generic, &address, sizeof address);
	if (bind(kernel, &generic, sizeof address) != 0) {
		close(kernel);
		return -1;
	}
	return kernel;
}

// The kernel's announcements of SELinux's changes.
int openSelinuxEvents()
{
	sockaddr_nl address = {};
	address.nl_groups = SELNL_GRP_AVC;
	return openNetlink(NETLINK_SELINUX, address);
}

// The kernel's audit records as it makes them, from the group that any root
// process may read (CAP_AUDIT_READ), audit daemon or not.
int openAuditRecords()
{
	sockaddr_nl address = {};
	address.nl_groups = 1U << (AUDIT_NLGRP_READLOG - 1);
	const int records = openNetlink(NETLINK_AUDIT, address);
	// Room for a storm's records: what overflows is lost, never waited for.
	const int room = 1 << 20;
	if (records >= 0 &&
		setsockopt(records, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
		static_cast<void>(setsockopt(records, SOL_SOCKET, SO_RCVBUF, &room, sizeof room));
	return records;
}

// Whether one datagram of announcements says that SELinux went permissive.
// What is short or malformed says nothing.
bool announcesPermissive(const char *datagram, std::size_t length)
{
	std::size_t offset = 0;
	while (offset + sizeof(nlmsghdr) <= length) {
		nlmsghdr header = {};
		std::memcpy(&header, datagram + offset, sizeof header);
		if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset)
			return false;
		if (header.nlmsg_type == SELNL_MSG_SETENFORCE &&
			header.nlmsg_len >= NLMSG_LENGTH(sizeof(selnl_msg_setenforce))) {
			selnl_msg_setenforce announcement = {};
			std::memcpy(&announcement, datagram + offset + NLMSG_HDRLEN,
				sizeof announcement);
			if (announcement.val == 0)
				return true;
		}
		offset += NLMSG_ALIGN(header.nlmsg_len);
	}
	return false;
}

// What one datagram of announcements says: 1 that SELinux went permissive
// or that some of what the kernel said was lost, 0 nothing, -1 that the
// socket fails for good.
int readAnnouncements(int selinuxEvents)
{
	// An announcement is a few dozen bytes.
	constexpr std::size_t datagramSize = 4096;
	alignas(nlmsghdr) char datagram[datagramSize];
	const ssize_t received = recv(selinuxEvents, datagram, sizeof datagram, MSG_DONTWAIT);
	if (received >= 0)
		return announcesPermissive(datagram, static_cast<std::size_t>(received)) ? 1 : 0;
	if (errno == ENOBUFS)
		return 1;
	return errno == EINTR || errno == EAGAIN ? 0 : -1;
}

// Takes away the announcements that are queued: the pass to come covers
// every switch they tell of, and a full queue would take the next ones.
void drainAnnouncements(int selinuxEvents)
{
	constexpr int mostDatagrams = 4096;
	alignas(nlmsghdr) char datagram[NLMSG_SPACE(sizeof(selnl_msg_setenforce))];
	for (int taken = 0; taken < mostDatagrams; ++taken)
		if (recv(selinuxEvents, datagram, sizeof datagram, MSG_DONTWAIT) < 0 &&
			errno != ENOBUFS)
			return;
}

// Tells on the console who switched SELinux to permissive, from a datagram
// of audit records; whether it told of such a switch. writer keeps who the
// last AVC record of setenforce names until the record of the new mode
// comes: the writer is read at once, as it may end at any moment. A switch
// that no AVC record came before means that the kernel records no writer:
// told once, and the records are read no more.
bool toldWhoSwitched(
	const char *datagram, std::size_t length, std::string &writer, int &auditRecords)
{
	for (const auto &[type, text] : auditRecordsOf(datagram, length)) {
		if (type == AUDIT_AVC && containsString(text, "granted") &&
			containsString(text, "{ setenforce }")) {
			constexpr int decimal = 10;
			writer = whoSwitched(
				static_cast<pid_t>(std::strtol(
					auditField(text, "pid").c_str(), nullptr, decimal)),
				auditText(text, "comm"), auditField(text, "scontext"));
			continue;
		}
		if (type != AUDIT_MAC_STATUS)
			continue;
		const bool permissive = auditField(text, "enforcing") == "0" &&
			auditField(text, "old_enforcing") == "1";
		if (permissive && writer.empty()) {
			printLine(stdout,
				"无法得知是谁切换了SELinux：内核没有记下切换者（本模块的 "
				"sepolicy.rule 未生效）\tcannot tell who switches SELinux: the "
				"kernel does not record the writer (the module's sepolicy.rule was "
				"not applied)");
			close(auditRecords);
			auditRecords = -1;
			return true;
		}
		if (permissive)
			printLine(stdout, "SELinux已被切换为宽容模式：" + writer);
		writer.clear();
		if (permissive)
			return true;
	}
	return false;
}

// Reads a datagram of audit records: 1 where it told of a switch to
// permissive, 0 otherwise. A socket that fails for good is closed.
int readAuditRecords(int &auditRecords, std::string &writer)
{
	// A record is at most 8970 bytes.
	constexpr std::size_t datagramSize = 16384;
	alignas(nlmsghdr) char datagram[datagramSize];
	const ssize_t received = recv(auditRecords, datagram, sizeof datagram, MSG_DONTWAIT);
	if (received >= 0)
		return toldWhoSwitched(
			       datagram, static_cast<std::size_t>(received), writer, auditRecords)
			? 1
			: 0;
	if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
		close(auditRecords);
		auditRecords = -1;
	}
	return 0;
}

// The kernel announces a switch inside the writer's own write, and its
// audit thread sends the records of it a moment later: the pass waits for
// them, at most 50 ms, so that they are read while the writer still runs.
void awaitRecordsOfTheSwitch(int &auditRecords, std::string &writer)
{
	using Clock = std::chrono::steady_clock;
	constexpr std::chrono::milliseconds recordsFollowWithin(50);
	const Clock::time_point end = Clock::now() + recordsFollowWithin;
	while (auditRecords >= 0) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		pollfd ready = {auditRecords, POLLIN, 0};
		if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0)
			return;
		if (ready.revents != 0 && readAuditRecords(auditRecords, writer) == 1)
			return;
	}
}

// Reads what the kernel said, as poll found it ready on the audit records
// (kernel[0]) and the announcements (kernel[1]): whether it ends the wait
// for the next pass. A socket that fails for good is closed, or watched no
// more. told keeps whether the records of a switch came before its
// announcement.
bool endsTheWait(pollfd (&kernel)[2], std::string &writer, bool &told)
{
	if (kernel[0].revents != 0 && readAuditRecords(kernel[0].fd, writer) == 1) {
		if (kernel[1].fd < 0)
			return true;
		// Its announcement, which came first, ends the wait.
		told = true;
	}
	const int said = kernel[1].revents != 0 ? readAnnouncements(kernel[1].fd) : 0;
	if (said == 1 && !told && kernel[0].fd >= 0)
		awaitRecordsOfTheSwitch(kernel[0].fd, writer);
	if (said == 1)
		drainAnnouncements(kernel[1].fd);
	// A socket that fails for good is slept through, not spun on.
	if (said < 0)
		kernel[1].fd = -1;
	return said == 1;
}

// Until the next pass: at most longest, and not a moment longer once the
// kernel says that SELinux went permissive or that some of what it said was
// lost (a pass too many costs little; a switch missed, a minute). The audit
// records of a switch, where they can be read, are told on the console as
// they come, the writer read first; writer keeps who the last AVC record
// named until its switch's record comes, which may be in the next wait.
// Without the kernel's announcements, a sleep, but for the records.
void awaitNextPass(
	int selinuxEvents, int &auditRecords, std::string &writer, std::chrono::seconds longest)
{
	using Clock = std::chrono::steady_clock;
	const Clock::time_point end = Clock::now() + longest;
	pollfd kernel[] = {{auditRecords, POLLIN, 0}, {selinuxEvents, POLLIN, 0}};
	bool told = false;
	bool over = false;
	while (!over && (kernel[0].fd >= 0 || kernel[1].fd >= 0)) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		const int readyCount =
			left.count() > 0 ? poll(kernel, 2, static_cast<int>(left.count())) : 0;
		// Its time is up by poll's word as by the clock's: a clock that
		// lags behind poll's must not make the one wait many.
		over = readyCount == 0 || (readyCount > 0 && endsTheWait(kernel, writer, told));
		if (readyCount < 0 && errno != EINTR)
			break;
	}
	auditRecords = kernel[0].fd;
	const auto left = std::chrono::ceil<std::chrono::seconds>(end - Clock::now());
	if (!over && left.count() > 0)
		sleep(static_cast<unsigned int>(left.count()));
}

// The switch's status. A su that did not answer in time may answer the
// next time: SELinux must not stay permissive until the next pass for it.
int switchToEnforcing()
{
	const std::string command = "su -c 'setenforce 1'";
	const int status = runReported(command);
	return status == pastDeadline ? runReported(command) : status;
}

// Reads the mode and switches it to enforcing where it is not: the pass's
// status message.
std::string enforce()
{
	if (isEnforcing(captureReported("su -c getenforce")))
		return "SELinux状态已为强制执行";
	// Refused or impossible (SELinux disabled): the log must not claim a
	// switch that did not happen.
	return switchToEnforcing() == 0 ? "SELinux状态已修改为强制执行"
					: "SELinux状态无法修改为强制执行";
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

// The audit records that tell who switched SELinux, or -1, said once.
int openWhoSwitched()
{
	const int auditRecords = openAuditRecords();
	if (auditRecords < 0)
		printLine(stdout,
			"无法得知是谁切换了SELinux：读不到内核的审计记录\tcannot tell who "
			"switches SELinux: the kernel's audit records cannot be read");
	else
		// The first switch is told as readily as the next ones: the
		// code and files that a writer is read with are at hand.
		static_cast<void>(whoSwitched(getpid(), "zuzaradozaru", ""));
	return auditRecords;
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
	// A day of passes; the log is started afresh after that many.
	const int clearingThreshold = 1440;
	const std::chrono::seconds timeBetweenPasses(60);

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

	const int selinuxEvents = openSelinuxEvents();
	int auditRecords = openWhoSwitched();
	// Who the kernel's last record of a setenforce named, until its switch's.
	std::string writer;
	// The entries that wait for the log, oldest first.
	std::deque<std::string> entries;
	int passCount = 0;
	for (;;) {
		// Switched off or removed in the root manager, whose flags no
		// manager acts on before the next boot: the owner's say holds
		// until the flag goes again.
		if (fileExists("/data/adb/modules/vuzev/disable") ||
			fileExists("/data/adb/modules/vuzev/remove")) {
			printLine(stdout, "模块已在管理器中停用或待移除，本次不检查SELinux");
			awaitNextPass(selinuxEvents, auditRecords, writer, timeBetweenPasses);
			continue;
		}
		if (++passCount >= clearingThreshold) {
			clearLog(logPath);
			clearingDue = clearingDue || isStorageLocked();
			passCount = 0;
		}

		const std::string timestamp = passTimestamp();
		const std::string status = enforce();
		printLine(stdout, status);

		// A day's at most, as many as the log holds.
		entries.push_back(timestamp + " " + status);
		if (entries.size() > static_cast<std::size_t>(clearingThreshold))
			entries.pop_front();
		if (logWaits(entries, logFolder)) {
			printLine(stdout,
				"日志暂不能写入（开机后尚未解锁，或日志文件夹尚未建好），暂存的条目"
				"数：" + std::to_string(entries.size()));
			awaitNextPass(selinuxEvents, auditRecords, writer, timeBetweenPasses);
			continue;
		}
		// What was cleared while the log could not be reached.
		if (clearingDue)
			clearLog(logPath);
		clearingDue = false;
		if (!appendEntries(entries, logPath)) {
			printLine(stderr, "无法写入文件");
			if (selinuxEvents >= 0)
				close(selinuxEvents);
			if (auditRecords >= 0)
				close(auditRecords);
			return 1;
		}
		awaitNextPass(selinuxEvents, auditRecords, writer, timeBetweenPasses);
	}
}

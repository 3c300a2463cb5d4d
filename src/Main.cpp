// zuzaradozaru: keeps SELinux enforcing on a rooted Android phone.
//
// Once a minute, and at once whenever the kernel announces a switch to
// permissive, it reads the SELinux mode through su, switches it back to
// enforcing when it is anything else and appends a timestamped entry to a log
// in shared storage. While its module is switched off or to be removed in the
// root manager it stands down. When its module has been uninstalled it
// removes what is left of the module directory and stops every process of
// its name.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The phone's system shell: /bin/sh from Android 10 on, before that only
// /system/bin/sh. Looked for once, at the first command.
const char *systemShell()
{
	static const char *const shell =
		access("/bin/sh", X_OK) == 0 ? "/bin/sh" : "/system/bin/sh";
	return shell;
}

// Starts the command line as system() and popen() do, but through the
// phone's system shell, its standard output on output (or the program's
// own, with -1); the shell's pid, or -1 where it cannot be started. The
// command gets the program's environment and streams, and the SIGPIPE
// handler back at its default, as exec leaves every caught signal.
pid_t startShellCommand(const std::string &command, int output)
{
	posix_spawn_file_actions_t actions;
	if (posix_spawn_file_actions_init(&actions) != 0)
		return -1;
	pid_t shell = -1;
	// posix_spawn takes its arguments as writable text.
	char name[] = "sh";
	char option[] = "-c";
	std::string line = command;
	char *const arguments[] = {name, option, line.data(), nullptr};
	if ((output < 0 ||
		    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO) == 0) &&
		posix_spawn(&shell, systemShell(), &actions, nullptr, arguments, environ) != 0)
		shell = -1;
	posix_spawn_file_actions_destroy(&actions);
	return shell;
}

// The shell's status as system() gives it: its exit status times 256, or the
// signal that ended it; -1 where it could not be started or waited for.
int waitForShell(pid_t shell)
{
	if (shell < 0)
		return -1;
	int status = 0;
	while (waitpid(shell, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return status;
}

int runShellCommand(const std::string &command)
{
	return waitForShell(startShellCommand(command, -1));
}

// The output is captured in fgets pieces, so a NUL byte cuts its piece short.
std::string executeShellCommand(const std::string &command)
{
	std::string output;
	int ends[2];
	// Close-on-exec: the command gets only the write end, as its output.
	if (pipe2(ends, O_CLOEXEC) != 0)
		return output;
	const pid_t shell = startShellCommand(command, ends[1]);
	close(ends[1]);
	FILE *pipe = shell < 0 ? nullptr : fdopen(ends[0], "r");
	if (pipe == nullptr) {
		close(ends[0]);
		static_cast<void>(waitForShell(shell));
		return output;
	}
	// fgets reads at most 127 bytes at a time, and ends them with a NUL.
	constexpr int bufferSize = 128;
	char buffer[bufferSize];
	while (std::fgets(buffer, bufferSize, pipe) != nullptr)
		output += buffer;
	static_cast<void>(std::fclose(pipe));
	static_cast<void>(waitForShell(shell));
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

// For the commands whose status is not consulted: whether they took effect
// shows in what the supervisor reads next, or does not matter any more.
void runIgnoringStatus(const std::string &command)
{
	const int status = runShellCommand(command);
	static_cast<void>(status);
}

bool is文件()
{
	const std::string listing = executeShellCommand("su -c 'ls /data/adb/modules/vuzev/'");
	printLine(stdout, listing);
	return containsString(listing, "zuzaradozaru");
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
	printLine(stdout, runShellCommand(command) == 0 ? "文件删除成功" : "文件删除失败");
}

// The kernel's announcements of SELinux's changes, or -1 where the kernel
// makes none or this process may not listen. No command inherits it.
int openSelinuxEvents()
{
	const int events = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SELINUX);
	if (events < 0)
		return -1;
	sockaddr_nl address = {};
	address.nl_family = AF_NETLINK;
	address.nl_groups = SELNL_GRP_AVC;
	sockaddr generic = {};
	static_assert(sizeof address <= sizeof generic);
	std::memcpy(&generic, &address, sizeof address);
	if (bind(events, &generic, sizeof address) != 0) {
		close(events);
		return -1;
	}
	return events;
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

// Until the next pass: at most longest, and not a moment longer
// once the kernel says that SELinux went permissive or that some of what it
// said was lost (a pass too many costs little; a switch missed, a minute).
// Without the kernel's announcements, a sleep.
void awaitNextPass(int selinuxEvents, std::chrono::seconds longest)
{
	using Clock = std::chrono::steady_clock;
	const Clock::time_point end = Clock::now() + longest;
	while (selinuxEvents >= 0) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		if (left.count() <= 0)
			return;
		pollfd ready = {selinuxEvents, POLLIN, 0};
		const int readyCount = poll(&ready, 1, static_cast<int>(left.count()));
		if (readyCount == 0)
			return;
		if (readyCount < 0 && errno == EINTR)
			continue;
		// An announcement is a few dozen bytes.
		constexpr std::size_t datagramSize = 4096;
		alignas(nlmsghdr) char datagram[datagramSize];
		const ssize_t received = readyCount < 0
			? -1
			: recv(selinuxEvents, datagram, sizeof datagram, MSG_DONTWAIT);
		if (received >= 0 &&
			announcesPermissive(datagram, static_cast<std::size_t>(received)))
			return;
		if (received < 0 && errno == ENOBUFS)
			return;
		// A socket that fails for good is slept through, not spun on.
		if (received < 0 && errno != EINTR && errno != EAGAIN)
			break;
	}
	const auto left = std::chrono::ceil<std::chrono::seconds>(end - Clock::now());
	if (left.count() > 0)
		sleep(static_cast<unsigned int>(left.count()));
}

// Caught rather than ignored: an ignored signal would stay ignored in every
// command the supervisor starts.
void ignoreBrokenPipe(int /*signal*/) {}

int main()
{
	// A console whose reader has gone must not stop the enforcing.
	static_cast<void>(std::signal(SIGPIPE, ignoreBrokenPipe));

	const std::string logPath = "/data/media/0/Android/vuzev/日志.log";
	// A day of passes; the log is started afresh after that many.
	const int clearingThreshold = 1440;
	const std::chrono::seconds timeBetweenPasses(60);

	clearLog(logPath);
	printLine(stdout, std::string("当前文件名：") + __FILE__);

	if (!is文件()) {
		// Uninstalled: take away what is left and stop every copy of
		// this program, this one included.
		runIgnoringStatus("su -c 'rm -r /data/adb/modules/vuzev/'");
		runIgnoringStatus("killall zuzaradozaru");
		return 1;
	}

	const int selinuxEvents = openSelinuxEvents();
	int passCount = 0;
	for (;;) {
		// Switched off or removed in the root manager, whose flags no
		// manager acts on before the next boot: the owner's say holds
		// until the flag goes again.
		if (fileExists("/data/adb/modules/vuzev/disable") ||
			fileExists("/data/adb/modules/vuzev/remove")) {
			printLine(stdout, "模块已在管理器中停用或待移除，本次不检查SELinux");
			awaitNextPass(selinuxEvents, timeBetweenPasses);
			continue;
		}
		if (++passCount >= clearingThreshold) {
			clearLog(logPath);
			passCount = 0;
		}

		// One line per entry: ctime's text ends in a line feed.
		const std::time_t now = std::time(nullptr);
		const char *calendarTime = std::ctime(&now);
		std::string timestamp = calendarTime != nullptr ? calendarTime : "";
		if (!timestamp.empty() && timestamp.back() == '\n')
			timestamp.pop_back();

		std::string status = "SELinux状态已为强制执行";
		if (!isEnforcing(executeShellCommand("su -c getenforce"))) {
			// Refused or impossible (SELinux disabled): the log must not
			// claim a switch that did not happen.
			status = runShellCommand("su -c 'setenforce 1'") == 0
				? "SELinux状态已修改为强制执行"
				: "SELinux状态无法修改为强制执行";
		}
		printLine(stdout, status);

		// Each command reaches su as one word: some su hand the words
		// after -c to the shell as they are, or take the second as a user.
		const std::string appendCommand =
			"su -c 'echo \"" + timestamp + " " + status + "\"' >> " + logPath;
		printLine(stdout, appendCommand);
		if (runShellCommand(appendCommand) != 0) {
			printLine(stderr, "无法写入文件");
			if (selinuxEvents >= 0)
				close(selinuxEvents);
			return 1;
		}
		printLine(stdout, "文件写入成功");
		awaitNextPass(selinuxEvents, timeBetweenPasses);
	}
}

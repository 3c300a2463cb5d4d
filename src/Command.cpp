// Running a command line through the phone's system shell within its
// deadline: its status as system() gives it, what it printed as fgets gives
// it, and the kernel's word heeded while it runs (the reflex first, by
// KernelEvents.cpp). What the commands are, and what a status means for the
// pass, is Main.cpp's; the console's line is Text.cpp's.
#include "Command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KernelEvents.h"
#include "Text.h"

namespace {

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
	// Not asked again where the kernel's word alone woke the wait: in a
	// storm of switches it does many times while the shell runs.
	bool signalled = true;
	for (;;) {
		// poll passes over the descriptors set to -1.
		if (watched[0].fd >= 0 && signalled && hasEnded(shell, status))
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
		signalled = readyCount <= 0 || watched[0].revents != 0 || watched[1].revents != 0;
		if (readyCount > 0)
			takeReady(watched, output, kernel);
	}
	kill(-shell, SIGKILL);
	while (watched[0].fd >= 0 && waitpid(shell, &status, 0) < 0 && errno == EINTR) {
	}
	return pastDeadline;
}

} // namespace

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

// The command's status, as runShellCommand gave it. A command ended at its
// deadline is named on the console: the root manager's su most likely did
// not answer.
static int reported(const std::string &command, int status)
{
	if (status == pastDeadline)
		printLine(stdout,
			"命令" + std::to_string(commandDeadline.count()) + "秒内未结束，已终止：" +
				command);
	return status;
}

int runReported(const std::string &command, Kernel *kernel)
{
	return reported(command, runShellCommand(command, kernel));
}

std::string captureReported(
	const std::string &command, const std::function<void()> &meanwhile, Kernel *kernel)
{
	int status = 0;
	std::string output = executeShellCommand(command, &status, meanwhile, kernel);
	static_cast<void>(reported(command, status));
	return output;
}

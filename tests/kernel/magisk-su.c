// A su shaped as Magisk's: a client that asks a root daemon for the shell,
// and the daemon, one program under three names, so that the client's
// executable is the daemon's own file.
//   magiskd [-g] [-a FOLDER] PROGRAM [WORD...]
//                  listens, and returns once it does; for each request it
//                  forks a root shell that runs PROGRAM WORD... and the
//                  client's words, or for an interactive session without a
//                  command PROGRAM alone. With -a, a caller that is not root
//                  waits for the owner's answer first: the file FOLDER/UID,
//                  which the daemon takes away as it forks, an answer for
//                  that request alone; other requests go on meanwhile. With
//                  -g, Magisk's Global mount-namespace mode: every shell
//                  runs in the daemon's own, not its client's.
//   su [-i] [WORD...]
//   magisk su [-i] [WORD...]
//                  hands its standard streams and its words to the daemon,
//                  waits, and exits with the shell's exit status. Without
//                  -c, or with -i, a stream that is a terminal is not
//                  handed: the daemon's child opens a pty of its own (in the
//                  devpts beside the program, pts/ptmx, else /dev/ptmx),
//                  hands the master to the client, and takes the slave as
//                  its controlling terminal in place of each such stream;
//                  the client copies between its terminal and the master.
// The shell's parent is the daemon, in a session of its own; it runs in the
// client's mount namespace (but in Global mode) and working directory, with
// the client's environment, all read from the client's /proc. So the command is no
// descendant of the client's: ending the client ends nothing of it, and a
// shell that never ends leaves the client waiting for good.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "pty-pump.h"

// The daemon's socket, in the abstract namespace: any uid may connect.
#define SOCKET_NAME "magiskd-rig"
#define MAX_REQUEST 65536
#define MAX_PROGRAM 16
// Shells that run or wait for an answer at once; a request beyond them is
// refused.
#define MAX_SHELLS 256
// How often the daemon looks for the owner's answers while a request waits.
#define ANSWER_POLL_MS 50
// The request's flags: a command was given (-c), and which streams the
// client kept back, being terminals that the pty takes the place of.
#define WITH_COMMAND 1U
#define KEPT_BACK(stream) (2U << (stream))

struct request_head {
	uint32_t length; // of the whole request, this head included
	uint32_t flags;
};

static socklen_t daemon_address(struct sockaddr_un *address)
{
	memset(address, 0, sizeof *address);
	address->sun_family = AF_UNIX;
	memcpy(address->sun_path + 1, SOCKET_NAME, sizeof SOCKET_NAME - 1);
	return offsetof(struct sockaddr_un, sun_path) + sizeof SOCKET_NAME;
}

static int write_all(int fd, const char *data, size_t size)
{
	while (size > 0) {
		const ssize_t written = send(fd, data, size, MSG_NOSIGNAL);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return -1;
		data += written;
		size -= (size_t)written;
	}
	return 0;
}

static int read_all(int fd, char *data, size_t size)
{
	while (size > 0) {
		const ssize_t got = read(fd, data, size);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return -1;
		data += got;
		size -= (size_t)got;
	}
	return 0;
}

// Sends the bytes with the descriptors (count of them, up to 3) riding on them.
static int send_with(int socket, const void *data, size_t size, const int *fds, int count)
{
	union {
		struct cmsghdr header;
		char space[CMSG_SPACE(3 * sizeof(int))];
	} control;
	memset(&control, 0, sizeof control);
	struct iovec part = {(void *)data, size};
	struct msghdr message = {.msg_iov = &part, .msg_iovlen = 1};
	if (count > 0) {
		message.msg_control = control.space;
		message.msg_controllen = CMSG_SPACE(count * sizeof(int));
		struct cmsghdr *rights = CMSG_FIRSTHDR(&message);
		rights->cmsg_level = SOL_SOCKET;
		rights->cmsg_type = SCM_RIGHTS;
		rights->cmsg_len = CMSG_LEN(count * sizeof(int));
		memcpy(CMSG_DATA(rights), fds, count * sizeof(int));
	}
	return sendmsg(socket, &message, MSG_NOSIGNAL) == (ssize_t)size ? 0 : -1;
}

// Receives exactly size bytes, and into fds the descriptors that ride on
// them (at most count); how many came, or -1.
static int receive_with(int socket, void *data, size_t size, int *fds, int count)
{
	union {
		struct cmsghdr header;
		char space[CMSG_SPACE(3 * sizeof(int))];
	} control;
	struct iovec part = {data, size};
	struct msghdr message = {.msg_iov = &part,
		.msg_iovlen = 1,
		.msg_control = control.space,
		.msg_controllen = CMSG_SPACE(count * sizeof(int))};
	ssize_t got;
	do
		got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
	while (got < 0 && errno == EINTR);
	if (got != (ssize_t)size)
		return -1;
	const struct cmsghdr *rights = CMSG_FIRSTHDR(&message);
	if (rights == NULL || rights->cmsg_type != SCM_RIGHTS)
		return 0;
	const int came = (int)((rights->cmsg_len - CMSG_LEN(0)) / sizeof(int));
	if (came > count)
		return -1;
	memcpy(fds, CMSG_DATA(rights), came * sizeof(int));
	return came;
}

// The request: its head, then each word, each ending in a NUL; the streams
// that are handed ride on its first bytes.
static int client(int argc, char **argv)
{
	static char request[MAX_REQUEST];
	struct request_head head = {sizeof head, 0};
	int interactive = 0;
	for (int word = 1; word < argc; word++) {
		if (!(head.flags & WITH_COMMAND) && strcmp(argv[word], "-i") == 0) {
			interactive = 1;
			continue;
		}
		if (strcmp(argv[word], "-c") == 0)
			head.flags |= WITH_COMMAND;
		const size_t size = strlen(argv[word]) + 1;
		if (size > MAX_REQUEST - head.length) {
			fprintf(stderr, "su: the command is too long\n");
			return 1;
		}
		memcpy(request + head.length, argv[word], size);
		head.length += size;
	}
	if (!(head.flags & WITH_COMMAND))
		interactive = 1;
	int handed[3];
	int count = 0;
	for (int stream = 0; stream < 3; stream++)
		if (interactive && isatty(stream))
			head.flags |= KEPT_BACK(stream);
		else
			handed[count++] = stream;
	memcpy(request, &head, sizeof head);

	const int daemon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un address;
	const socklen_t size = daemon_address(&address);
	if (daemon < 0 || connect(daemon, (struct sockaddr *)&address, size) != 0) {
		perror("su: no daemon");
		return 1;
	}
	// What comes back: the pty's master on four bytes that say nothing, then
	// the status; or the status alone.
	int32_t status = 1;
	int master = -1;
	int answered = send_with(daemon, request, sizeof head, handed, count) == 0 &&
		write_all(daemon, request + sizeof head, head.length - sizeof head) == 0 &&
		receive_with(daemon, &status, sizeof status, &master, 1) >= 0;
	if (answered && master >= 0) {
		pump(master, head.flags & KEPT_BACK(0) ? STDIN_FILENO : -1,
			head.flags & KEPT_BACK(1) ? STDOUT_FILENO : -1);
		close(master);
		answered = read_all(daemon, (char *)&status, sizeof status) == 0;
	}
	if (!answered) {
		fprintf(stderr, "su: the daemon did not answer\n");
		return 1;
	}
	return status;
}

// A session: a request waiting for the owner's answer, or its shell running.
struct session {
	int used;
	pid_t shell; // 0 while the request waits
	int client;
	pid_t caller;
	uid_t uid;
	uint32_t flags;
	int streams[3];
	char *words;
	size_t size;
};

static void close_streams(struct session *session)
{
	for (int stream = 0; stream < 3; stream++)
		if (session->streams[stream] >= 0)
			close(session->streams[stream]);
}

static void end_session(struct session *session)
{
	close(session->client);
	close_streams(session);
	free(session->words);
	memset(session, 0, sizeof *session);
}

// Takes in a client's request; it waits for an answer, or its shell starts.
static void take_request(int client, struct session *sessions)
{
	struct session *free_slot = NULL;
	for (int slot = 0; slot < MAX_SHELLS && free_slot == NULL; slot++)
		if (!sessions[slot].used)
			free_slot = &sessions[slot];
	struct request_head head = {0, 0};
	int fds[3] = {-1, -1, -1};
	const int came = receive_with(client, &head, sizeof head, fds, 3);
	struct ucred peer;
	socklen_t peer_size = sizeof peer;
	int expected = 0;
	for (int stream = 0; stream < 3; stream++)
		expected += !(head.flags & KEPT_BACK(stream));
	const size_t size = head.length - sizeof head;
	// An interactive session may come without a word.
	char *words = came == expected && head.length >= sizeof head && head.length <= MAX_REQUEST
		? malloc(size + 1)
		: NULL;
	if (words == NULL || free_slot == NULL || read_all(client, words, size) != 0 ||
		(size > 0 && words[size - 1] != '\0') ||
		getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
		free(words);
		close(client);
		for (int fd = 0; fd < came; fd++)
			close(fds[fd]);
		return;
	}
	*free_slot = (struct session){
		1, 0, client, peer.pid, peer.uid, head.flags, {-1, -1, -1}, words, size};
	for (int stream = 0, fd = 0; stream < 3; stream++)
		if (!(head.flags & KEPT_BACK(stream)))
			free_slot->streams[stream] = fds[fd++];
}

// Of the file in /proc of the caller, at most size bytes; how many, or -1.
static ssize_t read_proc(pid_t caller, const char *name, char *data, size_t size)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/%s", (int)caller, name);
	const int file = open(path, O_RDONLY | O_CLOEXEC);
	if (file < 0)
		return -1;
	size_t taken = 0;
	ssize_t got = 1;
	while (taken < size && (got = read(file, data + taken, size - taken)) > 0)
		taken += (size_t)got;
	close(file);
	return got < 0 ? -1 : (ssize_t)taken;
}

// The pty of an interactive session: the master handed to the client, the
// slave the controlling terminal in place of each stream kept back.
static int take_pty(struct session *session)
{
	char ptmx[PATH_MAX];
	const ssize_t size = readlink("/proc/self/exe", ptmx, sizeof ptmx - sizeof "/pts/ptmx");
	if (size <= 0)
		return -1;
	ptmx[size] = '\0';
	strcpy(strrchr(ptmx, '/'), "/pts/ptmx");
	int master = open(ptmx, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0)
		master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
	const int unlocked = 0;
	const int slave = master < 0 || ioctl(master, TIOCSPTLCK, &unlocked) != 0
		? -1
		: ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
	const int32_t nothing = 0;
	if (slave < 0 || send_with(session->client, &nothing, sizeof nothing, &master, 1) != 0 ||
		ioctl(slave, TIOCSCTTY, 0) != 0)
		return -1;
	close(master);
	for (int stream = 0; stream < 3; stream++)
		if (session->flags & KEPT_BACK(stream))
			session->streams[stream] = slave;
	return 0;
}

// In the forked child: the shell, in the caller's mount namespace and
// directory, with its environment.
static void run_shell(struct session *session, char **program, const sigset_t *mask, int global)
{
	sigprocmask(SIG_SETMASK, mask, NULL);
	setsid();
	const int kept_back = session->flags & (KEPT_BACK(0) | KEPT_BACK(1) | KEPT_BACK(2));
	if (kept_back && take_pty(session) != 0) {
		perror("su: the pty");
		_exit(1);
	}
	for (int stream = 0; stream < 3; stream++)
		if (dup2(session->streams[stream], stream) < 0)
			_exit(1);
	static char directory[PATH_MAX];
	static char environment[MAX_REQUEST];
	char link[64];
	snprintf(link, sizeof link, "/proc/%d/cwd", (int)session->caller);
	const ssize_t at = readlink(link, directory, sizeof directory - 1);
	const ssize_t environment_size =
		read_proc(session->caller, "environ", environment, sizeof environment - 1);
	snprintf(link, sizeof link, "/proc/%d/ns/mnt", (int)session->caller);
	const int mounts = global ? -1 : open(link, O_RDONLY | O_CLOEXEC);
	if (at <= 0 || environment_size < 0 ||
		(!global && (mounts < 0 || setns(mounts, CLONE_NEWNS) != 0))) {
		perror("su: the caller's directory, environment or mount namespace");
		_exit(1);
	}
	directory[at] = '\0';
	if (chdir(directory) != 0) {
		perror("su: the caller's directory");
		_exit(1);
	}
	static char *variables[MAX_REQUEST / 2 + 1];
	int count = 0;
	for (ssize_t start = 0; start < environment_size;
		start += (ssize_t)strlen(environment + start) + 1)
		variables[count++] = environment + start;
	variables[count] = NULL;
	// The program's words, then the words of the request: each takes two
	// bytes at least. Without a command, the shell alone.
	static char *arguments[MAX_PROGRAM + MAX_REQUEST / 2 + 1];
	count = 0;
	for (; program[count] != NULL && (count == 0 || session->flags & WITH_COMMAND); count++)
		arguments[count] = program[count];
	for (size_t word = 0; session->flags & WITH_COMMAND && word < session->size;
		word += strlen(session->words + word) + 1)
		arguments[count++] = session->words + word;
	arguments[count] = NULL;
	execve(arguments[0], arguments, variables);
	perror(arguments[0]);
	_exit(127);
}

// Starts the shells of the requests that may go on: root's, and those
// that the owner has answered.
static void start_answered(struct session *sessions, const char *answers, char **program,
	const sigset_t *mask, int global)
{
	for (int slot = 0; slot < MAX_SHELLS; slot++) {
		struct session *session = &sessions[slot];
		if (!session->used || session->shell != 0)
			continue;
		// The owner's answer, for this request alone.
		char answer[PATH_MAX];
		snprintf(answer, sizeof answer, "%s/%u", answers == NULL ? "" : answers,
			(unsigned)session->uid);
		if (session->uid != 0 && answers != NULL && unlink(answer) != 0)
			continue;
		const pid_t shell = fork();
		if (shell == 0)
			run_shell(session, program, mask, global);
		close_streams(session);
		session->streams[0] = session->streams[1] = session->streams[2] = -1;
		if (shell < 0)
			end_session(session);
		else
			session->shell = shell;
	}
}

// Whether a request waits for the owner.
static int any_waiting(const struct session *sessions)
{
	for (int slot = 0; slot < MAX_SHELLS; slot++)
		if (sessions[slot].used && sessions[slot].shell == 0)
			return 1;
	return 0;
}

// Sends each shell that has ended its status, as a shell gives one.
static void tell_ended(struct session *sessions)
{
	int status = 0;
	pid_t ended;
	while ((ended = waitpid(-1, &status, WNOHANG)) > 0)
		for (int slot = 0; slot < MAX_SHELLS; slot++) {
			if (!sessions[slot].used || sessions[slot].shell != ended)
				continue;
			const int32_t code =
				WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			// A client that has gone misses nothing.
			(void)write_all(sessions[slot].client, (const char *)&code, sizeof code);
			end_session(&sessions[slot]);
		}
}

static int daemon_main(int argc, char **argv)
{
	const char *answers = NULL;
	int global = 0;
	if (argc > 1 && strcmp(argv[1], "-g") == 0) {
		global = 1;
		argc--;
		argv++;
	}
	if (argc > 2 && strcmp(argv[1], "-a") == 0) {
		answers = argv[2];
		argc -= 2;
		argv += 2;
	}
	if (argc < 2 || argc > MAX_PROGRAM + 1) {
		fprintf(stderr,
			"usage: magiskd [-g] [-a FOLDER] PROGRAM [WORD...] (%d words at most)\n",
			MAX_PROGRAM);
		return 2;
	}
	const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un address;
	const socklen_t size = daemon_address(&address);
	if (listener < 0 || bind(listener, (struct sockaddr *)&address, size) != 0 ||
		listen(listener, 64) != 0) {
		perror("magiskd");
		return 1;
	}
	// Its caller goes on once the socket listens; the daemon is no child of it.
	const pid_t daemon = fork();
	if (daemon != 0)
		return daemon < 0;
	setsid();
	sigset_t child_ended;
	sigset_t mask;
	sigemptyset(&child_ended);
	sigaddset(&child_ended, SIGCHLD);
	sigprocmask(SIG_BLOCK, &child_ended, &mask);
	const int ended = signalfd(-1, &child_ended, SFD_CLOEXEC);
	static struct session sessions[MAX_SHELLS];
	struct pollfd watched[] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
	for (;;) {
		const int wait = any_waiting(sessions) ? ANSWER_POLL_MS : -1;
		if (poll(watched, 2, wait) < 0)
			continue;
		if (watched[1].revents != 0) {
			struct signalfd_siginfo signal;
			// Only taken away: waitpid tells which shells have ended.
			const ssize_t taken = read(ended, &signal, sizeof signal);
			(void)taken;
			tell_ended(sessions);
		}
		if (watched[0].revents != 0) {
			const int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
			if (client >= 0)
				take_request(client, sessions);
		}
		start_answered(sessions, answers, argv + 1, &mask, global);
	}
}

int main(int argc, char **argv)
{
	const char *slash = strrchr(argv[0], '/');
	const char *name = slash != NULL ? slash + 1 : argv[0];
	if (strcmp(name, "magiskd") == 0)
		return daemon_main(argc, argv);
	if (strcmp(name, "magisk") == 0) {
		if (argc < 2 || strcmp(argv[1], "su") != 0) {
			fprintf(stderr, "usage: magisk su [WORD...]\n");
			return 2;
		}
		return client(argc - 1, argv + 1);
	}
	return client(argc, argv);
}

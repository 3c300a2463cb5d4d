// A su shaped as Magisk's: a client that asks a root daemon for the shell,
// and the daemon, one program under two names.
//   magiskd PROGRAM [WORD...]   listens, and returns once it does; for each
//                               request it forks a root shell that runs
//                               PROGRAM WORD... and the client's words
//   su [WORD...]                hands its standard streams, its working
//                               directory and its words to the daemon, waits,
//                               and exits with the shell's exit status
// The shell runs on the client's own streams (passed as descriptors, a
// terminal too: the rig's console needs no pty of its own), in the client's
// directory, with the daemon's environment, in a session of its own. So the
// command is no descendant of the client's: ending the client ends nothing
// of it, and a shell that never ends leaves the client waiting for good.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// The daemon's socket, in the abstract namespace: any uid may connect.
#define SOCKET_NAME "magiskd-rig"
#define MAX_REQUEST 65536
#define MAX_PROGRAM 16
// Shells that run at once; a request beyond them is refused.
#define MAX_SHELLS 256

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

// The request: its length, then the working directory and each word, each
// ending in a NUL; the three streams ride on its first bytes.
static int client(int argc, char **argv)
{
	static char request[MAX_REQUEST];
	uint32_t length = sizeof length;
	if (getcwd(request + length, MAX_REQUEST - length) == NULL) {
		perror("su: getcwd");
		return 1;
	}
	length += strlen(request + length) + 1;
	for (int word = 1; word < argc; word++) {
		const size_t size = strlen(argv[word]) + 1;
		if (size > MAX_REQUEST - length) {
			fprintf(stderr, "su: the command is too long\n");
			return 1;
		}
		memcpy(request + length, argv[word], size);
		length += size;
	}
	memcpy(request, &length, sizeof length);

	const int daemon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un address;
	const socklen_t size = daemon_address(&address);
	if (daemon < 0 || connect(daemon, (struct sockaddr *)&address, size) != 0) {
		perror("su: no daemon");
		return 1;
	}
	const int streams[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
	union {
		struct cmsghdr header;
		char space[CMSG_SPACE(sizeof streams)];
	} control;
	memset(&control, 0, sizeof control);
	struct iovec first = {request, sizeof length};
	struct msghdr message = {.msg_iov = &first,
		.msg_iovlen = 1,
		.msg_control = control.space,
		.msg_controllen = sizeof control.space};
	struct cmsghdr *rights = CMSG_FIRSTHDR(&message);
	rights->cmsg_level = SOL_SOCKET;
	rights->cmsg_type = SCM_RIGHTS;
	rights->cmsg_len = CMSG_LEN(sizeof streams);
	memcpy(CMSG_DATA(rights), streams, sizeof streams);
	int32_t status = 1;
	if (sendmsg(daemon, &message, MSG_NOSIGNAL) != (ssize_t)sizeof length ||
		write_all(daemon, request + sizeof length, length - sizeof length) != 0 ||
		read_all(daemon, (char *)&status, sizeof status) != 0) {
		fprintf(stderr, "su: the daemon did not answer\n");
		return 1;
	}
	return status;
}

struct shell {
	pid_t pid;
	int client;
};

// Takes in a client's request and starts its shell; the client's socket
// stays open until the shell's status is sent on it.
static void answer(int client, char **program, struct shell *shells, const sigset_t *mask)
{
	static char request[MAX_REQUEST + 1];
	int streams[3] = {-1, -1, -1};
	union {
		struct cmsghdr header;
		char space[CMSG_SPACE(sizeof streams)];
	} control;
	uint32_t length = 0;
	struct iovec first = {&length, sizeof length};
	struct msghdr message = {.msg_iov = &first,
		.msg_iovlen = 1,
		.msg_control = control.space,
		.msg_controllen = sizeof control.space};
	const int got = recvmsg(client, &message, MSG_CMSG_CLOEXEC) == (ssize_t)sizeof length;
	const struct cmsghdr *rights = CMSG_FIRSTHDR(&message);
	if (got && rights != NULL && rights->cmsg_type == SCM_RIGHTS &&
		rights->cmsg_len == CMSG_LEN(sizeof streams))
		memcpy(streams, CMSG_DATA(rights), sizeof streams);
	struct shell *free_slot = NULL;
	for (int slot = 0; slot < MAX_SHELLS && free_slot == NULL; slot++)
		if (shells[slot].pid == 0)
			free_slot = &shells[slot];
	const size_t words = length - sizeof length;
	if (!got || streams[2] < 0 || length <= sizeof length || length > MAX_REQUEST ||
		read_all(client, request, words) != 0 || request[words - 1] != '\0' ||
		free_slot == NULL) {
		close(client);
		for (int stream = 0; stream < 3; stream++)
			if (streams[stream] >= 0)
				close(streams[stream]);
		return;
	}
	// The program's words, then the words of the request: each takes two
	// bytes at least.
	static char *arguments[MAX_PROGRAM + MAX_REQUEST / 2 + 1];
	int count = 0;
	for (; program[count] != NULL; count++)
		arguments[count] = program[count];
	const char *directory = request;
	for (size_t at = strlen(request) + 1; at < words; at += strlen(request + at) + 1)
		arguments[count++] = request + at;
	arguments[count] = NULL;
	const pid_t shell = fork();
	if (shell == 0) {
		sigprocmask(SIG_SETMASK, mask, NULL);
		setsid();
		for (int stream = 0; stream < 3; stream++)
			if (dup2(streams[stream], stream) < 0)
				_exit(1);
		if (chdir(directory) != 0) {
			perror("su: the caller's directory");
			_exit(1);
		}
		execv(arguments[0], arguments);
		perror(arguments[0]);
		_exit(127);
	}
	for (int stream = 0; stream < 3; stream++)
		close(streams[stream]);
	if (shell < 0) {
		close(client);
		return;
	}
	free_slot->pid = shell;
	free_slot->client = client;
}

// Sends each shell that has ended its status, as a shell gives one.
static void tell_ended(struct shell *shells)
{
	int status = 0;
	pid_t ended;
	while ((ended = waitpid(-1, &status, WNOHANG)) > 0)
		for (int slot = 0; slot < MAX_SHELLS; slot++) {
			if (shells[slot].pid != ended)
				continue;
			const int32_t code =
				WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			// A client that has gone misses nothing.
			(void)write_all(shells[slot].client, (const char *)&code, sizeof code);
			close(shells[slot].client);
			shells[slot].pid = 0;
		}
}

static int daemon_main(int argc, char **argv)
{
	if (argc < 2 || argc > MAX_PROGRAM + 1) {
		fprintf(stderr, "usage: magiskd PROGRAM [WORD...] (%d words at most)\n",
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
	static struct shell shells[MAX_SHELLS];
	struct pollfd watched[] = {{listener, POLLIN, 0}, {ended, POLLIN, 0}};
	for (;;) {
		if (poll(watched, 2, -1) < 0)
			continue;
		if (watched[1].revents != 0) {
			struct signalfd_siginfo signal;
			// Only taken away: waitpid tells which shells have ended.
			const ssize_t taken = read(ended, &signal, sizeof signal);
			(void)taken;
			tell_ended(shells);
		}
		if (watched[0].revents != 0) {
			const int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
			if (client >= 0)
				answer(client, argv + 1, shells, &mask);
		}
	}
}

int main(int argc, char **argv)
{
	const char *slash = strrchr(argv[0], '/');
	const char *name = slash != NULL ? slash + 1 : argv[0];
	if (strcmp(name, "magiskd") == 0)
		return daemon_main(argc, argv);
	return client(argc, argv);
}

// Android's zygote, as the rig has it: init starts it in zygote's domain at
// /system/bin/app_process64, and it starts each app's process that it is
// asked for as its own child, on the asker's standard streams. What the
// child runs is the asker's command (on the rig, setpriv and runcon to the
// app's uid and domain, as zygote specializes an app's process). The asker
// waits until that process has ended.
//   app_process64 --zygote          serve, on /dev/socket/zygote
//   app_process64 COMMAND [WORD...] ask for COMMAND
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static const char socketPath[] = "/dev/socket/zygote";

enum { mostBytes = 65536 };

static void reap(int signal)
{
	(void)signal;
	const int saved = errno;
	while (waitpid(-1, NULL, WNOHANG) > 0)
		;
	errno = saved;
}

// Runs the request of the connection: its words, each ended by a NUL, and
// the asker's three streams beside them. Sends back the child's pid.
static void serve(int connection)
{
	char words[mostBytes];
	int streams[3];
	char room[CMSG_SPACE(sizeof streams)];
	struct iovec piece = {words, sizeof words - 1};
	struct msghdr message = {.msg_iov = &piece,
		.msg_iovlen = 1,
		.msg_control = room,
		.msg_controllen = sizeof room};
	const ssize_t size = recvmsg(connection, &message, MSG_CMSG_CLOEXEC);
	struct cmsghdr *held = CMSG_FIRSTHDR(&message);
	if (size <= 0 || held == NULL || held->cmsg_type != SCM_RIGHTS ||
		held->cmsg_len != CMSG_LEN(sizeof streams))
		return;
	memcpy(streams, CMSG_DATA(held), sizeof streams);
	char *argv[256];
	int count = 0;
	for (ssize_t at = 0; at < size && count < 255; at += (ssize_t)strlen(words + at) + 1)
		argv[count++] = words + at;
	argv[count] = NULL;
	const pid_t child = fork();
	if (child == 0) {
		signal(SIGCHLD, SIG_DFL);
		for (int stream = 0; stream < 3; stream++)
			if (dup2(streams[stream], stream) < 0)
				_exit(2);
		execv(argv[0], argv);
		_exit(127);
	}
	for (int stream = 0; stream < 3; stream++)
		close(streams[stream]);
	if (write(connection, &child, sizeof child) != sizeof child)
		perror("zygote: the answer");
}

static int zygote(void)
{
	const struct sigaction reaping = {.sa_handler = reap, .sa_flags = SA_RESTART};
	sigaction(SIGCHLD, &reaping, NULL);
	struct sockaddr_un address = {.sun_family = AF_UNIX};
	memcpy(address.sun_path, socketPath, sizeof socketPath);
	const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	unlink(socketPath);
	if (listening < 0 ||
		bind(listening, (const struct sockaddr *)&address, sizeof address) != 0 ||
		listen(listening, 64) != 0) {
		perror("zygote: its socket");
		return 2;
	}
	for (;;) {
		const int connection = accept4(listening, NULL, NULL, SOCK_CLOEXEC);
		if (connection < 0)
			continue;
		serve(connection);
		close(connection);
	}
}

static int ask(char **words)
{
	char request[mostBytes];
	size_t size = 0;
	for (; *words != NULL; words++) {
		const size_t length = strlen(*words) + 1;
		if (size + length > sizeof request - 1)
			return 2;
		memcpy(request + size, *words, length);
		size += length;
	}
	struct sockaddr_un address = {.sun_family = AF_UNIX};
	memcpy(address.sun_path, socketPath, sizeof socketPath);
	const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	for (int tries = 0;
		connect(connection, (const struct sockaddr *)&address, sizeof address) != 0;
		tries++) {
		if (tries == 300) {
			perror("zygote: no zygote");
			return 2;
		}
		usleep(100000);
	}
	const int streams[3] = {0, 1, 2};
	char room[CMSG_SPACE(sizeof streams)] = {0};
	struct iovec piece = {request, size};
	struct msghdr message = {.msg_iov = &piece,
		.msg_iovlen = 1,
		.msg_control = room,
		.msg_controllen = sizeof room};
	struct cmsghdr *held = CMSG_FIRSTHDR(&message);
	held->cmsg_level = SOL_SOCKET;
	held->cmsg_type = SCM_RIGHTS;
	held->cmsg_len = CMSG_LEN(sizeof streams);
	memcpy(CMSG_DATA(held), streams, sizeof streams);
	pid_t child = 0;
	if (sendmsg(connection, &message, 0) != (ssize_t)size ||
		read(connection, &child, sizeof child) != sizeof child) {
		perror("zygote: the request");
		return 2;
	}
	close(connection);
	const int ended = (int)syscall(SYS_pidfd_open, child, 0);
	struct pollfd until = {ended, POLLIN, 0};
	while (ended >= 0 && poll(&until, 1, -1) < 0 && errno == EINTR)
		;
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--zygote") == 0)
		return zygote();
	if (argc < 2) {
		fprintf(stderr, "usage: app_process64 --zygote | COMMAND [WORD...]\n");
		return 2;
	}
	return ask(argv + 1);
}

// A terminal app, as Termux is: it opens a pty, runs the command on the
// slave as its controlling terminal, in a session of its own, and copies
// what comes on its standard input to the master (the keys typed) and what
// comes from the master to its standard output (the screen), until the
// command has let go of the slave; it exits with the command's status.
//   terminal COMMAND [WORD...]
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty-pump.h"

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: terminal COMMAND [WORD...]\n");
		return 2;
	}
	const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
		perror("terminal: the pty");
		return 2;
	}
	const pid_t command = fork();
	if (command == 0) {
		const int slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (slave < 0 || setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
			perror("terminal: the slave");
			_exit(2);
		}
		for (int stream = 0; stream < 3; stream++)
			if (dup2(slave, stream) < 0)
				_exit(2);
		execv(argv[1], argv + 1);
		perror(argv[1]);
		_exit(127);
	}
	if (command < 0) {
		perror("terminal: fork");
		return 2;
	}
	pump(master, STDIN_FILENO, STDOUT_FILENO);
	int status = 0;
	while (waitpid(command, &status, 0) < 0 && errno == EINTR)
		;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

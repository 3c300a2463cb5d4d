// The least that a supervisor of this kind can be, in C: one pass of the C
// library calls that the supervisor makes (a SIGPIPE handler, commands
// started with posix_spawn through the system shell and waited for, one's
// output read from a pipe with fgets, the time in ctime's form, console
// lines flushed at once), then a wait of a minute on the kernel's SELinux
// announcements, in a thread of its own where SELinux's mode can be written
// (as the supervisor's reflex waits for them), or a sleep where they cannot
// be listened to. What the supervisor takes beyond this is what its C++
// costs.
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void ignoreBrokenPipe(int signal)
{
	(void)signal;
}

static void printLine(FILE *stream, const char *line)
{
	fprintf(stream, "%s\n", line);
	fflush(stream);
}

// The command's status, its output on output unless that is -1.
static int run(const char *command, int output)
{
	const char *shell = access("/bin/sh", X_OK) == 0 ? "/bin/sh" : "/system/bin/sh";
	char *arguments[] = {"sh", "-c", (char *)command, NULL};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (output >= 0)
		posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
	pid_t child;
	int status = -1;
	if (posix_spawn(&child, shell, &actions, NULL, arguments, environ) == 0) {
		if (output >= 0)
			close(output);
		waitpid(child, &status, 0);
	}
	posix_spawn_file_actions_destroy(&actions);
	return status;
}

// Waits a minute for an announcement on the socket it is given.
static void *awaitAnnouncement(void *socket)
{
	struct pollfd waiting = {.fd = *(int *)socket, .events = POLLIN};
	poll(&waiting, 1, 60 * 1000);
	return NULL;
}

int main(void)
{
	signal(SIGPIPE, ignoreBrokenPipe);
	const int clearing = run("rm -f /data/media/0/Android/vuzev/floor.log", -1);
	printLine(stdout, clearing == 0 ? "cleared" : "not cleared");
	char line[128];
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return 1;
	// Read once the command has ended: its output is one short line.
	run("su -c getenforce", ends[1]);
	FILE *mode = fdopen(ends[0], "r");
	if (mode == NULL)
		return 1;
	while (fgets(line, sizeof line, mode) != NULL)
		printLine(stdout, line);
	fclose(mode);
	time_t now = time(NULL);
	const char *timestamp = ctime(&now);
	printLine(stdout, timestamp != NULL ? timestamp : "");
	if (run("su -c 'echo floor' >> /data/media/0/Android/vuzev/floor.log", -1) != 0) {
		printLine(stderr, "not written");
		return 1;
	}
	int announcements = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SELINUX);
	struct sockaddr_nl address = {.nl_family = AF_NETLINK, .nl_groups = SELNL_GRP_AVC};
	if (announcements < 0 ||
		bind(announcements, (struct sockaddr *)&address, sizeof address) != 0) {
		sleep(60);
		return 0;
	}
	const int enforce = open("/sys/fs/selinux/enforce", O_RDWR | O_CLOEXEC);
	pthread_attr_t attributes;
	pthread_t thread;
	if (enforce >= 0 && pthread_attr_init(&attributes) == 0) {
		pthread_attr_setstacksize(&attributes, 64 * 1024);
		if (pthread_create(&thread, &attributes, awaitAnnouncement, &announcements) == 0) {
			pthread_join(thread, NULL);
			pthread_attr_destroy(&attributes);
			return 0;
		}
		pthread_attr_destroy(&attributes);
	}
	awaitAnnouncement(&announcements);
	return 0;
}

// The least that a supervisor of this kind can be, in C: one pass of the C
// library calls that the supervisor makes (a SIGPIPE handler, a command's
// output read with popen and fgets, commands run with system, the time in
// ctime's form, console lines flushed at once), then a wait of a minute on the
// kernel's SELinux announcements, or a sleep where they cannot be listened
// to. What the supervisor takes beyond this is what its C++ costs.
#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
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

int main(void)
{
	signal(SIGPIPE, ignoreBrokenPipe);
	const int clearing = system("rm -f /data/media/0/Android/vuzev/floor.log");
	printLine(stdout, clearing == 0 ? "cleared" : "not cleared");
	char line[128];
	FILE *mode = popen("su -c getenforce", "r");
	if (mode == NULL)
		return 1;
	while (fgets(line, sizeof line, mode) != NULL)
		printLine(stdout, line);
	pclose(mode);
	time_t now = time(NULL);
	const char *timestamp = ctime(&now);
	printLine(stdout, timestamp != NULL ? timestamp : "");
	if (system("su -c 'echo floor' >> /data/media/0/Android/vuzev/floor.log") != 0) {
		printLine(stderr, "not written");
		return 1;
	}
	const int announcements = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SELINUX);
	struct sockaddr_nl address = {.nl_family = AF_NETLINK, .nl_groups = SELNL_GRP_AVC};
	struct pollfd waiting = {.fd = announcements, .events = POLLIN};
	if (announcements < 0 ||
		bind(announcements, (struct sockaddr *)&address, sizeof address) != 0)
		sleep(60);
	else
		poll(&waiting, 1, 60 * 1000);
	return 0;
}

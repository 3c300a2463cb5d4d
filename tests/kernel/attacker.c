// Switches SELinux to permissive, the way an attacker with root would, and
// times how long each switch lasts until something switches it back.
//   attacker paced N   N switches, each once the one before is undone and a
//                      pause has passed after it; it ends a while after
//                      the last
//   attacker storm N   N switches, each as soon as the one before is undone
// Prints each switch's time and a summary line; exits 1 when a switch is not
// undone within LIMIT seconds.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define ENFORCE "/sys/fs/selinux/enforce"
// Longer than the slowest pacing (a minute) with a start of the program and
// a pass of its commands on top.
#define LIMIT 90.0
#define MAX_SWITCHES 1000

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static void pause_ms(long ms)
{
	struct timespec t = {ms / 1000, ms % 1000 * 1000000};
	nanosleep(&t, NULL);
}

static int enforcing(int fd)
{
	char mode = 0;
	// selinuxfs gives the mode again only from offset 0.
	return pread(fd, &mode, 1, 0) == 1 && mode == '1';
}

static int by_length(const void *a, const void *b)
{
	const double x = *(const double *)a, y = *(const double *)b;
	return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
	const int storm = argc == 3 && strcmp(argv[1], "storm") == 0;
	const int count = argc == 3 ? atoi(argv[2]) : 0;
	if ((!storm && (argc != 3 || strcmp(argv[1], "paced") != 0)) || count < 1 ||
		count > MAX_SWITCHES) {
		fprintf(stderr, "usage: attacker paced|storm N (N up to %d)\n", MAX_SWITCHES);
		return 2;
	}
	const int fd = open(ENFORCE, O_RDWR);
	if (fd < 0) {
		perror(ENFORCE);
		return 2;
	}
	static double lasted[MAX_SWITCHES];
	int undone = 0;
	for (; undone < count; undone++) {
		if (!enforcing(fd)) {
			fprintf(stderr, "not enforcing before switch %d\n", undone + 1);
			return 1;
		}
		if (pwrite(fd, "0", 1, 0) != 1) {
			perror("switching to permissive");
			return 2;
		}
		const double start = now();
		while (!enforcing(fd) && now() - start < LIMIT)
			pause_ms(1);
		lasted[undone] = now() - start;
		if (lasted[undone] >= LIMIT) {
			printf("switch %d not undone within %.0f s\n", undone + 1, LIMIT);
			break;
		}
		printf("switch %d undone in %.3f s\n", undone + 1, lasted[undone]);
		fflush(stdout);
		if (!storm)
			pause_ms(1000);
	}
	// A writer that lives on a while after its last switch, as most do: its
	// /proc is there for a reader whose records of it come after the pass
	// that undid it, as they may while the rig's CPUs are all taken.
	if (!storm)
		pause_ms(4000);
	qsort(lasted, undone, sizeof *lasted, by_length);
	const double median = undone > 0 ? (lasted[(undone - 1) / 2] + lasted[undone / 2]) / 2 : 0;
	printf("switches %d undone %d median %.3f s slowest %.3f s\n", count, undone, median,
		undone > 0 ? lasted[undone - 1] : 0.0);
	return undone == count ? 0 : 1;
}

// Switches SELinux to permissive, the way an attacker with root would, and
// times how long each switch lasts until something switches it back.
//   attacker paced N   N switches, each once the one before is undone and a
//                      pause has passed after it; it ends a while after
//                      the last
//   attacker storm N [MS]  N switches, each as soon as the one before is
//                      undone, or MS milliseconds after
//   attacker loop S    switches for S seconds, each as soon as the one
//                      before is undone, as a script's loop would
//   attacker crowd N   switches nothing: holds N descriptors until it is
//                      ended, as a process that a search of /proc must
//                      look through; says "ready" once it holds them
// Looks every 0.1 ms for the first second of a switch, then every 1 ms.
// Prints each switch's time (but in a loop) and a summary line, a loop's
// share of its time spent permissive too; exits 1 when a switch is not
// undone within LIMIT seconds.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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

static void pause_us(long us)
{
	struct timespec t = {us / 1000000, us % 1000000 * 1000};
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

// Holds that many descriptors of /dev/null until it is ended.
static int crowd(int count)
{
	const struct rlimit room = {(rlim_t)count + 16, (rlim_t)count + 16};
	if (setrlimit(RLIMIT_NOFILE, &room) != 0) {
		perror("setrlimit");
		return 2;
	}
	for (int held = 0; held < count; held++)
		if (open("/dev/null", O_RDONLY) < 0) {
			perror("/dev/null");
			return 2;
		}
	printf("ready\n");
	fflush(stdout);
	for (;;)
		pause();
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "crowd") == 0)
		return crowd(atoi(argv[2]));
	const int loop = argc == 3 && strcmp(argv[1], "loop") == 0;
	const int storm = loop || ((argc == 3 || argc == 4) && strcmp(argv[1], "storm") == 0);
	const int count = argc >= 3 ? atoi(argv[2]) : 0;
	const long pause_ms = argc == 4 ? atol(argv[3]) : 0;
	if ((!storm && (argc != 3 || strcmp(argv[1], "paced") != 0)) || count < 1 ||
		(!loop && count > MAX_SWITCHES) || pause_ms < 0) {
		fprintf(stderr,
			"usage: attacker paced|storm N (N up to %d) | storm N MS | loop SECONDS | "
			"crowd N\n",
			MAX_SWITCHES);
		return 2;
	}
	const int fd = open(ENFORCE, O_RDWR);
	if (fd < 0) {
		perror(ENFORCE);
		return 2;
	}
	static double lasted[MAX_SWITCHES];
	int undone = 0;
	const double began = now();
	double permissive = 0;
	int failed = 0;
	for (; loop ? now() - began < count : undone < count; undone++) {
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
			pause_us(now() - start < 1 ? 100 : 1000);
		const double took = now() - start;
		permissive += took;
		// A loop keeps the slowest of its switches in the last slot.
		const int slot = undone < MAX_SWITCHES ? undone : MAX_SWITCHES - 1;
		if (undone < MAX_SWITCHES || took > lasted[slot])
			lasted[slot] = took;
		if (took >= LIMIT) {
			printf("switch %d not undone within %.0f s\n", undone + 1, LIMIT);
			failed = 1;
			break;
		}
		if (!loop)
			printf("switch %d undone in %.4f s\n", undone + 1, took);
		fflush(stdout);
		if (!storm)
			pause_us(1000000);
		else if (pause_ms > 0)
			pause_us(pause_ms * 1000);
	}
	// A writer that lives on a while after its last switch, as most do: its
	// /proc is there for a reader whose records of it come after the pass
	// that undid it, as they may while the rig's CPUs are all taken.
	if (!storm)
		pause_us(4000000);
	const int kept = undone < MAX_SWITCHES ? undone : MAX_SWITCHES;
	qsort(lasted, kept, sizeof *lasted, by_length);
	const double median = kept > 0 ? (lasted[(kept - 1) / 2] + lasted[kept / 2]) / 2 : 0;
	const double total = now() - began;
	if (loop)
		printf("loop %d s switches %d permissive %.4f s of %.3f s\n", count, undone,
			permissive, total);
	else if (storm)
		printf("storm %d switches permissive %.4f s of %.3f s\n", undone, permissive,
			total);
	printf("switches %d undone %d median %.4f s slowest %.4f s\n",
		loop ? undone + failed : count, undone, median, kept > 0 ? lasted[kept - 1] : 0.0);
	return failed || (!loop && undone < count) ? 1 : 0;
}

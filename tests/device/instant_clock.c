// Preloaded into the supervisor only: sleep() returns at once and the wall
// clock moves on by exactly what was slept, from a start the test fixes.
// Each sleep is recorded, one line with its seconds per call.
//
//   INSTANT_CLOCK_START  seconds since the epoch at which the clock starts
//   INSTANT_CLOCK_SLEEPS file that the sleeps are appended to
//   INSTANT_CLOCK_LAST   optional: after this many sleeps the process ends
//                        by SIGTERM, as when the phone shuts down
//
// Both, and LD_PRELOAD, are taken out of the environment at load, so the
// commands the supervisor runs keep the real clock.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static time_t clockStart;
static time_t secondsSlept;
static unsigned long lastSleep; // 0: no end
static unsigned long sleepsTaken;
static char sleepRecord[4096];

__attribute__((constructor)) static void takeSettings(void)
{
	const char *start = getenv("INSTANT_CLOCK_START");
	const char *record = getenv("INSTANT_CLOCK_SLEEPS");
	const char *last = getenv("INSTANT_CLOCK_LAST");
	if (start == NULL || record == NULL || strlen(record) >= sizeof sleepRecord) {
		fputs("instant_clock: INSTANT_CLOCK_START and INSTANT_CLOCK_SLEEPS must be set\n", stderr);
		_exit(125);
	}
	clockStart = (time_t)strtoll(start, NULL, 10);
	strcpy(sleepRecord, record);
	if (last != NULL)
		lastSleep = strtoul(last, NULL, 10);
	unsetenv("INSTANT_CLOCK_START");
	unsetenv("INSTANT_CLOCK_SLEEPS");
	unsetenv("INSTANT_CLOCK_LAST");
	unsetenv("LD_PRELOAD");
}

time_t time(time_t *result)
{
	time_t now = clockStart + secondsSlept;
	if (result != NULL)
		*result = now;
	return now;
}

unsigned int sleep(unsigned int seconds)
{
	char line[32];
	int length = snprintf(line, sizeof line, "%u\n", seconds);
	int fd = open(sleepRecord, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0 || write(fd, line, (size_t)length) != length) {
		fputs("instant_clock: cannot record a sleep\n", stderr);
		_exit(125);
	}
	close(fd);
	if (lastSleep != 0 && ++sleepsTaken == lastSleep)
		raise(SIGTERM);
	secondsSlept += seconds;
	return 0;
}

// The least that a supervisor of this kind can be: it reads one command's
// output, runs one command, and sleeps.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void)
{
	char line[128];
	FILE *mode = popen("su -c getenforce", "r");
	if (mode == NULL)
		return 1;
	while (fgets(line, sizeof line, mode) != NULL)
		continue;
	pclose(mode);
	if (system("su -c echo floor >> /data/media/0/Android/vuzev/floor.log") != 0)
		return 1;
	sleep(60);
	return 0;
}

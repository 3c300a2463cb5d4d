// What a terminal's side of a pty does, shared by the rig's su client and
// its terminal app.
#pragma once

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Copies between a terminal and the pty's master until whatever runs on the
// slave has let go of it: what is typed (typed_in, made raw where it is a
// terminal itself) to it, what it writes back to shown_on (-1: nowhere; a
// screen that takes nothing loses it).
static void pump(int master, int typed_in, int shown_on)
{
	struct termios kept;
	const int raw = typed_in >= 0 && tcgetattr(typed_in, &kept) == 0;
	if (raw) {
		struct termios as_is = kept;
		cfmakeraw(&as_is);
		tcsetattr(typed_in, TCSADRAIN, &as_is);
	}
	struct pollfd watched[] = {{master, POLLIN, 0}, {typed_in, POLLIN, 0}};
	char piece[4096];
	for (;;) {
		if (poll(watched, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (watched[1].revents != 0) {
			const ssize_t got = read(typed_in, piece, sizeof piece);
			if (got > 0 && write(master, piece, (size_t)got) != got)
				break;
			// Nothing more to type: the shell goes on.
			if (got <= 0)
				watched[1].fd = -1;
		}
		if (watched[0].revents != 0) {
			const ssize_t got = read(master, piece, sizeof piece);
			// EIO once no one holds the slave.
			if (got <= 0)
				break;
			if (shown_on >= 0 && write(shown_on, piece, (size_t)got) != got)
				shown_on = -1;
		}
	}
	if (raw)
		tcsetattr(typed_in, TCSADRAIN, &kept);
}

#!/system/bin/sh
# Keeps a guard of SELinux running from the first minute of boot. The root
# manager runs this at boot (it may be run by hand as well):
#   service.sh             starts the guard in the background, unless one runs
#   service.sh guard       the guard itself, unless one runs: starts the
#                          supervisor at once (once no other runs), and again
#                          60 s after each time it ends, for as long as the
#                          module holds the program
#   service.sh log-folder  makes the log folder (the installer uses this too)

MODDIR=/data/adb/modules/vuzev
PROGRAM=$MODDIR/zuzaradozaru
SHARED_STORAGE=/data/media/0
LOG_FOLDER=$SHARED_STORAGE/Android/vuzev

# Shared storage's own owner, mode and label, so that the phone's owner can
# open, copy and delete the log in a file manager; setgid, so that the log
# takes the group too.
make_log_folder() {
	mkdir -p "$LOG_FOLDER" && chown 1023:1023 "$LOG_FOLDER" && chmod 2770 "$LOG_FOLDER" ||
		return 1
	# Without chcon the folder keeps the label it takes from shared storage.
	[ ! -d /sys/fs/selinux ] || ! command -v chcon >/dev/null ||
		chcon u:object_r:media_rw_data_file:s0 "$LOG_FOLDER"
}

# The phone's zone (persist.sys.timezone) as the POSIX rule that ends its TZif
# data in the phone's tzdata file, so that local time follows daylight saving
# time. The file: "tzdata" and a version in 12 bytes, then three big-endian
# 32-bit offsets (index, data, zone tab); the index is a run of 52-byte
# entries: the zone's name NUL-padded to 40 bytes, its start from the data
# offset and its length, 4 bytes unused. Bytes are compared as od prints them.
zone_rule() {
	zone=$(getprop persist.sys.timezone)
	for tzdata in /apex/com.android.tzdata/etc/tz/tzdata /system/usr/share/zoneinfo/tzdata ""; do
		[ -r "$tzdata" ] && break
	done
	[ -n "$zone" ] && [ -n "$tzdata" ] && [ "$(head -c 6 "$tzdata")" = tzdata ] || return 1
	# shellcheck disable=SC2046 # od's bytes are meant to split
	set -- $(od -An -v -tx1 -j 12 -N 8 "$tzdata")
	[ $# = 8 ] || return 1
	index=$((0x$1$2$3$4)) data=$((0x$5$6$7$8))
	# shellcheck disable=SC2046
	set -- $(printf %s "$zone" | od -An -v -tx1 -w40)
	[ $# -le 40 ] || return 1
	name=" $*" bytes=$#
	while [ $bytes -lt 40 ]; do
		name="$name 00" bytes=$((bytes + 1))
	done
	# shellcheck disable=SC2046
	set -- $(od -An -v -tx1 -w52 -j "$index" -N $((data - index)) "$tzdata" |
		grep -e "^$name " | head -n 1)
	[ $# = 52 ] || return 1
	shift 40
	start=$((data + 0x$1$2$3$4 + 1)) length=$((0x$5$6$7$8))
	case $(tail -c +$start "$tzdata" | head -c 5) in
	TZif[2-9]) ;;
	*) return 1 ;;
	esac
	rule=$(tail -c +$start "$tzdata" | head -c "$length" | tail -n 1)
	case $rule in
	'' | *[!A-Za-z0-9\<\>+,./:-]*) return 1 ;;
	esac
	echo "$rule"
}

# Today's offset as a POSIX zone, where the zone cannot be had: +0800 is
# <+0800>-8, -0330 is <-0330>+3:30. Right until the next change of daylight
# saving time.
offset_rule() {
	offset=$(date +%z)
	case $offset in
	[+-][0-9][0-9][0-9][0-9]) ;;
	*) return 1 ;;
	esac
	hours=${offset#?}
	minutes=${hours#??}
	hours=${hours%??}
	hours=${hours#0}
	case $offset in
	+*) rule="<$offset>-$hours" ;;
	*) rule="<$offset>+$hours" ;;
	esac
	[ "$minutes" = 00 ] || rule="$rule:$minutes"
	echo "$rule"
}

# Whether another guard holds the lock on descriptor 9. Only flock's own
# answer "held" (status 1, nothing said) counts: a phone without flock, or
# with a flock that fails, still gets its guard.
another_guard() {
	error=$(flock -n 9 2>&1)
	[ $? = 1 ] && [ -z "$error" ]
}

# Each supervisor holds its own program open on descriptor 8, so that a guard
# can tell that one runs (an orphan of a guard that was killed, say) before it
# starts another. An app may give a process any name, but cannot open the
# program.
supervisor_runs() {
	for descriptor in /proc/[0-9]*/fd/8; do
		# shellcheck disable=SC3013 # mksh's and BusyBox's test have -ef
		[ "$descriptor" -ef "$PROGRAM" ] && return 0
	done
	return 1
}

# Runs with this script open on descriptor 9, the guards' lock; neither the
# supervisor nor a sleep that outlives a killed guard keeps it.
guard() {
	another_guard && return 0
	# The log file gets group write whatever umask the manager left.
	umask 007
	while [ -f "$PROGRAM" ]; do
		if ! supervisor_runs; then
			# Shared storage shows its folders by name once the owner has
			# unlocked the phone after boot; until then nothing can be
			# made there, and the supervisor guards without a log.
			if [ -d "$SHARED_STORAGE/Android" ] && [ ! -d "$LOG_FOLDER" ]; then
				make_log_folder
			fi
			zone=$(zone_rule) || zone=$(offset_rule)
			# Its console would fill a file without end.
			# shellcheck disable=SC2094 # the program is only read and run
			TZ=$zone "$PROGRAM" 8<"$PROGRAM" 9<&- </dev/null >/dev/null 2>&1
		fi
		[ ! -f "$PROGRAM" ] || sleep 60 9<&-
	done
}

case $1 in
# Not a supervisor's descriptor 8, should one of its commands start a guard.
guard) [ ! -f "$PROGRAM" ] || guard 8<&- 9<"$MODDIR/service.sh" ;;
log-folder) make_log_folder ;;
# Without setsid (Android 5's toolbox) the guard still starts, in the
# caller's session.
*)
	if command -v setsid >/dev/null; then
		setsid sh "$MODDIR/service.sh" guard </dev/null >/dev/null 2>&1 &
	else
		sh "$MODDIR/service.sh" guard </dev/null >/dev/null 2>&1 &
	fi
	;;
esac

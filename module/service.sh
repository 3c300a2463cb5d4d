#!/system/bin/sh
# Keeps a guard of SELinux running from the first minute of boot. The root
# manager runs this at boot (it may be run by hand as well):
#   service.sh             starts the guard in the background, unless one runs
#   service.sh guard       the guard itself: starts the supervisor at once, and
#                          again 60 s after each time it ends, for as long as
#                          the module holds the program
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
	[ ! -d /sys/fs/selinux ] || chcon u:object_r:media_rw_data_file:s0 "$LOG_FOLDER"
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

# Runs with the program open on descriptor 9: one guard at a time holds a
# lock on it, and so does each supervisor that the guard starts.
guard() {
	flock -n 9 || return 0
	# The log file gets group write whatever umask the manager left.
	umask 007
	while [ -f "$PROGRAM" ]; do
		# Shared storage shows its folders by name once the owner has
		# unlocked the phone after boot; until then nothing can be made
		# there, and the supervisor guards without a log.
		if [ -d "$SHARED_STORAGE/Android" ] && [ ! -d "$LOG_FOLDER" ]; then
			make_log_folder
		fi
		zone=$(zone_rule) || zone=$(offset_rule)
		# Its console would fill a file without end.
		TZ=$zone "$PROGRAM" </dev/null >/dev/null 2>&1
		[ ! -f "$PROGRAM" ] || sleep 60
	done
}

case $1 in
guard) [ ! -f "$PROGRAM" ] || guard 9<"$PROGRAM" ;;
log-folder) make_log_folder ;;
*) setsid sh "$MODDIR/service.sh" guard </dev/null >/dev/null 2>&1 & ;;
esac

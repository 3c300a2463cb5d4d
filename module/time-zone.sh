# Sourced by the guard (service.sh): the phone's time zone, for the times
# that the supervisor logs and the guard tells.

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

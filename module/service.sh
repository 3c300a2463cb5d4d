#!/system/bin/sh
# Run by the module manager at boot: starts the supervisor once boot has
# completed and the log folder in shared storage can be written. Each wait is
# bounded; after it the supervisor starts anyway.

MODDIR=${0%/*}
LOG_FOLDER=/data/media/0/Android/vuzev

waited=0
until [ "$(getprop sys.boot_completed)" = 1 ] || [ "$waited" -ge 300 ]; do
	sleep 1
	waited=$((waited + 1))
done
# Shared storage shows its folders once the user has unlocked the phone.
waited=0
until { [ -d "$LOG_FOLDER" ] && [ -w "$LOG_FOLDER" ]; } || [ "$waited" -ge 300 ]; do
	sleep 1
	waited=$((waited + 1))
done

# The phone keeps its time zone in a property that a static program cannot
# read; hand it the current offset as a POSIX zone: +0800 is <+0800>-8,
# -0330 is <-0330>+3:30.
offset=$(date +%z)
case $offset in
[+-][0-9][0-9][0-9][0-9])
	hours=${offset#?}
	minutes=${hours#??}
	hours=${hours%??}
	hours=${hours#0}
	case $offset in
	+*) zone="<$offset>-$hours" ;;
	*) zone="<$offset>+$hours" ;;
	esac
	[ "$minutes" = 00 ] || zone="$zone:$minutes"
	TZ=$zone
	export TZ
	;;
esac

# Detached, and without a console: its lines would fill a file without end.
cd / && setsid "$MODDIR/zuzaradozaru" </dev/null >/dev/null 2>&1 &

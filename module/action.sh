#!/system/bin/sh
# The root manager's Action button: whether the guard runs, the SELinux mode
# now, and what the log says, in 中文 with English beside it. It only reads.
#   action.sh        for the owner
#   action.sh state  the same facts as NAME=VALUE lines, for the module's page;
#                    with a readable log, then an empty line and the log's lines

MODDIR=/data/adb/modules/vuzev
SHARED_STORAGE=/data/media/0
LOG_FOLDER=$SHARED_STORAGE/Android/vuzev
LOG=$LOG_FOLDER/日志.log
ALREADY=SELinux状态已为强制执行
SWITCHED=SELinux状态已修改为强制执行
NOT_SWITCHED=SELinux状态无法修改为强制执行
# An entry is ctime's time, a space and a status. The same text serves as a
# shell pattern and as a basic regular expression.
TIME='[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9][0-9][0-9][0-9]'
# The log lies in shared storage, where any app with all-files access may
# write: only what a day of entries fills is read, 1,440 lines of at most 66
# bytes.
LINES=1440
BYTES=131072
# The most of a line that is not an entry that is shown, in bytes.
SHOWN=160

# The guard is "sh $MODDIR/service.sh guard", the supervisor a process named
# zuzaradozaru. They are looked for with the shell's own read, as not every
# phone's toybox or BusyBox has pgrep. read drops the NULs between the
# words of a command line.
is_guard() {
	cmdline=
	{ read -r cmdline <"/proc/$1/cmdline"; } 2>/dev/null
	case $cmdline in
	*sh"$MODDIR/service.sh"guard) ;;
	*) return 1 ;;
	esac
}

# The guard's subshells have its command line too: the guard is the one whose
# parent is not a guard. A process's name is between the first "(" and the
# last ")" of its stat, and its parent is the second field after that.
find_processes() {
	guard='' supervisor=''
	for process in /proc/[0-9]*; do
		pid=${process#/proc/}
		stat=
		{ read -r stat <"$process/stat"; } 2>/dev/null
		name=${stat#*\(}
		name=${name%\)*}
		if [ "$name" = zuzaradozaru ]; then
			supervisor=${supervisor:-$pid}
		elif [ -z "$guard" ] && is_guard "$pid"; then
			# shellcheck disable=SC2086 # the fields are meant to split
			set -- ${stat##*) }
			is_guard "$2" || guard=$pid
		fi
	done
}

# When a process started, in seconds since the epoch: field 22 of its stat
# is its start in clock ticks (100 a second) after boot. The name before it
# may hold spaces, so the fields are counted after its closing parenthesis.
started() {
	read -r stat <"/proc/$1/stat" || return 1
	# shellcheck disable=SC2086 # the fields are meant to split
	set -- ${stat##*) }
	shift 19
	echo $(($(sed -n 's/^btime //p' /proc/stat) + $1 / 100))
}

# The log is read once, and everything is told from that snapshot: the
# supervisor may clear it at any moment. tail does not fail on a directory.
read_log() {
	[ -f "$LOG" ] || return 1
	snapshot=$(tail -c $BYTES "$LOG" 2>/dev/null) || return 1
	snapshot=$(printf '%s\n' "$snapshot" | tail -n $LINES)
}

# Why nothing was read. Shared storage shows its folders by name only once
# the owner has unlocked the phone after boot; the supervisor clears the log
# by removing it.
log_state() {
	if [ -n "$snapshot" ]; then
		echo readable
	elif [ ! -d "$SHARED_STORAGE/Android" ]; then
		echo locked
	elif [ ! -d "$LOG_FOLDER" ]; then
		echo no-folder
	elif [ "$1" = read ] || [ ! -e "$LOG" ]; then
		echo empty
	else
		echo unreadable
	fi
}

count() {
	printf '%s\n' "$snapshot" | grep -c -e "^$TIME $1\$"
}

# An entry as it is; any other line as visible text (ESC as ^[, bytes beyond
# ASCII as M-…) and cut short, so that it can neither drive a terminal nor
# fill the screen.
show() {
	# shellcheck disable=SC2254 # TIME is a pattern
	case $1 in
	$TIME" $ALREADY" | $TIME" $SWITCHED" | $TIME" $NOT_SWITCHED")
		printf '%s\n' "$1"
		;;
	*)
		cut=$(printf '%s' "$1" | head -c $SHOWN)
		printf '%s' "$cut" | cat -v
		[ "$cut" = "$1" ] || printf ' …'
		echo
		;;
	esac
}

find_processes
# The manager's switch: the supervisor stands down while either flag is there.
if [ -e "$MODDIR/remove" ]; then
	flag=remove
elif [ -e "$MODDIR/disable" ]; then
	flag=disable
else
	flag=
fi
mode=$(getenforce 2>/dev/null)
# The guard's record of when su last did not answer, while it lasts: a time
# as the guard writes it, or nothing.
unanswered=
{ read -r unanswered <"$MODDIR/su-unanswered"; } 2>/dev/null
case $unanswered in
[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]\ [0-2][0-9]:[0-5][0-9] | '?') ;;
*) unanswered= ;;
esac
if read_log; then
	log=$(log_state read)
else
	snapshot='' log=$(log_state)
fi

if [ "$1" = state ]; then
	echo "guard=$guard"
	[ -z "$guard" ] || echo "guard_since=$(started "$guard")"
	echo "supervisor=$supervisor"
	echo "flag=$flag"
	echo "su_unanswered=$unanswered"
	echo "mode=$mode"
	echo "log=$log"
	[ "$log" != readable ] || printf '\n%s\n' "$snapshot"
	exit 0
fi

if [ -n "$guard" ]; then
	since=$(date -d "@$(started "$guard")" '+%a %b %e %H:%M:%S %Y')
	echo "守护：运行中，进程 $guard，始于 $since"
	echo "Guard: running, process $guard, since $since"
	if [ -z "$supervisor" ]; then
		echo "  守护程序将在一分钟内重新启动 / the supervisor starts again within a minute"
	fi
else
	echo "守护：未运行（重启手机，或以 root 运行 sh $MODDIR/service.sh，即可启动）"
	echo "Guard: not running (a reboot, or sh $MODDIR/service.sh as root, starts it)"
	if [ -n "$supervisor" ]; then
		echo "  守护程序仍在运行，但结束后不会再启动 / the supervisor runs, but nothing starts it again once it ends"
	fi
fi
case $flag in
disable)
	echo "模块已在管理器中停用：SELinux 不受守护"
	echo "Switched off in the manager: SELinux is not guarded"
	;;
remove)
	echo "模块将在下次重启时移除：SELinux 不受守护"
	echo "To be removed at the next reboot: SELinux is not guarded"
	;;
esac
if [ -n "$unanswered" ]; then
	echo "root 管理器的 su 无响应（最近 $unanswered）：命令 30 秒后即被终止，守护继续"
	echo "The root manager's su does not answer (last at $unanswered): its commands are ended after 30 s, and the guard goes on"
fi
echo "SELinux 现在 / now: ${mode:-?}"

case $log in
locked)
	echo "日志：手机开机后尚未解锁，暂时无法读取"
	echo "Log: the phone has not been unlocked since boot, so it cannot be read yet"
	;;
no-folder)
	echo "日志：日志文件夹不存在 / Log: the log folder is missing ($LOG_FOLDER)"
	;;
empty)
	echo "日志：还没有记录 / Log: empty, no pass logged yet"
	;;
unreadable)
	echo "日志：无法读取 / Log: cannot be read ($LOG)"
	;;
readable)
	already=$(count "$ALREADY")
	switched=$(count "$SWITCHED")
	failed=$(count "$NOT_SWITCHED")
	passes=$((already + switched + failed))
	others=$(($(printf '%s\n' "$snapshot" | grep -c '') - passes))
	first=$(printf '%s\n' "$snapshot" | grep -m 1 -e "^$TIME $ALREADY\$" \
		-e "^$TIME $SWITCHED\$" -e "^$TIME $NOT_SWITCHED\$")
	if [ $passes -gt 0 ]; then
		echo "日志：$passes 次检查，始于 ${first%" SELinux"*}"
		echo "Log: $passes passes since ${first%" SELinux"*}"
	else
		echo "日志：没有检查记录 / Log: no pass logged"
	fi
	echo "  已为强制执行 / found enforcing: $already"
	echo "  已改回强制执行 / switched back: $switched"
	echo "  无法改回 / could not switch: $failed"
	if [ $others -gt 0 ]; then
		echo "  不是本程序写的行 / lines not written by the supervisor: $others"
	fi
	echo "最新记录 / newest entries:"
	printf '%s\n' "$snapshot" | tail -n 10 | while IFS= read -r line; do
		show "$line"
	done
	;;
esac

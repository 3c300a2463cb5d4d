#!/system/bin/sh
# The root manager's Action button: whether the guard runs, the SELinux mode
# now, and what the log says, in 中文 with English beside it. It only reads.
#   action.sh        for the owner
#   action.sh state  the same facts as NAME=VALUE lines, for the module's page

MODDIR=/data/adb/modules/vuzev
SHARED_STORAGE=/data/media/0
LOG_FOLDER=$SHARED_STORAGE/Android/vuzev
LOG=$LOG_FOLDER/日志.log
ALREADY=SELinux状态已为强制执行
SWITCHED=SELinux状态已修改为强制执行
NOT_SWITCHED=SELinux状态无法修改为强制执行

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

# Shared storage shows its folders by name only once the owner has unlocked
# the phone after boot.
log_state() {
	if [ ! -d "$SHARED_STORAGE/Android" ]; then
		echo locked
	elif [ ! -d "$LOG_FOLDER" ]; then
		echo no-folder
	elif [ ! -s "$LOG" ]; then
		echo empty
	else
		echo readable
	fi
}

guard=$(pgrep -f "$MODDIR/service.sh guard" | head -n 1)
supervisor=$(pgrep -x zuzaradozaru | head -n 1)
mode=$(getenforce 2>/dev/null)
log=$(log_state)

if [ "$1" = state ]; then
	echo "guard=$guard"
	[ -z "$guard" ] || echo "guard_since=$(started "$guard")"
	echo "supervisor=$supervisor"
	echo "mode=$mode"
	echo "log=$log"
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
	echo "守护：未运行（重启手机即可启动）/ Guard: not running (a reboot starts it)"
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
readable)
	read -r first <"$LOG"
	passes=$(grep -c '' "$LOG")
	echo "日志：$passes 次检查，始于 ${first%" SELinux"*}"
	echo "Log: $passes passes since ${first%" SELinux"*}"
	echo "  已为强制执行 / found enforcing: $(grep -c -F "$ALREADY" "$LOG")"
	echo "  已改回强制执行 / switched back: $(grep -c -F "$SWITCHED" "$LOG")"
	echo "  无法改回 / could not switch: $(grep -c -F "$NOT_SWITCHED" "$LOG")"
	echo "最新记录 / newest entries:"
	tail -n 10 "$LOG"
	;;
esac

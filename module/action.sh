#!/system/bin/sh
# The root manager's Action button: whether the guard runs, the SELinux mode
# now, and what the log says, in 中文 with English beside it. It only reads.
#   action.sh        for the owner
#   action.sh state  the same facts as NAME=VALUE lines, for the module's page
#                    (switch= once for each origin); with a readable log, then
#                    an empty line and the log's lines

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
# The guard's record of who switched SELinux to permissive since it started,
# a line "TIME<TAB>中文<TAB>English<TAB>details" for each of the newest
# RECORDED, oldest first; and why the supervisor cannot tell who switches,
# "中文<TAB>English" with CANNOT_TELL first.
SWITCHES=$MODDIR/switches
WHO_UNKNOWN=$MODDIR/cannot-tell-who
RECORDED=100
CANNOT_TELL=无法得知是谁切换了SELinux：
STAMP='[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]'
# Origins shown, the newest; the others are counted.
ORIGINS=10
# The guard keeps at most 300 bytes of a field, and "…": one longer than
# 400, in bytes or in the characters that some shells count, is none of its.
TOO_LONG=
while [ ${#TOO_LONG} -lt 400 ]; do
	TOO_LONG="$TOO_LONG?"
done
TOO_LONG="$TOO_LONG?*"
TAB=$(printf '\t')
NL='
'
# UTF-8's characters beyond ASCII, but for the C1 controls, by their first
# bytes, as patterns that the shells match byte by byte.
FOLLOWING=$(printf '[\200-\277]')
TWO_C2=$(printf '\302[\240-\277]')
TWO=$(printf '[\303-\337]')$FOLLOWING
THREE_E0=$(printf '\340[\240-\277]')$FOLLOWING
THREE=$(printf '[\341-\354\356\357]')$FOLLOWING$FOLLOWING
THREE_ED=$(printf '\355[\200-\237]')$FOLLOWING
FOUR_F0=$(printf '\360[\220-\277]')$FOLLOWING$FOLLOWING
FOUR=$(printf '[\361-\363]')$FOLLOWING$FOLLOWING$FOLLOWING
FOUR_F4=$(printf '\364[\200-\217]')$FOLLOWING$FOLLOWING
# The bidirectional controls (U+202A to U+202E, U+2066 to U+2069), which
# would reorder how the rest of a line reads.
BIDI_EMBEDDING=$(printf '\342\200[\252-\256]')
BIDI_ISOLATE=$(printf '\342\201[\246-\251]')
# Eight characters of three bytes at once: Chinese text is mostly those.
EIGHT=$THREE$THREE$THREE$THREE$THREE$THREE$THREE$THREE

# The guard holds service.sh open on descriptor 9 (its lock), each
# supervisor its own program on descriptor 8: what no app can open, as any
# app may give a process the guard's command line or the supervisor's name.
# /proc is looked at with the shell's own test, as not every phone's toybox
# or BusyBox has pgrep.
holds() {
	# shellcheck disable=SC3013 # mksh's and BusyBox's test have -ef
	[ "/proc/$1/fd/$2" -ef "$3" ]
}

# The guard's subshells hold its lock too: the guard is the one whose parent
# does not. A process's parent is the second field after the last ")" of its
# stat (its name, before, may hold anything).
find_processes() {
	guard='' supervisor=''
	for process in /proc/[0-9]*; do
		pid=${process#/proc/}
		if holds "$pid" 8 "$MODDIR/zuzaradozaru"; then
			supervisor=${supervisor:-$pid}
		elif [ -z "$guard" ] && holds "$pid" 9 "$MODDIR/service.sh"; then
			stat=
			{ read -r stat <"$process/stat"; } 2>/dev/null
			# shellcheck disable=SC2086 # the fields are meant to split
			set -- ${stat##*) }
			holds "$2" 9 "$MODDIR/service.sh" || guard=$pid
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

# Whether $1 is text as the guard writes it: UTF-8 throughout, no control
# code (C1's and the bidirectional ones neither), not too long. The record holds outside text (another
# module's name, a command line), which this shows only as text.
plain() {
	# shellcheck disable=SC2254 # a pattern
	case $1 in
	'' | $TOO_LONG | *$BIDI_EMBEDDING* | *$BIDI_ISOLATE*) return 1 ;;
	esac
	unchecked=$1
	# shellcheck disable=SC2254,SC2295 # patterns
	while :; do
		# Printable ASCII, then a character beyond it.
		unchecked=${unchecked#"${unchecked%%[!\ -~]*}"}
		case $unchecked in
		'') return 0 ;;
		$EIGHT*) unchecked=${unchecked#$EIGHT} ;;
		$TWO_C2*) unchecked=${unchecked#$TWO_C2} ;;
		$TWO*) unchecked=${unchecked#$TWO} ;;
		$THREE_E0*) unchecked=${unchecked#$THREE_E0} ;;
		$THREE*) unchecked=${unchecked#$THREE} ;;
		$THREE_ED*) unchecked=${unchecked#$THREE_ED} ;;
		$FOUR_F0*) unchecked=${unchecked#$FOUR_F0} ;;
		$FOUR*) unchecked=${unchecked#$FOUR} ;;
		$FOUR_F4*) unchecked=${unchecked#$FOUR_F4} ;;
		*) return 1 ;;
		esac
	done
}

# The fields of a line of the record, in when, zh, en and details; false for
# a line without them.
fields_of() {
	case $1 in
	*"$TAB"*"$TAB"*"$TAB"*"$TAB"*) return 1 ;;
	?*"$TAB"?*"$TAB"?*"$TAB"*) ;;
	*) return 1 ;;
	esac
	when=${1%%"$TAB"*} fields=${1#*"$TAB"}
	zh=${fields%%"$TAB"*} fields=${fields#*"$TAB"}
	en=${fields%%"$TAB"*} details=${fields#*"$TAB"}
}

# Whether $1 is a line as the guard writes it.
switch_of() {
	fields_of "$1" || return 1
	# shellcheck disable=SC2254 # STAMP is a pattern
	case $when in
	$STAMP | '?') ;;
	*) return 1 ;;
	esac
	plain "$zh" && plain "$en" && { [ -z "$details" ] || plain "$details"; }
}

# The record, read once into held, as switches says: none, readable or
# unreadable.
read_switches() {
	held='' switches=none
	[ -e "$SWITCHES" ] || return 0
	switches=unreadable
	[ -f "$SWITCHES" ] || return 0
	held=$(tail -c $BYTES "$SWITCHES" 2>/dev/null) || return 0
	held=$(printf '%s\n' "$held" | tail -n $RECORDED) || return 0
	switches=readable
}

# Who switched SELinux to permissive since the guard started, from the
# record's lines on stdin, oldest first: each origin once, newest first, how
# often it switched and when last (at most ORIGINS of them, the others
# counted), the newest switch, and how many lines are none of the guard's.
# $1: "state" for NAME=VALUE lines ("switch=COUNT<TAB>TIME<TAB>中文<TAB>English"
# for each origin), else the Action's text. The lines, newest first, are
# this function's arguments: the shells slice a long text only slowly.
tell_switches() {
	form=$1 foreign=0
	set --
	while IFS= read -r line; do
		if switch_of "$line"; then
			set -- "$line" "$@"
		elif [ -n "$line" ]; then
			foreign=$((foreign + 1))
		fi
	done
	seen=$NL more=0 shown=0 newest=''
	for line; do
		fields_of "$line"
		key=$zh$TAB$en
		case $seen in
		*"$NL$key$NL"*) continue ;;
		esac
		seen=$seen$key$NL
		if [ -z "$newest" ]; then
			newest=$when$TAB$details
			[ "$form" = state ] ||
				echo "切换为宽容模式者（自守护启动以来，最新在前）/ who switched SELinux to permissive since the guard started, newest first:"
		fi
		if [ $shown -ge $ORIGINS ]; then
			more=$((more + 1))
			continue
		fi
		shown=$((shown + 1)) count=0
		for other; do
			case $other in
			*"$TAB$key$TAB"*) count=$((count + 1)) ;;
			esac
		done
		if [ "$form" = state ]; then
			printf 'switch=%s\n' "$count$TAB$when$TAB$key"
		else
			printf '  %s\n' "$count× $zh / $en · 最近 last $when"
		fi
	done
	if [ "$form" = state ]; then
		echo "switch_more=$more"
		printf 'switch_newest=%s\n' "$newest"
		echo "switch_foreign=$foreign"
		return 0
	fi
	[ $more = 0 ] || echo "  另有 $more 个 / $more more"
	[ -z "$newest" ] || printf '  %s\n' "最近一次 / the newest: ${newest%%"$TAB"*} ${newest#*"$TAB"}"
	if [ $foreign -gt 0 ]; then
		echo "切换记录中不是守护写的行 / lines of the record not written by the guard: $foreign"
	fi
	[ -z "$reason" ] || printf '%s\n' "${reason%%"$TAB"*}" "${reason#*"$TAB"}"
	if [ $switches = unreadable ]; then
		echo "切换记录：无法读取 / the record of who switched SELinux cannot be read ($SWITCHES)"
	elif [ -z "$newest" ] && [ -z "$reason" ] && [ -n "$guard" ]; then
		echo "切换为宽容模式者：自守护启动以来没有记录 / who switched SELinux to permissive: none recorded since the guard started"
	fi
}

# Why the supervisor cannot tell who switches, as the guard wrote it, or
# nothing.
read_reason() {
	reason=$(tail -c 1024 "$WHO_UNKNOWN" 2>/dev/null)
	case $reason in
	"$CANNOT_TELL"?*"$TAB"?*) ;;
	*) reason='' && return 0 ;;
	esac
	case ${reason#*"$TAB"} in
	*"$TAB"*) reason='' && return 0 ;;
	esac
	plain "${reason%%"$TAB"*}" && plain "${reason#*"$TAB"}" || reason=''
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
read_switches
read_reason

if [ "$1" = state ]; then
	echo "guard=$guard"
	[ -z "$guard" ] || echo "guard_since=$(started "$guard")"
	echo "supervisor=$supervisor"
	echo "flag=$flag"
	echo "su_unanswered=$unanswered"
	echo "mode=$mode"
	echo "switches=$switches"
	printf '%s\n' "$held" | tell_switches state
	printf 'cannot_tell=%s\n' "$reason"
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
printf '%s\n' "$held" | tell_switches text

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

# Sourced by the guard (service.sh): what the owner is told of the passes,
# in the module list and in notifications, as the supervisors' consoles say
# it.

PROPERTIES=$MODDIR/module.prop
# The supervisor's lines that the guard acts on, beside its own ENDED.
ALREADY=SELinux状态已为强制执行
SWITCHED=SELinux状态已修改为强制执行
NOT_SWITCHED=SELinux状态无法修改为强制执行
STANDING_DOWN=模块已在管理器中停用或待移除，本次不检查SELinux
WRITTEN=文件写入成功
# A command that the supervisor ended at its deadline: su did not answer.
TIMED_OUT=命令30秒内未结束，已终止：
# One tag, so that each notification replaces the one before.
TAG=vuzev
# When su last did not answer, while it lasts, for the Action button and the
# page.
UNANSWERED=$MODDIR/su-unanswered

# Seconds since boot, from the kernel: no command to be missing, no clock
# to be set back.
boot_seconds() {
	read -r seconds _ </proc/uptime && echo "${seconds%.*}"
}

# The local time of now, or "?" where date gives no time.
now() {
	when=$(TZ=$zone date '+%Y-%m-%d %H:%M' 2>/dev/null)
	case $when in
	[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]\ [0-2][0-9]:[0-5][0-9]) echo "$when" ;;
	*) echo '?' ;;
	esac
}

# Shows $1 in the module list before the module's own description, which
# module.prop keeps after the 【】 of the last status. KernelSU and APatch
# show their override instead of module.prop; elsewhere, or where that fails,
# module.prop is rewritten: a new file renamed over the old one, so that the
# manager never reads half of it, every other line as it was.
describe() {
	# Read with the shell's own read: a phone without sed must not lose the
	# module's own description.
	description=
	while IFS= read -r line || [ -n "$line" ]; do
		case $line in
		description=*) description=${line#description=} && break ;;
		esac
	done <"$PROPERTIES" || return 1
	text="【$1】${description#【*】}"
	tool=
	[ -z "$AP_MODULE" ] || tool=apd
	[ -z "$KSU_MODULE" ] || tool=ksud
	if [ -n "$tool" ] && command -v "$tool" >/dev/null &&
		"$tool" module config set override.description "$text" </dev/null >/dev/null 2>&1 9<&-; then
		return 0
	fi
	[ "$text" != "$description" ] || return 0
	if ! while IFS= read -r line || [ -n "$line" ]; do
		case $line in
		description=*) printf 'description=%s\n' "$text" ;;
		*) printf '%s\n' "$line" ;;
		esac
	done <"$PROPERTIES" >"$PROPERTIES.new" || ! chmod 644 "$PROPERTIES.new" ||
		! mv -f "$PROPERTIES.new" "$PROPERTIES"; then
		rm -f "$PROPERTIES.new"
	fi
}

# The first $1 on PATH, as the phone's own shell finds it: the manager's su,
# say, where a BusyBox of the manager's has a su applet of its own that its
# sh would run instead.
on_path() {
	rest=$PATH:
	while [ -n "$rest" ]; do
		directory=${rest%%:*} rest=${rest#*:}
		[ -f "$directory/$1" ] && [ -x "$directory/$1" ] && echo "$directory/$1" && return 0
	done
	return 1
}

# $1 as one word for the shell, between single quotes, whatever it holds.
quoted() {
	rest=$1 word=
	while :; do
		case $rest in
		*\'*) word="$word${rest%%\'*}'\\''" rest=${rest#*\'} ;;
		*) break ;;
		esac
	done
	printf "'%s'" "$word$rest"
}

# Posts $1 (the title) and $2 as the Shell user: posted as root it would go to
# no app. Android 10 brought cmd notification. su gets the command as one
# word, as every su passes one word on whole, and the shell that su starts
# gets each of the words quoted. In the background, so that a su or cmd that
# hangs cannot hold up the passes; not waited for, not retried.
notify() {
	sdk=$(getprop ro.build.version.sdk 2>/dev/null)
	case $sdk in
	'' | *[!0-9]*) return 1 ;;
	esac
	[ "$sdk" -ge 29 ] && command -v cmd >/dev/null && su=$(on_path su) || return 1
	"$su" -lp 2000 -c "cmd notification post -S bigtext -t $(quoted "$1") $TAG $(quoted "$2")" \
		</dev/null >/dev/null 2>&1 9<&- &
}

# Reads the supervisors' consoles for the guard's life, and tells the owner
# what they say.
watch() {
	state='' mode='' switched=0 failed=0 last='' shown='' shown_key='' shown_at='' notified_at=''
	# su did not answer in this pass, and since the last pass that it did.
	silent_pass='' silent=''
	rm -f "$UNANSWERED"
	while IFS= read -r line; do
		event=
		case $line in
		当前文件名：*)
			# A new supervisor's first line, before any pass: perhaps a
			# new zone.
			zone=$(zone_rule) || zone=$(offset_rule)
			continue
			;;
		"$ALREADY") state=guarding mode=enforcing ;;
		"$SWITCHED") state=guarding mode=enforcing event=switched switched=$((switched + 1)) ;;
		"$NOT_SWITCHED") state=guarding mode=permissive event=failed failed=$((failed + 1)) ;;
		"$STANDING_DOWN")
			state=disabled
			[ ! -e "$MODDIR/remove" ] || state=removed
			;;
		"$ENDED") state=between silent_pass='' ;;
		"$TIMED_OUT"*) event=unanswered silent=yes silent_pass=yes ;;
		"$WRITTEN")
			# A pass through: su answered, unless it did not in this one.
			[ -n "$silent_pass" ] || silent=''
			silent_pass=''
			;;
		*) continue ;;
		esac
		tell
	done
	state=ended event=
	tell
}

# What watch has learnt, told. A new state or mode, or su that stops or starts
# again to answer, shows in the list at once; a rising count alone, and
# notifications, at most once a minute, so that an attacker who switches
# SELinux many times a second neither wears the flash out nor floods the
# phone; the next one carries the count.
tell() {
	seconds=$(boot_seconds)
	[ -z "$event" ] || last=$(now)
	if [ "$event" = unanswered ]; then
		echo "$last" >"$UNANSWERED.new" && mv -f "$UNANSWERED.new" "$UNANSWERED"
	elif [ -z "$silent" ] && [ -e "$UNANSWERED" ]; then
		rm -f "$UNANSWERED"
	fi
	case $state in
	guarding) status="守护中 guarding" ;;
	disabled) status="已在管理器中停用，不守护 switched off in the manager, not guarding" ;;
	removed) status="重启后移除，不守护 to be removed at the next reboot, not guarding" ;;
	between) status="未运行，一分钟内重启 not running, starts again within a minute" ;;
	ended) status="未运行 not running" ;;
	esac
	case $mode in
	enforcing) status="$status · 上次检查 last pass: SELinux 强制 enforcing" ;;
	permissive) status="$status · 上次检查 last pass: SELinux 非强制 not enforcing" ;;
	esac
	[ -z "$silent" ] || status="su 无响应 su does not answer · $status"
	status="$status · 改回 switched back $switched · 无法改回 could not $failed"
	[ -z "$last" ] || status="$status · 最近 last $last"
	if [ "$status" != "$shown" ] && { [ "$state $mode $silent" != "$shown_key" ] ||
		[ $((seconds - shown_at)) -ge 60 ]; }; then
		describe "$status"
		shown=$status shown_key="$state $mode $silent" shown_at=$seconds
	fi
	[ -n "$event" ] || return 0
	[ -z "$notified_at" ] || [ $((seconds - notified_at)) -ge 60 ] || return 0
	notified_at=$seconds
	counted="自守护启动以来改回 $switched 次，无法改回 $failed 次。Since the guard started: switched back $switched, could not $failed."
	case $event in
	unanswered)
		notify "su 无响应 / su does not answer" "$last root 管理器的 su 在 30 秒内没有回应，该命令已终止，守护继续。At $last the root manager's su did not answer within 30 s: the command was ended, and the guard goes on. $counted"
		return
		;;
	switched)
		title="SELinux 已改回强制执行 / switched back to enforcing" done_zh=已改回 done_en="was switched back"
		;;
	*)
		title="SELinux 无法改回强制执行 / could not be switched back" done_zh=无法改回 done_en="could not be switched back"
		;;
	esac
	notify "$title" "$last SELinux 不是强制模式，$done_zh。At $last SELinux was not enforcing and $done_en. $counted"
}

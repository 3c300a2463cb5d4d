#!/system/bin/sh
# The root manager's Action button: whether the guard runs, the SELinux mode
# now, and what the log says, in 中文 with English beside it. It only reads.
#   action.sh        for the owner
#   action.sh state  the same facts as NAME=VALUE lines, for the module's page
#                    (switch= once for each origin); with a readable log, then
#                    an empty line and the log's lines, each after its kind
#                    (already, switched, failed or other) and a tab
# Both are told from one reading of the facts.

case $0 in
*/*) here=${0%/*} ;;
*) here=. ;;
esac
# shellcheck source=/dev/null # checked on its own
. "$here/facts.sh"

# The most of a line that is not an entry that is shown, in bytes.
SHOWN=160
# Origins shown, the newest; the others are counted.
ORIGINS=10
# A field longer than the guard keeps, and its "…", by a margin, in bytes or
# in the characters that some shells count, is none of its.
TOO_LONG=
while [ ${#TOO_LONG} -le $((LONGEST + 100)) ]; do
	TOO_LONG="$TOO_LONG?"
done
TOO_LONG="$TOO_LONG*"
# UTF-8's characters beyond ASCII, by their first bytes, as patterns that the
# shells match byte by byte.
TWO=$(printf '[\302-\337]')$FOLLOWING
THREE_E0=$(printf '\340[\240-\277]')$FOLLOWING
THREE=$(printf '[\341-\354\356\357]')$FOLLOWING$FOLLOWING
THREE_ED=$(printf '\355[\200-\237]')$FOLLOWING
FOUR_F0=$(printf '\360[\220-\277]')$FOLLOWING$FOLLOWING
FOUR=$(printf '[\361-\363]')$FOLLOWING$FOLLOWING$FOLLOWING
FOUR_F4=$(printf '\364[\200-\217]')$FOLLOWING$FOLLOWING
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
		if holds "$pid" 8 "$PROGRAM"; then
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

# The manager's switch: the supervisor stands down while either flag is there.
read_flag() {
	flag=
	if [ -e "$MODDIR/remove" ]; then
		flag=remove
	elif [ -e "$MODDIR/disable" ]; then
		flag=disable
	fi
}

# When su last did not answer, and the supervisor's deadline, as the guard
# writes them, or nothing.
read_unanswered() {
	unanswered_at='' deadline='' line=''
	{ read -r line <"$UNANSWERED"; } 2>/dev/null
	# shellcheck disable=SC2254 # a pattern
	case ${line%%"$TAB"*} in
	${STAMP%:*} | '?') ;;
	*) return 0 ;;
	esac
	case ${line#*"$TAB"} in
	'' | *[!0-9]*) [ "${line#*"$TAB"}" = '?' ] || return 0 ;;
	esac
	unanswered_at=${line%%"$TAB"*} deadline=${line#*"$TAB"}
}

# How often a pass found the log folder taken away in the last
# TAKEN_WITHIN seconds, as the guard keeps it, in taken; last_taken, when
# last. Only lines of the guard's form count.
read_takings() {
	lines=$(tail -c "$LOG_BYTES" "$LOG_TAKEN" 2>/dev/null)
	kept=''
	set -f
	IFS=$NL
	for line in $lines; do
		# shellcheck disable=SC2254 # STAMP is a pattern
		case ${line#*"$TAB"} in
		$STAMP | '?') kept="$kept$line$NL" ;;
		esac
	done
	IFS=" $TAB$NL"
	set +f
	recent_takings "$kept"
}

# The log, read once, and everything told from that snapshot: the supervisor
# may clear it at any moment. tail does not fail on a directory. Each line
# goes to entries after its kind and a tab; log says what was read: readable,
# locked (shared storage shows its folders by name only once the owner has
# unlocked the phone after boot), no-folder, empty (the supervisor clears the
# log by removing it) or unreadable.
read_log() {
	entries='' log=empty
	if [ -f "$LOG" ] && snapshot=$(tail -c "$LOG_BYTES" "$LOG" 2>/dev/null); then
		[ -z "$snapshot" ] || log=readable
	elif ! unlocked; then
		log=locked
	elif [ ! -d "$LOG_FOLDER" ]; then
		log=no-folder
	elif [ -e "$LOG" ]; then
		log=unreadable
	fi
	[ $log = readable ] || return 0
	entries=$(kinds_of "$snapshot")
	other_lines=$(count "$entries" other)
}

# Each line of $1 after its kind and a tab.
kinds_of() {
	printf '%s\n' "$1" | tail -n "$LOG_LINES" | sed -e "s/^$TIME $ALREADY\$/already$TAB&/;t" \
		-e "s/^$TIME $SWITCHED\$/switched$TAB&/;t" -e "s/^$TIME $NOT_SWITCHED\$/failed$TAB&/;t" \
		-e "s/^/other$TAB/"
}

# The lines of kind $2 among the lines $1.
count() {
	printf '%s\n' "$1" | grep -c "^$2$TAB"
}

# The passes counted, and the first one's time: from the guard's own record
# of what it saw appended to the log, which only root may write, wherever
# a guard has kept one since boot; the log lies in shared storage, where
# any app with all-files access may write. Where the log says otherwise
# than the record (an entry changed, removed or added), changed says so.
# The log was read before the record: the append under way, counted, may
# be in the log, or in the record already, or in neither.
count_passes() {
	changed='' counted=$entries
	if [ -f "$LOG_KEPT" ] && kept_log=$(tail -c "$LOG_BYTES" "$LOG_KEPT" 2>/dev/null); then
		appending=$(tail -c "$LOG_BYTES" "$LOG_APPENDING" 2>/dev/null)
		# A log that cannot be read holds no entry; a locked one is not
		# compared.
		logged=''
		[ $log != readable ] || logged=$(printf '%s\n' "$snapshot" | tail -n "$LOG_LINES")
		kept_passes=$kept_log
		[ -z "$appending" ] || kept_passes=${kept_log:+$kept_log$NL}$appending
		if [ "$logged" != "$kept_log" ] && [ "$logged" != "$kept_passes" ] && { [ -z "$appending" ] ||
			[ "$kept_log" != "${logged:+$logged$NL}$appending" ]; }; then
			# Without a guard, the record no longer follows the log.
			[ $log = locked ] || [ -z "$guard" ] || changed=yes
		fi
		counted=''
		[ -z "$kept_passes" ] || counted=$(kinds_of "$kept_passes")
	fi
	found_enforcing=$(count "$counted" already) switched_back=$(count "$counted" switched)
	could_not=$(count "$counted" failed)
	first=$(printf '%s\n' "$counted" | grep -m 1 -v "^other$TAB")
	first=${first#*"$TAB"}
	first=${first% *}
}

# Whether $1 is text as the guard writes it: UTF-8 throughout, no control
# code, not too long. The record holds outside text (another module's name,
# a command line), which this shows only as text.
plain() {
	# shellcheck disable=SC2254 # a pattern
	case $1 in
	'' | $TOO_LONG) return 1 ;;
	esac
	without_controls "$1"
	# shellcheck disable=SC2154 # without_controls sets it
	[ "$cleaned" = "$1" ] || return 1
	unchecked=$1
	# shellcheck disable=SC2254,SC2295 # patterns
	while :; do
		# Printable ASCII, then a character beyond it.
		unchecked=${unchecked#"${unchecked%%[!\ -~]*}"}
		case $unchecked in
		'') return 0 ;;
		$EIGHT*) unchecked=${unchecked#$EIGHT} ;;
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

# Who switched SELinux to permissive since the guard started, from its
# record, read once: record says none, readable or unreadable; origins
# holds a line "COUNT<TAB>TIME<TAB>中文<TAB>English" for each origin, newest
# first, how often it switched and when last (at most ORIGINS of them, the
# others counted in more); newest the newest switch, "TIME<TAB>details";
# foreign counts the lines that are none of the guard's. The lines, newest
# first, are this function's arguments: the shells slice a long text only
# slowly.
read_switches() {
	record=none origins='' more=0 newest='' foreign=0
	[ -e "$SWITCHES" ] || return 0
	record=unreadable
	[ -f "$SWITCHES" ] || return 0
	held=$(tail -c "$LOG_BYTES" "$SWITCHES" 2>/dev/null) || return 0
	held=$(printf '%s\n' "$held" | tail -n "$RECORDED") || return 0
	record=readable
	set --
	set -f
	IFS=$NL
	for line in $held; do
		if switch_of "$line"; then
			set -- "$line" "$@"
		else
			foreign=$((foreign + 1))
		fi
	done
	IFS=" $TAB$NL"
	set +f
	seen=$NL shown=0
	for line; do
		fields_of "$line"
		key=$zh$TAB$en
		case $seen in
		*"$NL$key$NL"*) continue ;;
		esac
		seen=$seen$key$NL
		[ -n "$newest" ] || newest=$when$TAB$details
		if [ $shown -ge $ORIGINS ]; then
			more=$((more + 1))
			continue
		fi
		shown=$((shown + 1)) times=0
		for other; do
			case $other in
			*"$TAB$key$TAB"*) times=$((times + 1)) ;;
			esac
		done
		origins=$origins$times$TAB$when$TAB$key$NL
	done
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

# The policy's permissive domains, as the guard keeps them (POLICY_RECORD),
# read once: policy says none (no record), readable or unreadable; own, the
# phone's and the manager's own; domains, a line "DOMAIN<TAB>since<TAB>中文<TAB>
# English<TAB>details" for each domain beyond them permissive now, and
# domains_more the others; loads, "TIME<TAB>中文<TAB>English<TAB>details" for
# each load that made none permissive, newest first; policy_why, why the
# newest supervisor could not read the policy. Only lines of the guard's form
# count.
read_policy() {
	policy=none own_known='' own='' domains='' domains_more=0 loads='' policy_why=''
	[ -e "$POLICY_RECORD" ] || return 0
	policy=unreadable
	[ -f "$POLICY_RECORD" ] || return 0
	kept=$(tail -c "$LOG_BYTES" "$POLICY_RECORD" 2>/dev/null) || return 0
	policy=readable
	set -f
	IFS=$NL
	for line in $kept; do
		case $line in
		*"$TAB"*) ;;
		*) continue ;;
		esac
		kind=${line%%"$TAB"*} fields=${line#*"$TAB"}
		case $kind in
		baseline)
			case $fields in
			*"$TAB"*) ;;
			'') own_known=yes own='' ;;
			*) ! plain "$fields" || own_known=yes own=$fields ;;
			esac
			;;
		domain)
			domain=${fields%%"$TAB"*} told=${fields#*"$TAB"}
			case $domain in
			*' '*) continue ;;
			esac
			! plain "$domain" || ! switch_of "$told" || domains="$domains$domain$TAB$told$NL"
			;;
		domains_more)
			case $fields in
			'' | *[!0-9]*) ;;
			*) domains_more=$fields ;;
			esac
			;;
		load)
			told=$fields
			! switch_of "$told" || loads="$told$NL$loads"
			;;
		unreadable)
			case $fields in
			*"$TAB"*) ;;
			*) ! plain "$fields" || policy_why=$fields ;;
			esac
			;;
		esac
	done
	IFS=" $TAB$NL"
	set +f
}

# Which permissive domains a process runs in now, from each process's SELinux
# context ("user:role:TYPE:level", /proc/PID/attr/current), read by the
# shell itself: running, a line "TYPE<TAB>PID" for each domain of domains
# that one runs in, its first process; every_pid, any process's, for
# "permissive *"; contexts says whether any context could be read (none can
# where SELinux is off, or where the kernel tells none).
read_contexts() {
	running='' every_pid='' contexts=unreadable
	[ -n "$domains" ] || return 0
	wanted=$NL
	set -f
	IFS=$NL
	for line in $domains; do
		wanted="$wanted${line%%"$TAB"*}$NL"
	done
	IFS=" $TAB$NL"
	set +f
	for attr in /proc/[0-9]*/attr/current; do
		context=
		{ IFS= read -r context <"$attr"; } 2>/dev/null
		case $context in
		*:*:*:*) ;;
		*) continue ;;
		esac
		contexts=readable
		pid=${attr#/proc/} pid=${pid%%/*}
		every_pid=${every_pid:-$pid}
		type=${context#*:*:} type=${type%%:*}
		case $wanted in
		*"$NL$type$NL"*)
			case $NL$running in
			*"$NL$type$TAB"*) ;;
			*) running="$running$type$TAB$pid$NL" ;;
			esac
			;;
		esac
	done
}

# The first process that runs in domain $1 now, in runs_in; "" for none, "?"
# where that cannot be told.
runs_in() {
	runs_in='?'
	[ "$contexts" = readable ] || return 0
	runs_in=''
	if [ "$1" = "$EVERY_TYPE" ]; then
		runs_in=$every_pid
		return 0
	fi
	case $NL$running in
	*"$NL$1$TAB"*)
		runs_in=${NL}$running
		runs_in=${runs_in#*"$NL$1$TAB"}
		runs_in=${runs_in%%"$NL"*}
		;;
	esac
}

tell_policy_state() {
	echo "policy=$policy"
	[ -z "$own_known" ] || printf 'policy_own=%s\n' "$own"
	printf '%s' "$domains" | while IFS= read -r line; do
		runs_in "${line%%"$TAB"*}"
		printf 'policy_domain=%s\t%s\n' "$line" "$runs_in"
	done
	echo "policy_domains_more=$domains_more"
	printf '%s' "$loads" | while IFS= read -r line; do
		printf 'policy_load=%s\n' "$line"
	done
	printf 'policy_unreadable=%s\n' "$policy_why"
}

tell_policy() {
	[ "$policy" != none ] || return 0
	if [ "$policy" = unreadable ]; then
		echo "宽容域的记录：无法读取 / the record of permissive domains cannot be read ($POLICY_RECORD)"
		return 0
	fi
	if [ -n "$domains" ]; then
		echo "宽容域（$REFUSED_NOTHING_ZH）/ permissive domains ($REFUSED_NOTHING_EN):"
		printf '%s' "$domains" | while IFS= read -r line; do
			domain=${line%%"$TAB"*}
			fields_of "${line#*"$TAB"}"
			if [ "$domain" = "$EVERY_TYPE" ]; then
				printf '  %s\n' "$EVERY_TYPE_ZH / $EVERY_TYPE_EN"
			else
				printf '  %s\n' "$domain"
			fi
			printf '    %s\n' "始于 since $when · 要求者 asked for by: $zh / $en · $details"
			runs_in "$domain"
			case $runs_in in
			'?') echo "    无法得知是否有进程在其中运行：读不到任何进程的 SELinux 上下文（/proc/PID/attr/current）/ whether a process runs in it cannot be told: no process's SELinux context can be read (/proc/PID/attr/current)" ;;
			'') echo "    现在没有进程在其中运行 / no process runs in it now" ;;
			*) echo "    现在有进程在其中运行（进程 $runs_in）/ a process runs in it now (process $runs_in)" ;;
			esac
		done
		[ "$domains_more" = 0 ] || echo "  另有 $domains_more 个 / $domains_more more"
	elif [ -n "$own_known" ] && [ -z "$policy_why" ]; then
		echo "宽容域：除本机与管理器自有的以外没有 / permissive domains: none beyond the phone's and the manager's own"
	fi
	[ -z "$own_known" ] || echo "本机与管理器自有的宽容域（不算问题）/ the phone's and the manager's own permissive domains (no fault): ${own:-无 none}"
	if [ -n "$loads" ]; then
		echo "未增加宽容域的策略加载（最新在前）/ policy loads that made no domain permissive, newest first:"
		printf '%s' "$loads" | while IFS= read -r line; do
			fields_of "$line"
			printf '  %s\n' "$when $zh / $en · $details"
		done
	fi
	[ -z "$policy_why" ] || printf '%s\n' "无法读取策略 / cannot read the policy: $policy_why"
}

tell_state() {
	echo "guard=$guard"
	[ -z "$guard" ] || echo "guard_since=$(started "$guard")"
	echo "supervisor=$supervisor"
	echo "flag=$flag"
	echo "su_unanswered=$unanswered_at"
	echo "su_deadline=$deadline"
	echo "mode=$mode"
	echo "switches=$record"
	printf '%s' "$origins" | while IFS= read -r origin; do
		printf 'switch=%s\n' "$origin"
	done
	echo "switch_more=$more"
	printf 'switch_newest=%s\n' "$newest"
	echo "switch_foreign=$foreign"
	printf 'cannot_tell=%s\n' "$reason"
	# shellcheck disable=SC2154 # recent_takings sets them
	printf 'log_taken=%s\nlog_taken_last=%s\n' "$taken" "$last_taken"
	echo "log_changed=$changed"
	tell_policy_state
	echo "log=$log"
	[ $log = readable ] || return 0
	echo "log_already=$found_enforcing"
	echo "log_switched=$switched_back"
	echo "log_failed=$could_not"
	echo "log_others=$other_lines"
	echo "log_first=$first"
	printf '\n%s\n' "$entries"
}

tell_text() {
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
	if [ -n "$unanswered_at" ]; then
		echo "root 管理器的 su 无响应（最近 $unanswered_at）：命令 $deadline 秒后即被终止，守护继续"
		echo "The root manager's su does not answer (last at $unanswered_at): its commands are ended after $deadline s, and the guard goes on"
	fi
	echo "SELinux 现在 / now: ${mode:-?}"
	tell_switches
	tell_policy
	tell_log
}

tell_switches() {
	if [ -n "$origins" ]; then
		echo "切换为宽容模式者（自守护启动以来，最新在前）/ who switched SELinux to permissive since the guard started, newest first:"
		printf '%s' "$origins" | while IFS= read -r origin; do
			times=${origin%%"$TAB"*} fields=${origin#*"$TAB"}
			when=${fields%%"$TAB"*} fields=${fields#*"$TAB"}
			printf '  %s\n' "$times× ${fields%%"$TAB"*} / ${fields#*"$TAB"} · 最近 last $when"
		done
		[ $more = 0 ] || echo "  另有 $more 个 / $more more"
		printf '  %s\n' "最近一次 / the newest: ${newest%%"$TAB"*} ${newest#*"$TAB"}"
	fi
	if [ $foreign -gt 0 ]; then
		echo "切换记录中不是守护写的行 / lines of the record not written by the guard: $foreign"
	fi
	[ -z "$reason" ] || printf '%s\n' "${reason%%"$TAB"*}" "${reason#*"$TAB"}"
	if [ $record = unreadable ]; then
		echo "切换记录：无法读取 / the record of who switched SELinux cannot be read ($SWITCHES)"
	elif [ -z "$origins" ] && [ -z "$reason" ] && [ -n "$guard" ]; then
		echo "切换为宽容模式者：自守护启动以来没有记录 / who switched SELinux to permissive: none recorded since the guard started"
	fi
}

tell_log() {
	# shellcheck disable=SC2154 # recent_takings sets them
	if [ "$taken" -gt 0 ]; then
		echo "日志文件夹最近一小时内被删除 $taken 次（最近 $last_taken）：有人在删除守护的日志，守护每次都重建它"
		echo "The log folder was deleted $taken times in the last hour (last at $last_taken): someone deletes the guard's log; the guard makes it again each time"
	fi
	if [ -n "$changed" ]; then
		echo "日志与守护的记录不符：其中的条目被改动、删除或添加过（各计数来自守护自己的记录）"
		echo "The log differs from the guard's record: entries in it were changed, removed or added (the counts are the guard's own)"
	fi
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
		passes=$((found_enforcing + switched_back + could_not))
		if [ $passes -gt 0 ]; then
			echo "日志：$passes 次检查，始于 $first"
			echo "Log: $passes passes since $first"
		else
			echo "日志：没有检查记录 / Log: no pass logged"
		fi
		echo "  已为强制执行 / found enforcing: $found_enforcing"
		echo "  已改回强制执行 / switched back: $switched_back"
		echo "  无法改回 / could not switch: $could_not"
		if [ "$other_lines" -gt 0 ]; then
			echo "  不是本程序写的行 / lines not written by the supervisor: $other_lines"
		fi
		echo "最新记录 / newest entries:"
		printf '%s\n' "$entries" | tail -n 10 | while IFS= read -r line; do
			show "${line%%"$TAB"*}" "${line#*"$TAB"}"
		done
		;;
	esac
}

# A line of the log of kind $1: an entry as it is; any other as visible text
# (ESC as ^[, bytes beyond ASCII as M-…) and cut short, so that it can
# neither drive a terminal nor fill the screen.
show() {
	if [ "$1" != other ]; then
		printf '%s\n' "$2"
		return
	fi
	cut=$(printf '%s' "$2" | head -c $SHOWN)
	printf '%s' "$cut" | cat -v
	[ "$cut" = "$2" ] || printf ' …'
	echo
}

find_processes
read_flag
read_unanswered
mode=$(getenforce 2>/dev/null)
read_log
count_passes
read_takings
read_switches
read_reason
read_policy
read_contexts
if [ "$1" = state ]; then
	tell_state
else
	tell_text
fi

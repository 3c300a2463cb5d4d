# Sourced by the guard (service.sh): what the owner is told of the passes,
# in the module list and in notifications, as the supervisors' consoles say
# it.

PROPERTIES=$MODDIR/module.prop
# The supervisor's lines that the guard acts on, beside the log's statuses
# and ORIGIN and CANNOT_TELL (facts.sh).
STANDING_DOWN=模块已在管理器中停用或待移除，本次不检查SELinux
WRITTEN=文件写入成功
# The log removed, to be started afresh (at a supervisor's start, and once
# a day).
CLEARED=文件删除成功
# The append command, printed just before it runs: its entries, one a line,
# between these two.
APPEND_BEGINS="su -c 'echo \""
APPEND_ENDS="\"' >> $LOG"
# The log cannot be reached (before the owner's first unlock, or its folder
# not made again yet): the supervisor holds the entries, and goes on.
HELD=日志暂不能写入（开机后尚未解锁，或日志文件夹尚未建好），暂存的条目数：
# Held entries whose append failed: they wait for the next pass.
UNWRITTEN=暂存的条目未能写入日志，留待下次检查再写，暂存的条目数：
# An append failed where the log is larger than the supervisor lets it grow:
# someone else made it so. It is cleared next and the entries appended anew.
LOG_CHANGED=日志已被他人改动，无法再追加，重新开始记录
# Switches that the supervisor counted rather than told one by one: by the
# writer that it told last, switching again, and by writers that it could not
# read (their records lost), "同一切换者 N 次，未能读出切换者 N 次<TAB>English"
# after it.
AGAIN=SELinux再次被切换为宽容模式：
AGAIN_SAME=同一切换者
AGAIN_UNREAD=，未能读出切换者
AGAIN_TIMES=' 次'
# A command that the supervisor ended at its deadline, of seconds that the
# line names between the two: su did not answer.
TIMED_OUT=命令
TIMED_OUT_AFTER=秒内未结束，已终止：
# One tag, so that each notification replaces the one before.
TAG=vuzev
# Origins named one by one in a notification; the others are counted together.
NAMED=5
LONGER_PATTERN=
while [ ${#LONGER_PATTERN} -lt "$LONGEST" ]; do
	LONGER_PATTERN="$LONGER_PATTERN?"
done

# The local time of now, to the second, or "?" where date gives no time.
now_seconds() {
	when=$(TZ=$zone date '+%Y-%m-%d %H:%M:%S' 2>/dev/null)
	# shellcheck disable=SC2254 # STAMP is a pattern
	case $when in
	$STAMP) echo "$when" ;;
	*) echo '?' ;;
	esac
}

# The local time of now, to the minute, or "?".
now() {
	when=$(now_seconds)
	echo "${when%:??}"
}

# Shows $1 in the module list before the module's own description, which
# module.prop keeps after the 【】 of the last status (the same of an older
# guard's, whose status may have left more of itself behind). KernelSU and APatch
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
	# The module's own description holds no 】: everything up to the last
	# one is the last status, whatever the names in it hold.
	text="【$1】${description##*】}"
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
# hangs cannot hold up the passes; not waited for, not retried. Nor a child
# of the guard's: BusyBox's read, interrupted by a child's end, drops what it
# has read of the line.
notify() {
	sdk=$(getprop ro.build.version.sdk 2>/dev/null)
	case $sdk in
	'' | *[!0-9]*) return 1 ;;
	esac
	[ "$sdk" -ge 29 ] && command -v cmd >/dev/null && su=$(on_path su) || return 1
	("$su" -lp 2000 -c "cmd notification post -S bigtext -t $(quoted "$1") $TAG $(quoted "$2")" \
		</dev/null >/dev/null 2>&1 9<&- &)
}

# $1, outside text (another module's name, a command line), as visible text
# in cleaned: cut short after LONGEST, at the end of a character, and marked
# "…", and its control codes as "?". So nothing of it can end a line of
# module.prop, drive a terminal, or reorder what is told beside it.
visible() {
	shortened=$1
	case $shortened in
	$LONGER_PATTERN?*)
		# shellcheck disable=SC2295 # a pattern
		after=${shortened#$LONGER_PATTERN}
		shortened=${shortened%"$after"}
		# A character cut in two goes whole.
		case $after in
		$FOLLOWING*)
			while case $shortened in *$FOLLOWING) ;; *) false ;; esac; do
				shortened=${shortened%?}
			done
			shortened=${shortened%?}
			;;
		esac
		shortened="$shortened…"
		;;
	esac
	without_controls "$shortened"
}

# Takes in who switched SELinux to permissive, the rest of an ORIGIN line,
# $2 times (once where it is not given): for the list, the record and the
# next notification. False for a line of another form.
learn_origin() {
	case $1 in
	?*"$TAB"?*"$TAB"*) ;;
	*) return 1 ;;
	esac
	visible "${1%%"$TAB"*}"
	# shellcheck disable=SC2154 # visible sets it
	who_zh=$cleaned
	fields=${1#*"$TAB"}
	visible "${fields%%"$TAB"*}"
	who_en=$cleaned
	visible "${fields#*"$TAB"}"
	details=$cleaned
	switcher="$who_zh switched by $who_en"
	times=${2:-1} told_origin=$1 recorded_now=$(now_seconds) recording=0
	while [ $recording -lt "$times" ] && [ $recording -lt "$RECORDED" ]; do
		records="$records$recorded_now$TAB$who_zh$TAB$who_en$TAB$details$NL" kept=$((kept + 1))
		[ $kept -le "$RECORDED" ] || records=${records#*"$NL"} kept=$RECORDED
		recording=$((recording + 1))
	done
	unrecorded=yes pass_origin=yes
	lately="$lately$(boot_seconds)$TAB$times$TAB$who_zh$TAB$who_en$NL"
	count_origin "$times"
	# The kernel records who switches after all.
	if [ -n "$reason" ]; then
		rm -f "$WHO_UNKNOWN"
		reason=
	fi
}

# Takes in the switches of an AGAIN line: those of the origin told last, and
# those of writers that could not be read, as of no known writer. False for a
# line of another form.
learn_again() {
	same=${1#"$AGAIN_SAME "}
	unread=${same#*"$AGAIN_UNREAD "}
	same=${same%%"$AGAIN_TIMES"*} unread=${unread%%"$AGAIN_TIMES"*}
	case $same.$unread in
	*[!0-9.]* | .* | *.) return 1 ;;
	esac
	[ "$same" = 0 ] || [ -z "$told_origin" ] || learn_origin "$told_origin" "$same"
	[ "$unread" = 0 ] || learn_origin "$UNKNOWN_ORIGIN" "$unread"
}

# A pass that switched back, with no origin told since the pass before:
# the kernel's records of the switch were lost (Android drops those beyond
# 50 a second, which an app's own denials can reach), and the switch is told
# as one of no known writer, never as the last one told.
UNKNOWN_ORIGIN="不明：内核没有记下切换者${TAB}unknown: the kernel did not record the writer${TAB}no record of the switch came (the audit rate limit, a full socket)"

# The switches told in the last minute, "SECONDS<TAB>COUNT<TAB>中文<TAB>English"
# a line, in lately, counted in switched_lately; who made them, each with how
# often, the first NAMED of them, in lately_zh and lately_en.
recent_switches() {
	now_booted=$(boot_seconds) left=$lately lately='' switched_lately=0 by_whom='' whom=0
	while [ -n "$left" ]; do
		switch_line=${left%%"$NL"*} left=${left#*"$NL"}
		[ $((now_booted - ${switch_line%%"$TAB"*})) -lt 60 ] || continue
		lately="$lately$switch_line$NL" switch_line=${switch_line#*"$TAB"}
		switched_lately=$((switched_lately + ${switch_line%%"$TAB"*}))
		tally "$by_whom" "${switch_line#*"$TAB"}" $whom "${switch_line%%"$TAB"*}"
		by_whom=$tallied
		[ "$counted" != new ] || whom=$((whom + 1))
	done
	each_counted "$by_whom"
	lately_zh=$counted_zh lately_en=$counted_en
}

# $4 more (one where it is not given) for $2 among the lines
# "COUNT<TAB>中文<TAB>English" of $1, in tallied; one not among them is added
# while they are fewer ($3) than NAMED. counted says how: yes, new, or not at
# all.
tally() {
	rest=$1 tallied='' counted='' more=${4:-1}
	while [ -n "$rest" ]; do
		tally_line=${rest%%"$NL"*} rest=${rest#*"$NL"}
		if [ "${tally_line#*"$TAB"}" = "$2" ]; then
			tally_line="$((${tally_line%%"$TAB"*} + more))$TAB$2" counted=yes
		fi
		tallied="$tallied$tally_line$NL"
	done
	[ -n "$counted" ] || [ "$3" -ge $NAMED ] || tallied="$tallied$more$TAB$2$NL" counted=new
}

# Each of the lines "COUNT<TAB>中文<TAB>English" of $1 as the owner reads
# it, with how often, in counted_zh and counted_en.
each_counted() {
	counted_zh='' counted_en='' rest=$1
	while [ -n "$rest" ]; do
		tally_line=${rest%%"$NL"*} rest=${rest#*"$NL"}
		count=${tally_line%%"$TAB"*} who=${tally_line#*"$TAB"}
		counted_zh="$counted_zh${counted_zh:+、}${who%%"$TAB"*} $count 次"
		counted_en="$counted_en${counted_en:+, }${who#*"$TAB"} $count×"
	done
}

# Counts $1 switches in named, the origins since the last notification: a
# line "COUNT<TAB>中文<TAB>English" for each of the first NAMED, the others'
# switches in others.
count_origin() {
	tally "$named" "$who_zh$TAB$who_en" "$origins" "$1"
	named=$tallied
	case $counted in
	new) origins=$((origins + 1)) ;;
	'') others=$((others + $1)) ;;
	esac
	told_switches=$((told_switches + $1)) told_details=$details
}

# Who switched since the last notification, as the next named_line tells it, in
# by_zh and by_en: the origin and how, or each origin and how often, and how
# the last one did it. Where none was told, why nobody could be: the switch
# was found by a supervisor's first pass, made before it started, or the
# supervisor cannot tell who switches.
origins_told() {
	by_zh='' by_en=''
	if [ -z "$named" ]; then
		if [ "$unseen" = 1 ]; then
			by_zh="；它在守护启动之前已被切换，无从得知切换者"
			by_en="; it had been switched before the guard started, so who did it cannot be told"
		elif [ -n "$unseen" ]; then
			by_zh="；它在守护程序未运行时被切换，无从得知切换者"
			by_en="; it was switched while no supervisor ran, so who did it cannot be told"
		elif [ -n "$reason" ]; then
			by_zh="；${reason%%"$TAB"*}" by_en="; ${reason#*"$TAB"}"
		fi
		return 0
	fi
	if [ "$told_switches" = 1 ]; then
		named_line=${named#*"$TAB"}
		named_line=${named_line%"$NL"}
		by_zh="，切换者：${named_line%%"$TAB"*}，$told_details"
		by_en=": switched to permissive by ${named_line#*"$TAB"}, $told_details"
		return 0
	fi
	each_counted "$named"
	by_zh=$counted_zh by_en=$counted_en
	[ "$others" = 0 ] || by_zh="$by_zh、其他 $others 次" by_en="$by_en, others $others×"
	by_zh="，切换者：$by_zh；最近一次 $told_details"
	by_en=": switched to permissive by $by_en; the last one $told_details"
}

# Takes in why the supervisor cannot tell who switches, a CANNOT_TELL line,
# written only when it is new: each supervisor says it again.
learn_reason() {
	case $1 in
	*"$TAB"?*) ;;
	*) return 1 ;;
	esac
	visible "${1%%"$TAB"*}"
	told_reason=$cleaned
	visible "${1#*"$TAB"}"
	told_reason="$told_reason$TAB$cleaned"
	[ "$told_reason" != "$reason" ] || return 0
	reason=$told_reason
	if ! printf '%s\n' "$reason" >"$WHO_UNKNOWN.new" || ! mv -f "$WHO_UNKNOWN.new" "$WHO_UNKNOWN"; then
		rm -f "$WHO_UNKNOWN.new"
	fi
}

# The record of switches, written whole: a new file renamed over the old one,
# so that the Action button never reads half of it.
keep_record() {
	recorded_at=$seconds unrecorded=
	if ! printf '%s' "$records" >"$SWITCHES.new" || ! mv -f "$SWITCHES.new" "$SWITCHES"; then
		rm -f "$SWITCHES.new"
	fi
}

# A pass found the log folder gone that had been there: anything with access
# to all files (an app, a cleaner) may delete it, and the owner is told how
# often. Each time is kept for TAKEN_WITHIN in the record, which only root
# may write.
count_taking() {
	recent_takings "$takings$(boot_seconds)$TAB$(now_seconds)$NL"
	# shellcheck disable=SC2154 # recent_takings sets it
	takings=$recent
	if ! printf '%s' "$takings" >"$LOG_TAKEN.new" || ! mv -f "$LOG_TAKEN.new" "$LOG_TAKEN"; then
		rm -f "$LOG_TAKEN.new"
	fi
}

# The supervisor found the log made by someone else so that nothing could
# be appended to it, and starts it afresh: the owner is told how often in
# the last TAKEN_WITHIN seconds. The guard's record of the log keeps what
# the supervisor appended before, which the new log lacks: the Action button
# and the page count from the record and say that the log was changed.
count_change() {
	recent_takings "$changes$(boot_seconds)$TAB$(now_seconds)$NL"
	changes=$recent
	not_appending
	kept_across=yes
}

# The entries of the append under way, in appending, kept where the Action
# button reads them: the log may hold them as soon as it runs.
note_appending() {
	if ! printf '%s' "$appending" >"$LOG_APPENDING.new" || ! mv -f "$LOG_APPENDING.new" "$LOG_APPENDING"; then
		rm -f "$LOG_APPENDING.new"
	fi
}

# The append went through: its entries join those the log holds, the
# newest LOG_LINES of them (the supervisor keeps no more in the log), and
# only then is it no longer under way.
kept_appended() {
	[ -n "$appending" ] || return 0
	printf '%s' "$appending" >>"$LOG_KEPT"
	rest=$appending
	while [ -n "$rest" ]; do
		rest=${rest#*"$NL"} kept_entries=$((kept_entries + 1))
	done
	if [ "$kept_entries" -gt "$LOG_LINES" ]; then
		tail -n "$LOG_LINES" "$LOG_KEPT" >"$LOG_KEPT.new" && mv -f "$LOG_KEPT.new" "$LOG_KEPT"
		rm -f "$LOG_KEPT.new"
		kept_entries=$LOG_LINES
	fi
	not_appending
}

# No append under way: it went through, failed, or its supervisor ended.
not_appending() {
	appending=''
	rm -f "$LOG_APPENDING"
}

# The log was removed (or went with its folder): it starts afresh.
log_started_afresh() {
	not_appending
	: >"$LOG_KEPT"
	kept_entries=0
}

# A switch that a supervisor's first pass found, with no origin told since it
# started, was made before it started: by the phone's boot, or while no
# supervisor ran.
found_at_start() {
	[ -z "$first_pass" ] || unseen=$supervisors
	first_pass=''
}

# Reads the supervisors' consoles for the guard's life, and tells the owner
# what they say.
watch() {
	state='' mode='' times_switched=0 failed=0 last='' shown='' shown_key='' shown_at='' notified_at=''
	# The event that the last notification left untold; the supervisor's
	# deadline, as its last line of a command ended at it says.
	untold='' deadline=''
	# su did not answer in this pass, and since the last pass that it did.
	silent_pass='' silent=''
	# The supervisor holds its entries until the owner unlocks the phone;
	# the log folder has been seen there since the guard started (or last
	# counted taken away), and the times that it was found taken away since.
	held='' folder_seen='' takings=''
	# The times in the last hour that the supervisor found the log made so
	# that nothing could be appended to it; its record is kept across the
	# clearing that follows.
	changes='' kept_across=''
	# The entries of the append under way, and of those seen through since
	# the log was last started afresh, how many; the lines of the append
	# command are being read.
	appending='' kept_entries=0 in_append=''
	# Who switched: last, kept, since the last notification, and why the
	# supervisor cannot tell.
	switcher='' records='' kept=0 unrecorded='' recorded_at='' reason='' told_origin=''
	named='' origins=0 others=0 told_switches=0 told_details=''
	# An origin told since the last pass that switched back ("start" before a
	# new supervisor's first pass, which may find a switch made before it
	# started); the switches of the last minute.
	pass_origin='' lately=''
	# Supervisors started; the newest has made no pass yet; the number of the
	# one whose first pass found a switch that nobody was told of, as the
	# next notification tells it: one made before that supervisor started.
	supervisors=0 first_pass='' unseen=''
	rm -f "$UNANSWERED" "$SWITCHES" "$WHO_UNKNOWN" "$LOG_TAKEN"
	log_started_afresh
	rm -f "$POLICY_RECORD"
	while IFS= read -r line; do
		event=
		case $line in
		"$APPEND_BEGINS"*) appending='' in_append=yes kept_across='' line=${line#"$APPEND_BEGINS"} ;;
		esac
		if [ -n "$in_append" ] && [ "$line" != "$ENDED" ]; then
			case $line in
			*"$APPEND_ENDS")
				appending="$appending${line%"$APPEND_ENDS"}$NL" in_append=''
				note_appending
				;;
			*) appending="$appending$line$NL" ;;
			esac
			continue
		fi
		in_append=''
		case $line in
		"$CLEARED")
			[ -n "$kept_across" ] || log_started_afresh
			kept_across=''
			continue
			;;
		"$LOG_CHANGED"*) count_change ;;
		"$UNWRITTEN"*)
			not_appending
			continue
			;;
		当前文件名：*)
			# A new supervisor's first line, before any pass: perhaps a
			# new zone.
			zone=$(zone_rule) || zone=$(offset_rule)
			supervisors=$((supervisors + 1)) first_pass=yes pass_origin=start told_origin=''
			continue
			;;
		# An origin told during a pass is of a switch that the next pass
		# tells as switched back.
		"$ALREADY")
			state=guarding mode=enforcing first_pass=''
			[ "$pass_origin" != start ] || pass_origin=''
			;;
		"$SWITCHED")
			state=guarding mode=enforcing event=switched times_switched=$((times_switched + 1))
			[ -n "$pass_origin" ] || [ -n "$reason" ] || learn_origin "$UNKNOWN_ORIGIN"
			pass_origin=''
			found_at_start
			;;
		"$NOT_SWITCHED")
			state=guarding mode=permissive event=failed failed=$((failed + 1))
			[ "$pass_origin" != start ] || pass_origin=''
			found_at_start
			;;
		"$STANDING_DOWN")
			state=disabled first_pass=''
			[ ! -e "$MODDIR/remove" ] || state=removed
			;;
		"$ORIGIN"*)
			learn_origin "${line#"$ORIGIN"}"
			first_pass=''
			continue
			;;
		"$AGAIN"*)
			learn_again "${line#"$AGAIN"}" && first_pass=''
			continue
			;;
		"$CANNOT_TELL"*)
			learn_reason "$line"
			continue
			;;
		"$ENDED")
			state=between silent_pass=''
			not_appending
			;;
		"$POLICY_BASELINE"* | "$FOUND_PERMISSIVE"* | "$ENFORCING_AGAIN"* | "$LOADED_NOTHING_ADDED"* | "$POLICY_UNREADABLE"*)
			learn_policy "$line" || continue
			;;
		# The listing comes before the first pass, which clears it; a
		# supervisor that runs guards.
		"$TIMED_OUT"[0-9]*"$TIMED_OUT_AFTER"*)
			deadline=${line#"$TIMED_OUT"}
			deadline=${deadline%%"$TIMED_OUT_AFTER"*}
			case $deadline in
			*[!0-9]*) deadline='?' ;;
			esac
			state=${state:-guarding} event=unanswered silent=yes
			# A pass's command, not the listing before the first: a mode
			# that was not read is no switch found.
			case $line in
			*"$TIMED_OUT_AFTER"*"ls $MODDIR/"*) ;;
			*) silent_pass=yes first_pass='' ;;
			esac
			;;
		"$HELD"*)
			state=guarding held=yes
			not_appending
			# Unlocked, the entries wait for no unlock: the folder may be
			# made (or made again where something else took it away or
			# took its name), and the entries written at the next pass,
			# which comes soon after. A folder gone is counted once, until
			# it is there again.
			unlocked && held=''
			# A log gone with its folder, or taken away from its way,
			# starts afresh with the next append: looked at before the
			# folder is made, which that append may follow at once.
			if [ -z "$held" ] && { [ ! -f "$LOG" ] || [ -L "$LOG" ]; }; then
				log_started_afresh
			fi
			if [ -z "$held" ] && ! log_folder_made; then
				[ -z "$folder_seen" ] || log_folder_there || { count_taking; folder_seen=''; }
				! make_log_folder || folder_seen=yes
			fi
			[ -n "$silent_pass" ] || silent=''
			silent_pass=''
			;;
		"$WRITTEN")
			held='' folder_seen=yes
			kept_appended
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
	# The record as notifications: at once, then at most once a minute, and
	# whatever is left once the guard ends.
	if [ -n "$unrecorded" ] && { [ "$state" = ended ] || [ -z "$recorded_at" ] ||
		[ $((seconds - recorded_at)) -ge 60 ]; }; then
		keep_record
	fi
	keep_policy
	if [ "$event" = unanswered ]; then
		printf '%s\n' "$last$TAB$deadline" >"$UNANSWERED.new" && mv -f "$UNANSWERED.new" "$UNANSWERED"
	elif [ -z "$silent" ] && [ -e "$UNANSWERED" ]; then
		rm -f "$UNANSWERED"
	fi
	case $state in
	guarding)
		status="守护中 guarding"
		[ -z "$held" ] || status="$status · 日志待解锁后写入 the log waits for the unlock"
		;;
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
	status="$status · 改回 switched back $times_switched · 无法改回 could not $failed"
	[ -z "$last" ] || status="$status · 最近 last $last"
	[ -z "$switcher" ] || status="$status · 切换者 $switcher"
	policy_shown
	status="$status$policy_status"
	# An attacker that switches again and again keeps SELinux permissive
	# between the passes that find it enforcing.
	recent_switches
	storm='' done_to_log=''
	if [ "$switched_lately" -gt 1 ]; then
		storm=yes
		status="$status · 一分钟内被切换为宽容模式 $switched_lately 次，切换者 $lately_zh switched off ${switched_lately}× in the last minute, by $lately_en"
	fi
	# What was done to the log shows at once as it begins.
	recent_takings "$changes"
	# shellcheck disable=SC2154 # recent_takings sets it
	[ "$taken" = 0 ] || done_to_log=yes
	[ "$taken" = 0 ] || status="$status · 日志一小时内被他人改得无法追加 $taken 次，已重新开始 the log was changed by someone else so that nothing could be appended to it $taken× in the last hour: started afresh"
	recent_takings "$takings"
	[ "$taken" = 0 ] || done_to_log=yes
	[ "$taken" = 0 ] || status="$status · 日志文件夹一小时内被删除 $taken 次，有人在删守护的日志 the log folder was deleted $taken× in the last hour: someone deletes the guard's log"
	if [ "$status" != "$shown" ] && { [ "$state $mode $silent $held $storm $done_to_log $policy_key" != "$shown_key" ] ||
		[ $((seconds - shown_at)) -ge 60 ]; }; then
		describe "$status"
		shown=$status shown_key="$state $mode $silent $held $storm $done_to_log $policy_key" shown_at=$seconds
	fi
	# What a notification could not tell within its minute is told once the
	# minute is up, at the next line, the next pass's at the latest.
	[ -n "$event" ] || event=$untold
	policy_event
	[ -n "$event" ] || return 0
	untold=$event
	[ -z "$notified_at" ] || [ $((seconds - notified_at)) -ge 60 ] || return 0
	notified_at=$seconds untold=
	counted="自守护启动以来改回 $times_switched 次，无法改回 $failed 次。Since the guard started: switched back $times_switched, could not $failed."
	[ "$event" = permissive ] || ! policy_notified || counted="$counted $policy_notice_zh $policy_notice_en"
	case $event in
	permissive)
		notify_permissive
		return
		;;
	unanswered)
		notify "su 无响应 / su does not answer" "$last root 管理器的 su 在 $deadline 秒内没有回应，该命令已终止，守护继续。At $last the root manager's su did not answer within $deadline s: the command was ended, and the guard goes on. $counted"
		return
		;;
	switched)
		title="SELinux 已改回强制执行 / switched back to enforcing" done_zh=已改回 done_en="was switched back"
		;;
	*)
		title="SELinux 无法改回强制执行 / could not be switched back" done_zh=无法改回 done_en="could not be switched back"
		;;
	esac
	origins_told
	named='' origins=0 others=0 told_switches=0 unseen=''
	notify "$title" "$last SELinux 不是强制模式，$done_zh$by_zh。At $last SELinux was not enforcing and $done_en$by_en. $counted"
}

# The policy's permissive domains, as the supervisors tell them: a domain
# that the policy makes permissive is never refused anything, though SELinux
# says Enforcing. The guard keeps, for the list, the notifications and its
# record (POLICY_RECORD): own_domains, the phone's and the manager's own
# (own_known once a supervisor has told them);
# policy_domains, a line "DOMAIN<TAB>since<TAB>中文<TAB>English<TAB>details"
# for each domain beyond them permissive now (the first DOMAINS_KEPT, the
# others counted in policy_more); policy_earlier, those of the supervisor
# before, whose since and origin a new one's start keeps; policy_loads, a
# line "STAMP<TAB>中文<TAB>English<TAB>details" for each of the newest
# LOADS_KEPT loads that made none permissive; policy_why, why the
# policy cannot be read; policy_untold, the domains that no notification has
# told yet, a line each (those no longer permissive are passed over).
own_known='' own_domains='' policy_domains='' policy_more=0 policy_earlier='' policy_loads=''
policy_why='' policy_untold='' policy_unrecorded='' policy_minute='' policy_writes=0
policy_kept=0 policy_loads_kept=0
POLICY_WRITES=10

# The line of domain $2 among the lines "DOMAIN<TAB>…" of $1, in
# policy_line; false for none.
line_of() {
	case $NL$1 in
	*"$NL$2$TAB"*) ;;
	*) return 1 ;;
	esac
	policy_line=${NL}$1
	policy_line=${policy_line#*"$NL$2$TAB"}
	policy_line=$2$TAB${policy_line%%"$NL"*}
}

policy_domain() {
	line_of "$policy_domains" "$1"
}

# policy_domains without domain $1.
policy_drop() {
	policy_domain "$1" || return 1
	rest=$policy_domains policy_domains='' policy_kept=$((policy_kept - 1))
	while [ -n "$rest" ]; do
		domain_line=${rest%%"$NL"*} rest=${rest#*"$NL"}
		[ "${domain_line%%"$TAB"*}" = "$1" ] || policy_domains="$policy_domains$domain_line$NL"
	done
}

# A new supervisor's first word of the policy: the baseline, names as the
# line has them. The domains beyond it that it finds again keep their since
# and who asked; those it does not find are enforcing again.
learn_policy_baseline() {
	case $1 in
	*"$TAB"*) ;;
	*) return 1 ;;
	esac
	visible "${1%%"$TAB"*}"
	# shellcheck disable=SC2154 # visible sets it
	own_domains=$cleaned
	[ "$own_domains" != 无 ] || own_domains=''
	own_known=yes
	policy_earlier=$policy_domains policy_domains='' policy_kept=0 policy_more=0 policy_why=''
	policy_unrecorded=yes
}

# A domain found permissive, the rest of a FOUND_PERMISSIVE line: kept with
# who asked, and told unless it was known already.
learn_permissive() {
	case $1 in
	?*"$TAB"?*"$TAB"?*"$TAB"*) ;;
	*) return 1 ;;
	esac
	visible "${1%%"$TAB"*}"
	found_domain=$cleaned fields=${1#*"$TAB"}
	policy_why='' policy_unrecorded=yes
	policy_domain "$found_domain" && return 0
	if ! line_of "$policy_earlier" "$found_domain"; then
		visible "${fields%%"$TAB"*}"
		policy_line="$found_domain$TAB$(now_seconds)$TAB$cleaned"
		fields=${fields#*"$TAB"}
		visible "${fields%%"$TAB"*}"
		policy_line="$policy_line$TAB$cleaned"
		visible "${fields#*"$TAB"}"
		policy_line="$policy_line$TAB$cleaned"
		policy_untold="$policy_untold$found_domain$NL"
	fi
	if [ "$policy_kept" -lt "$DOMAINS_KEPT" ]; then
		policy_domains="$policy_domains$policy_line$NL" policy_kept=$((policy_kept + 1))
	else
		policy_more=$((policy_more + 1))
	fi
}

# A domain told before that is enforcing again: no longer in the list.
learn_enforcing_again() {
	[ -n "$1" ] || return 1
	visible "$1"
	policy_why='' policy_unrecorded=yes
	if ! policy_drop "$cleaned" && [ "$policy_more" -gt 0 ]; then
		policy_more=$((policy_more - 1))
	fi
}

# A load that made no domain permissive, with who loaded it: kept for the
# Action button and the page, told to no one.
learn_load() {
	case $1 in
	?*"$TAB"?*"$TAB"*) ;;
	*) return 1 ;;
	esac
	load_line=$(now_seconds)
	rest=$1
	for _ in zh en; do
		visible "${rest%%"$TAB"*}"
		load_line="$load_line$TAB$cleaned" rest=${rest#*"$TAB"}
	done
	visible "$rest"
	policy_loads="$policy_loads$load_line$TAB$cleaned$NL" policy_loads_kept=$((policy_loads_kept + 1))
	if [ "$policy_loads_kept" -gt "$LOADS_KEPT" ]; then
		policy_loads=${policy_loads#*"$NL"} policy_loads_kept=$LOADS_KEPT
	fi
	policy_why='' policy_unrecorded=yes
}

# Why the policy cannot be read, the rest of a POLICY_UNREADABLE line.
learn_policy_unreadable() {
	visible "$1"
	policy_why=$cleaned policy_unrecorded=yes
}

# The record, written whole (a new file renamed over the old one): at once,
# up to POLICY_WRITES times a minute (a new supervisor tells each domain on a
# line of its own), then at the first line after the minute, and whatever is
# left once the guard ends: a storm of loads must not wear out the flash.
keep_policy() {
	[ -n "$policy_unrecorded" ] || return 0
	written_at=$(boot_seconds)
	if [ -z "$policy_minute" ] || [ $((written_at - policy_minute)) -ge 60 ]; then
		policy_minute=$written_at policy_writes=0
	fi
	[ "$state" = ended ] || [ "$policy_writes" -lt "$POLICY_WRITES" ] || return 0
	policy_writes=$((policy_writes + 1)) policy_unrecorded=''
	if ! {
		[ -z "$own_known" ] || printf 'baseline\t%s\n' "$own_domains"
		printf '%s' "$policy_domains" | while IFS= read -r domain_line; do
			printf 'domain\t%s\n' "$domain_line"
		done
		[ "$policy_more" = 0 ] || printf 'domains_more\t%s\n' "$policy_more"
		printf '%s' "$policy_loads" | while IFS= read -r load_line; do
			printf 'load\t%s\n' "$load_line"
		done
		[ -z "$policy_why" ] || printf 'unreadable\t%s\n' "$policy_why"
	} >"$POLICY_RECORD.new" || ! mv -f "$POLICY_RECORD.new" "$POLICY_RECORD"; then
		rm -f "$POLICY_RECORD.new"
	fi
}

# Each domain of policy_domains as the owner reads it, with who asked, the
# first NAMED of them and how many more, in domains_zh and domains_en, and
# with how besides in domains_how_zh and domains_how_en. "*" is told as what
# it is.
domains_told() {
	domains_zh='' domains_en='' domains_how_zh='' domains_how_en=''
	rest=$policy_domains shown_domains=0 more_domains=$policy_more
	while [ -n "$rest" ]; do
		domain_line=${rest%%"$NL"*} rest=${rest#*"$NL"}
		if [ $shown_domains -ge $NAMED ]; then
			more_domains=$((more_domains + 1))
			continue
		fi
		shown_domains=$((shown_domains + 1))
		domain=${domain_line%%"$TAB"*} fields=${domain_line#*"$TAB"*"$TAB"}
		who_asked_zh=${fields%%"$TAB"*} fields=${fields#*"$TAB"}
		who_asked_en=${fields%%"$TAB"*} how=${fields#*"$TAB"}
		if [ "$domain" = "$EVERY_TYPE" ]; then
			domain_zh=$EVERY_TYPE_ZH domain_en=$EVERY_TYPE_EN
		else
			domain_zh=$domain domain_en=$domain
		fi
		domains_zh="$domains_zh${domains_zh:+、}$domain_zh（$who_asked_zh）"
		domains_en="$domains_en${domains_en:+, }$domain_en ($who_asked_en)"
		domains_how_zh="$domains_how_zh${domains_how_zh:+、}$domain_zh（$who_asked_zh，$how）"
		domains_how_en="$domains_how_en${domains_how_en:+, }$domain_en ($who_asked_en, $how)"
	done
	[ "$more_domains" = 0 ] && return 0
	domains_zh="$domains_zh、另有 $more_domains 个" domains_en="$domains_en, and $more_domains more"
	domains_how_zh="$domains_how_zh、另有 $more_domains 个"
	domains_how_en="$domains_how_en, and $more_domains more"
}

# The list's word of the permissive domains beyond the baseline, in
# policy_status, while any is permissive; policy_key changes, for the list to
# show it at once, as one appears or the last goes.
policy_shown() {
	policy_status='' policy_key=''
	[ -n "$policy_domains" ] || [ "$policy_more" != 0 ] || return 0
	domains_told
	policy_status=" · 宽容域 $domains_zh permissive domains: $domains_en" policy_key=permissive
}

# Where a domain that no notification has told yet is still permissive,
# every domain permissive now, told in one (each notification replaces the
# one before), in policy_notice_zh and policy_notice_en: as a notification of
# their own, or with the notification of a switch. False where none is left
# to tell.
policy_notified() {
	policy_notice_zh='' policy_notice_en=''
	policy_news || return 1
	policy_untold=''
	domains_told
	policy_notice_zh="现有宽容域：$domains_how_zh。$REFUSED_NOTHING_ZH。"
	policy_notice_en="Permissive domains now: $domains_how_en. $REFUSED_NOTHING_EN."
}

# Whether a domain that no notification has told yet is still permissive.
policy_news() {
	rest=$policy_untold
	while [ -n "$rest" ]; do
		policy_domain "${rest%%"$NL"*}" && return 0
		rest=${rest#*"$NL"}
	done
	return 1
}

# The notification's event: the domains untold where nothing else is to be
# told (a switch comes first, and takes them with it); none where they were
# and none of them is permissive any more.
policy_event() {
	[ "$event" != permissive ] || event=''
	[ -n "$event" ] || ! policy_news || event=permissive
}

# The domains untold, as a notification of their own.
notify_permissive() {
	policy_notified || return 0
	found_at=$(now)
	notify "SELinux 策略中有宽容域 / permissive domains in SELinux's policy" \
		"$found_at $policy_notice_zh At $found_at: $policy_notice_en"
}

# Takes in a line of the supervisor's of the policy; false where nothing is to
# be told of it at once: the list and the notifications change only as a
# domain is found permissive or enforcing again.
learn_policy() {
	case $1 in
	# Its domains follow: the record is written with them.
	"$POLICY_BASELINE"*)
		learn_policy_baseline "${1#"$POLICY_BASELINE"}"
		return 1
		;;
	"$FOUND_PERMISSIVE"*)
		learn_permissive "${1#"$FOUND_PERMISSIVE"}" || return 1
		# A supervisor that reads the policy guards.
		state=${state:-guarding}
		# A new supervisor tells every domain before its first pass, which
		# tells them all at once.
		[ -z "$first_pass" ]
		return
		;;
	"$ENFORCING_AGAIN"*) learn_enforcing_again "${1#"$ENFORCING_AGAIN"}" && return 0 ;;
	"$LOADED_NOTHING_ADDED"*) learn_load "${1#"$LOADED_NOTHING_ADDED"}" ;;
	"$POLICY_UNREADABLE"*) learn_policy_unreadable "${1#"$POLICY_UNREADABLE"}" ;;
	esac
	keep_policy
	return 1
}

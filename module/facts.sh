# Sourced by each of the module's scripts: what they share with one another,
# and with the supervisor, whose own copy of these is in its source (src/;
# docs/console.md says which file): where things are, the lines of its
# console that they read, and how outside text is shown. It only sets variables and defines functions.
# shellcheck disable=SC2034 # for the scripts that source it

MODDIR=/data/adb/modules/vuzev
PROGRAM=$MODDIR/zuzaradozaru
SHARED_STORAGE=/data/media/0
LOG_FOLDER=$SHARED_STORAGE/Android/vuzev
LOG=$LOG_FOLDER/日志.log

# The log's entries: ctime's time, a space and a status, that of a pass that
# found SELinux enforcing, switched it back, or could not. TIME serves as a
# shell pattern and as a basic regular expression. The supervisor keeps a
# day of entries, 1,440 lines of at most 66 bytes: within LOG_BYTES, which
# leaves room to spare below the 128 KiB that a command's argument may hold.
ALREADY=SELinux状态已为强制执行
SWITCHED=SELinux状态已修改为强制执行
NOT_SWITCHED=SELinux状态无法修改为强制执行
TIME='[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] [0-9][0-9][0-9][0-9]'
LOG_LINES=1440
LOG_BYTES=98304

# The supervisor's lines before a pass that switches back, who switched
# SELinux to permissive ("中文<TAB>English<TAB>details" after it), and where
# it cannot tell who switches ("中文<TAB>English" after it).
ORIGIN=SELinux已被切换为宽容模式：
CANNOT_TELL=无法得知是谁切换了SELinux：
# The guard's own line on the supervisors' console, once one has ended.
ENDED="vuzev: the supervisor has ended"

# What the guard leaves for the Action button and the page, in the module's
# own directory, which only root may write and which is there before the
# owner's first unlock: the newest RECORDED switches since it started, a
# line "STAMP<TAB>中文<TAB>English<TAB>details" each, oldest first; why the
# supervisor cannot tell who switches, its line "CANNOT_TELL中文<TAB>English";
# and, while su does not answer, "STAMP to the minute<TAB>the supervisor's
# deadline in seconds"; each time within the last TAKEN_WITHIN seconds that
# a pass found the log folder taken away, "SECONDS since boot<TAB>STAMP";
# the log's entries as the guard saw them appended since the log was last
# started afresh, LOG_LINES at most, the newest, and those of the append
# under way, which the log may hold already or not yet: what the log holds
# where no app has changed it. A time the guard could not read is "?". The
# record of the boot in which shared storage was seen unlocked is
# unlocked's.
SWITCHES=$MODDIR/switches
RECORDED=100
WHO_UNKNOWN=$MODDIR/cannot-tell-who
UNANSWERED=$MODDIR/su-unanswered
LOG_TAKEN=$MODDIR/log-taken
TAKEN_WITHIN=3600
LOG_KEPT=$MODDIR/log-kept
LOG_APPENDING=$MODDIR/log-appending
STAMP='[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]'
# The most of each field of outside text (another module's name, a command
# line) that the guard keeps, before its "…": in bytes, or in characters
# where the shell counts those.
LONGEST=300

TAB=$(printf '\t')
NL='
'

# Shared storage shows its folders by name only once the owner has unlocked
# the phone after boot; until then nothing can be found or made there. It
# stays unlocked until the next boot, so its Android folder, seen once, is
# unlocked storage for the rest of the boot: missing, an app took it away (one
# of Android 10 or before may rename it), and the phone is not told as
# locked. The boot (the kernel's id of it) in which the folder was seen is
# kept where only root may write.
STORAGE_SEEN=$MODDIR/storage-seen
unlocked() {
	{ read -r boot </proc/sys/kernel/random/boot_id; } 2>/dev/null || boot=''
	if [ -d "$SHARED_STORAGE/Android" ]; then
		[ -z "$boot" ] || { { read -r seen <"$STORAGE_SEEN"; } 2>/dev/null && [ "$seen" = "$boot" ]; } ||
			{ echo "$boot" >"$STORAGE_SEEN"; } 2>/dev/null
		return 0
	fi
	[ -n "$boot" ] && { read -r seen <"$STORAGE_SEEN"; } 2>/dev/null && [ "$seen" = "$boot" ]
}

# Seconds since boot, from the kernel: no command to be missing, no clock
# to be set back.
boot_seconds() {
	read -r seconds _ </proc/uptime && echo "${seconds%.*}"
}

# The times of the last TAKEN_WITHIN seconds, of the lines "SECONDS<TAB>…"
# of $1, in recent, counted in taken, the last one's in last_taken.
recent_takings() {
	now_booted=$(boot_seconds) left=$1 recent='' taken=0 last_taken=''
	while [ -n "$left" ]; do
		taking=${left%%"$NL"*} left=${left#*"$NL"}
		booted=${taking%%"$TAB"*}
		case $booted in
		'' | *[!0-9]*) continue ;;
		esac
		[ $((now_booted - booted)) -lt "$TAKEN_WITHIN" ] || continue
		recent="$recent$taking$NL" taken=$((taken + 1)) last_taken=${taking#*"$TAB"}
	done
}

# A byte that only continues a character in UTF-8, the C1 controls as UTF-8
# has them, and the characters that would break a line, or hide or reorder
# how the rest of it reads: the zero-width space, the left-to-right and
# right-to-left marks, the line and paragraph separators (U+2028, U+2029),
# the bidirectional controls (U+202A to U+202E, U+2066 to U+2069), the
# Arabic letter mark (U+061C) and the byte order mark (U+FEFF): patterns
# that the shells match byte by byte.
FOLLOWING=$(printf '[\200-\277]')
C1=$(printf '\302[\200-\237]')
MARKS=$(printf '\342\200[\213\216\217\250-\256]')
BIDI_ISOLATE=$(printf '\342\201[\246-\251]')
ARABIC_MARK=$(printf '\330\234')
BYTE_ORDER_MARK=$(printf '\357\273\277')

# $1 with each control code, C1's and the marks above too, as "?", in
# cleaned: nothing of it can end a line, drive a terminal, or hide or
# reorder what is told beside it.
without_controls() {
	cleaned=$1
	for code in "$C1" '[[:cntrl:]]' "$MARKS" "$BIDI_ISOLATE" "$ARABIC_MARK" "$BYTE_ORDER_MARK"; do
		after=$cleaned cleaned=
		# shellcheck disable=SC2254,SC2295 # code is a pattern
		while case $after in *$code*) ;; *) false ;; esac; do
			cleaned="$cleaned${after%%$code*}?" after=${after#*$code}
		done
		cleaned=$cleaned$after
	done
}

# The policy's permissive domains (the supervisor's PermissiveDomains.cpp):
# its lines, then "names<TAB>names" of the phone's and the manager's own
# (无 and none where there are none); "DOMAIN<TAB>中文<TAB>English<TAB>
# details" of a domain beyond them, found permissive, DOMAIN "*" where every
# type is; the DOMAIN that is enforcing again; the origin of a load that made
# none permissive; why the policy cannot be read.
POLICY_BASELINE=本机与管理器自有的宽容域：
FOUND_PERMISSIVE=发现宽容域：
ENFORCING_AGAIN=宽容域已恢复强制执行：
LOADED_NOTHING_ADDED=策略已加载，未增加宽容域：
POLICY_UNREADABLE="无法读取策略${TAB}cannot read the policy: "
EVERY_TYPE='*'
# What the guard leaves of them for the Action button and the page, in the
# module's directory, written whole: a line "baseline<TAB>names"; a line
# "domain<TAB>DOMAIN<TAB>STAMP since<TAB>中文<TAB>English<TAB>details" for
# each domain permissive now, the first DOMAINS_KEPT; "domains_more<TAB>N"
# for the others; a line "load<TAB>STAMP<TAB>中文<TAB>English<TAB>details"
# for each of the newest LOADS_KEPT loads that made none permissive, oldest
# first; "unreadable<TAB>why", where the newest supervisor could not read it.
# How the guard and the Action button tell them.
EVERY_TYPE_ZH="所有类型（permissive *）：SELinux 虽显示 Enforcing，实际上什么都不强制"
EVERY_TYPE_EN="every type (permissive *): SELinux enforces nothing, though it says Enforcing"
REFUSED_NOTHING_ZH="SELinux 虽显示 Enforcing，对其中的进程只记录、不拒绝"
REFUSED_NOTHING_EN="SELinux says Enforcing, but refuses nothing to what runs in them"
POLICY_RECORD=$MODDIR/permissive-domains
DOMAINS_KEPT=50
LOADS_KEPT=10

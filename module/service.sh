#!/system/bin/sh
# Keeps a guard of SELinux running from the first minute of boot. The root
# manager runs this at boot (it may be run by hand as well):
#   service.sh             starts the guard in the background, unless one runs
#   service.sh guard       the guard itself, unless one runs: starts the
#                          supervisor at once (once no other runs), and again
#                          60 s after each time it ends, for as long as the
#                          module holds the program; it tells the owner what
#                          the passes find (tell-owner.sh), in local time
#                          (time-zone.sh)
#   service.sh log-folder  makes the log folder (the installer uses this too)

# The module's facts are beside this script, the installer's folder while it
# installs.
case $0 in
*/*) here=${0%/*} ;;
*) here=. ;;
esac
# shellcheck source=/dev/null # checked on its own
. "$here/facts.sh"

# Shared storage's own owner, mode and label for the folder $1, so that the
# phone's owner can open, copy and delete the log in a file manager; setgid,
# so that the log takes the group too.
own_log_folder() {
	mkdir -p "$1" && chown 1023:1023 "$1" && chmod 2770 "$1" || return 1
	# Without chcon the folder keeps the label it takes from shared storage.
	if [ -d /sys/fs/selinux ] && command -v chcon >/dev/null; then
		chcon u:object_r:media_rw_data_file:s0 "$1" || return 1
	fi
}

# Whether the log folder is there as a folder of its own, not a file or a
# symbolic link in its way.
log_folder_there() {
	[ -d "$LOG_FOLDER" ] && [ ! -L "$LOG_FOLDER" ]
}

# Whether the log folder is there, and where the log goes nothing but the
# log, if anything: no folder, no symbolic link.
log_folder_made() {
	log_folder_there && [ ! -L "$LOG" ] && { [ ! -e "$LOG" ] || [ -f "$LOG" ]; }
}

# A new log folder is made whole under another name, then renamed into
# place: a supervisor that writes as soon as it is there finds it so.
# Whatever else has either name (a file, a symbolic link) is taken away,
# never followed: nothing of wherever a link points is given to media_rw.
# So is a folder or a link where the log goes, which the supervisor never
# writes through.
make_log_folder() {
	if log_folder_there; then
		# Owned first: a log made once the way is clear is shared storage's.
		own_log_folder "$LOG_FOLDER" || return 1
		log_folder_made || rm -rf "$LOG"
		return
	fi
	# mkdir without -p makes a folder of its own or fails.
	rm -rf "$LOG_FOLDER.new" && mkdir "$LOG_FOLDER.new" &&
		own_log_folder "$LOG_FOLDER.new" && rm -f "$LOG_FOLDER" &&
		mv "$LOG_FOLDER.new" "$LOG_FOLDER" && log_folder_made && return 0
	rm -rf "$LOG_FOLDER.new"
	return 1
}

# Whether another guard holds the lock on descriptor 9. Only flock's own
# answer "held" (status 1, nothing said) counts: a phone without flock, or
# with a flock that fails, still gets its guard.
another_guard() {
	error=$(flock -n 9 2>&1)
	[ $? = 1 ] && [ -z "$error" ]
}

# Each supervisor holds its own program open on descriptor 8, so that a guard
# can tell that one runs (an orphan of a guard that was killed, say) before it
# starts another. An app may give a process any name, but cannot open the
# program.
supervisor_runs() {
	for descriptor in /proc/[0-9]*/fd/8; do
		# shellcheck disable=SC3013 # mksh's and BusyBox's test have -ef
		[ "$descriptor" -ef "$PROGRAM" ] && return 0
	done
	return 1
}

# Runs with this script open on descriptor 9, the guards' lock; neither the
# supervisor nor a sleep that outlives a killed guard keeps it.
guard() {
	another_guard && return 0
	# Without them the guard still keeps a supervisor going, only in UTC
	# and telling no one.
	# shellcheck source=/dev/null # checked on its own
	[ ! -f "$MODDIR/time-zone.sh" ] || . "$MODDIR/time-zone.sh"
	# shellcheck source=/dev/null
	[ ! -f "$MODDIR/tell-owner.sh" ] || . "$MODDIR/tell-owner.sh"
	# The log file gets group write whatever umask the manager left.
	umask 007
	supervise | watch
}

# The supervisors' consoles go to watch. Should watch go, a line to it ends
# only the subshell that writes it.
supervise() {
	while [ -f "$PROGRAM" ]; do
		if ! supervisor_runs; then
			# Locked, the supervisor guards without a log.
			if unlocked && ! log_folder_made; then
				make_log_folder
			fi
			zone=$(zone_rule) || zone=$(offset_rule)
			# shellcheck disable=SC2094 # the program is only read and run
			TZ=$zone "$PROGRAM" 8<"$PROGRAM" 9<&- </dev/null 2>/dev/null
			(echo "$ENDED") 2>/dev/null
		fi
		[ ! -f "$PROGRAM" ] || sleep 60 9<&-
	done
}

case $1 in
# Not a supervisor's descriptor 8, should one of its commands start a guard.
guard) [ ! -f "$PROGRAM" ] || guard 8<&- 9<"$MODDIR/service.sh" ;;
log-folder) make_log_folder ;;
# Without setsid (Android 5's toolbox) the guard still starts, in the
# caller's session. A terminal that hangs up as soon as this returns may do
# so before the guard has left it: the guard ignores the hangup.
*)
	trap '' HUP
	if command -v setsid >/dev/null; then
		setsid sh "$MODDIR/service.sh" guard </dev/null >/dev/null 2>&1 &
	else
		sh "$MODDIR/service.sh" guard </dev/null >/dev/null 2>&1 &
	fi
	;;
esac

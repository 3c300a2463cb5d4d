#!/system/bin/sh
# Run by the root manager at the boot that deletes the removed module, just
# before it deletes the module's directory: takes away the one thing the
# module made outside it, the log folder in shared storage.

case $0 in
*/*) here=${0%/*} ;;
*) here=. ;;
esac
# shellcheck source=/dev/null # checked on its own
. "$here/facts.sh"
# The folder is removed by the commands below, not by a script in the module
# directory, which is gone by then. Until the owner first unlocks the phone
# after boot, shared storage shows its entries under other names and the
# folder cannot be found: they wait for that in the background.
REMOVAL="until [ -d $SHARED_STORAGE/Android ]; do sleep 10; done; rm -rf $LOG_FOLDER"

if unlocked; then
	rm -rf "$LOG_FOLDER"
elif command -v setsid >/dev/null; then
	setsid sh -c "$REMOVAL" </dev/null >/dev/null 2>&1 &
else
	sh -c "$REMOVAL" </dev/null >/dev/null 2>&1 &
fi

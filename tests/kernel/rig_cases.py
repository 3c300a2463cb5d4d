"""The kernel rig's cases (vm.py), each booting a VM of its own in real time, all at once."""

import os
import re
import unittest

from vm import SU, Boot, boot_all  # first: it puts the simulated device's modules on the path
from device import LOG_FOLDER, LOG_PATH, MANAGER_BUSYBOX, MODULE_DIR, managed

ENFORCE = "/sys/fs/selinux/enforce"
PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
UNPACKED = "/data/adb/modules_update/vuzev"
# ctime's form, as the supervisor logs it, then the message.
ENTRY = re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4} (.*)")
SHELL_USER = 2000


def booted(kind, entries=1, api=34, before_boot=""):
    """Shell lines: the manager installs the zip and boots the phone (first
    running before_boot); then, unless entries is None, the log is awaited
    to hold that many entries."""
    lines = f"""
mkdir -p {UNPACKED} && unzip -q /sim/vuzev.zip -x 'META-INF/*' -d {UNPACKED}
{' '.join(managed(kind, 'install', 'arm64', str(api)))} >/sim/installed 2>&1
result installed $?
lines installer cat /sim/installed
result program "$(sha256sum {PROGRAM})"
{before_boot}
{' '.join(managed(kind, 'boot'))}
"""
    if entries is not None:
        lines += f"await_lines {LOG_PATH} {entries} 30\n"
    return lines + f"[ ! -f {LOG_PATH} ] || lines log cat {LOG_PATH}\n"


FOO = "/data/adb/modules/foo"
# A name with a quote and what a shell would run: it must run nothing.
FOO_NAME = "Foo's $(touch /sim/ran) `touch /sim/ran`"


def module_foo(script):
    """Shell lines: another module, foo, whose service.sh is script, run the
    way a manager runs it at boot (module-manager: left to init)."""
    return f"""
mkdir -p {FOO}
cat >{FOO}/module.prop <<'EOF'
id=foo
name={FOO_NAME}
version=1
EOF
cat >{FOO}/service.sh <<'EOF'
{script}
EOF
{' '.join(managed('magisk', 'boot', 'foo'))}
"""


def stat(path):
    """Shell: owner, group, mode and label of path, by coreutils' stat."""
    return f"/sim/bin/stat -c '%u %g %a %C' {path}"


# su of the getopt kind, set up to run what it is given as the shell user.
SU_AS_SHELL_USER = f'#!/system/bin/sh\nexec {SU} "$@" {SHELL_USER}\n'
# The owner removes the module just as the supervisor looks for it.
SU_REMOVING_THE_MODULE = f"""#!/system/bin/sh
[ -e /sim/removed ] || {{ rm -rf {MODULE_DIR} && : >/sim/removed; }}
exec {SU} "$@"
"""
# An app's domain may read the mode, not write it.
APP_WRITES = f"/sim/bin/runcon u:r:untrusted_app:s0 /system/bin/sh -c 'echo 0 >{ENFORCE}'"
# Seconds: a switch that the supervisor hears of is undone by the commands of
# a pass, 2 to 4 s on the rig while every case runs; one it does not hear of,
# by the pass a minute later.
UNDONE_WITHIN = 10
# A root process switches SELinux to permissive while the first pass runs,
# once: at the append of the entry of what getenforce found, or as soon as
# getenforce has answered, while the supervisor still reads it. The command
# then waits until SELinux is enforcing again, UNDONE_WITHIN seconds at
# most, and records in /sim/undone-mid-pass whether it was while it ran (0).
SWITCHED_MID_PASS = f"""echo 0 >{ENFORCE} && echo switched >/sim/switched
	tries={UNDONE_WITHIN * 5}
	until [ "$(cat {ENFORCE})" = 1 ] || [ $tries = 0 ]; do sleep 0.2; tries=$((tries - 1)); done
	[ "$(cat {ENFORCE})" = 1 ]
	echo $? >/sim/undone-mid-pass"""
SU_SWITCHING_AT_THE_APPEND = f"""#!/system/bin/sh
case $2 in
echo*) [ -e /sim/switched ] || {{
	{SWITCHED_MID_PASS}
}} ;;
esac
exec {SU} "$@"
"""
SU_SWITCHING_AFTER_GETENFORCE = f"""#!/system/bin/sh
case $2 in
getenforce) [ -e /sim/switched ] || {{
	{SU} "$@"
	status=$?
	{SWITCHED_MID_PASS}
	exit $status
}} ;;
esac
exec {SU} "$@"
"""
SWITCHING_DURING_THE_PASS = {"switched at the append": SU_SWITCHING_AT_THE_APPEND,
                             "switched after getenforce answered": SU_SWITCHING_AFTER_GETENFORCE}
# Each switch of a storm comes as soon as the one before is undone.
STORM_SWITCHES = 20
# The attacker's last line.
SUMMARY = re.compile(r"switches (\d+) undone (\d+) median ([\d.]+) s slowest ([\d.]+) s")


def attacked(mode, switches, netlink=True, rule=True):
    """A VM booted enforcing where, after the first entry, the attacker makes
    that many switches (mode paced or storm); the log after them, and again
    12 s later. Without netlink the kernel's audit is off too, so that no
    audit record tells the supervisor of a switch either; without rule the
    manager did not apply the zip's sepolicy.rule, so that no record names
    the writer."""
    # A switch lasts a pass where the supervisor listens, a minute where not.
    lasting = 5 if netlink else 65
    timeout = max(Boot.timeout, 60 + switches * lasting)
    return Boot(enforcing=True, netlink=netlink, audit=netlink, sepolicy_rule=rule, timeout=timeout,
                case=f"""
{booted("magisk")}
lines attacker /sim/bin/attacker {mode} {switches}
# The last switch is undone before its pass appends the entry.
await_lines {LOG_PATH} {switches + 1} 10
lines log_attacked cat {LOG_PATH}
sleep 12
lines log_quiet cat {LOG_PATH}
result enforce "$(cat {ENFORCE})"
""")


CASES = {
    "booted permissive": Boot(case=f"""
result enforce_before "$(cat {ENFORCE})"
{booted("magisk")}
result enforce "$(cat {ENFORCE})"
result getenforce "$(getenforce)"
{APP_WRITES} 2>/dev/null
result app_wrote $?
result enforce_after_app "$(cat {ENFORCE})"
"""),
    # Android 9: no /bin, the system shell only at /system/bin/sh.
    "booted permissive without /bin/sh": Boot(bin_sh=False, case=f"""
result bin_sh "$(ls -d /bin/sh 2>&1)"
{booted("magisk", api=28)}
result enforce "$(cat {ENFORCE})"
"""),
    "switched after the first entry": Boot(enforcing=True, case=f"""
{booted("magisk")}
/system/bin/su -c 'setenforce 0'
result set_permissive $?
await_lines {LOG_PATH} 2 {UNDONE_WITHIN}
result undone_in_time $?
# The supervisor's own switch back is announced too, and starts no pass.
sleep 10
lines log_later cat {LOG_PATH}
result enforce "$(cat {ENFORCE})"
lines su cat /sim/calls/su
"""),
    # What else may reach the socket starts no pass: a switch to enforcing
    # while enforcing (which Linux does not even announce) and a policy load
    # (which it does). And the supervisor listens on after them.
    "other announcements": Boot(enforcing=True, case=f"""
{booted("magisk")}
/system/bin/su -c 'setenforce 1'
result set_enforcing $?
dd if=/sim/policy of=/sys/fs/selinux/load bs=1M 2>/dev/null
result reloaded $?
sleep 10
lines log_quiet cat {LOG_PATH}
echo 0 >{ENFORCE}
await_lines {LOG_PATH} 2 {UNDONE_WITHIN}
result undone_in_time $?
lines log_later cat {LOG_PATH}
"""),
    # Refused the socket, and the kernel's audit off, so that no audit
    # record tells of the switch either: the supervisor's next pass comes a
    # minute later.
    "without netlink": Boot(enforcing=True, netlink=False, audit=False, case=f"""
{booted("magisk")}
/system/bin/su -c 'setenforce 0'
result set_permissive $?
sleep {UNDONE_WITHIN}
lines log_soon cat {LOG_PATH}
result enforce_soon "$(cat {ENFORCE})"
await_lines {LOG_PATH} 2 60
result undone_in_time $?
lines log_later cat {LOG_PATH}
result enforce "$(cat {ENFORCE})"
"""),
    # Switched off in the manager: a switch to permissive stands; switched on
    # again, it is undone at the next minute's pass.
    "switched off in the manager": Boot(enforcing=True, case=f"""
{booted("magisk")}
: >{MODULE_DIR}/disable
/system/bin/su -c 'setenforce 0'
result set_permissive $?
sleep {UNDONE_WITHIN}
result enforce_switched_off "$(cat {ENFORCE})"
rm {MODULE_DIR}/disable
await_lines {LOG_PATH} 2 65
result undone_in_time $?
lines log_later cat {LOG_PATH}
result enforce "$(cat {ENFORCE})"
"""),
    # The owner's say as the flags come and go, however they are made: a
    # switch while one is there stands; once it has gone, the next is undone
    # by the reflex, which no su's setenforce then follows. Switched back by
    # hand between the steps, each once the pass of the one before has
    # logged it.
    "the owner's say as the flags come and go": Boot(enforcing=True, case=f"""
{booted("magisk")}
entries=1
for way in disable-renamed remove folder-replaced; do
	case $way in
	disable-renamed) : >{MODULE_DIR}/.flag && mv {MODULE_DIR}/.flag {MODULE_DIR}/disable ;;
	remove) : >{MODULE_DIR}/remove ;;
	folder-replaced) mv {MODULE_DIR} {MODULE_DIR}.old && cp -a {MODULE_DIR}.old {MODULE_DIR} &&
		rm -r {MODULE_DIR}.old && : >{MODULE_DIR}/disable ;;
	esac
	echo 0 >{ENFORCE}
	sleep 2
	result stood "$way $(cat {ENFORCE})"
	rm -f {MODULE_DIR}/disable {MODULE_DIR}/remove
	echo 1 >{ENFORCE}
	echo 0 >{ENFORCE}
	await_that {UNDONE_WITHIN} enforcing
	result undone "$way $?"
	entries=$((entries + 1))
	await_lines {LOG_PATH} $entries 60
done
lines su cat /sim/calls/su
result enforce "$(cat {ENFORCE})"
"""),
    "storm": attacked("storm", STORM_SWITCHES),
    "selinux off": Boot(selinux=False, case=f"""
{booted("apatch")}
result getenforce "$(getenforce)"
result selinuxfs "$(ls -d /sys/fs/selinux 2>&1)"
result guard "$(pgrep -f '{MODULE_DIR}/service.sh guard')"
result folder "$(/sim/bin/stat -c '%u %g %a' {LOG_FOLDER})"
"""),
    "su as another user": Boot(su_kind="getopt", su_front=SU_AS_SHELL_USER, case=f"""
{booted("magisk")}
result enforce "$(cat {ENFORCE})"
lines su cat /sim/calls/su
"""),
    "labels": Boot(enforcing=True, case=f"""
{booted("apatch")}
result folder "$({stat(LOG_FOLDER)})"
result log_file "$({stat(f"'{LOG_PATH}'")})"
result storage "$({stat('/data/media/0')})"
result supervisor "$(tr -d '\\0' </proc/$(pgrep -x zuzaradozaru)/attr/current)"
"""),
    "action": Boot(enforcing=True, case=f"""
{booted("kernelsu")}
# Once the guard has kept the entry that the log holds.
await_that 30 [ -s {MODULE_DIR}/log-kept ]
lines action {' '.join(managed('kernelsu', 'action'))}
"""),
    "module removed": Boot(enforcing=True, su_front=SU_REMOVING_THE_MODULE, case=f"""
# A supervisor of an earlier start, say: anything of the program's name.
cp /sim/bin/sleep /data/local/tmp/zuzaradozaru
/data/local/tmp/zuzaradozaru 600 &
decoy=$!
{booted("magisk", entries=None)}
await_lines /sim/calls/su 2 30
# killall ends it once the supervisor has removed the module; should it
# still sleep then, it is ended here, otherwise than by killall.
await_that {UNDONE_WITHIN} eval '[ "$(cut -d " " -f 3 /proc/$decoy/stat)" != S ]'
! kill -0 $decoy 2>/dev/null || kill -9 $decoy
wait $decoy
result decoy_status $?
result supervisors "$(pgrep -x zuzaradozaru)"
result guards "$(pgrep -f '{MODULE_DIR}/service.sh guard')"
result module "$(ls -d {MODULE_DIR} 2>&1)"
lines su cat /sim/calls/su
"""),
}
CASES.update((name, Boot(enforcing=True, su_front=front, case=f"""
{booted("magisk")}
result switched "$(cat /sim/switched)"
await_lines {LOG_PATH} 2 {UNDONE_WITHIN}
result undone_in_time $?
lines log_later cat {LOG_PATH}
result enforce "$(cat {ENFORCE})"
result undone_mid_pass "$(cat /sim/undone-mid-pass)"
lines su cat /sim/calls/su
""")) for name, front in SWITCHING_DURING_THE_PASS.items())
# su that fails or does not answer. The supervisor gives each command this
# many seconds; a pass that finds nothing announced comes a minute after the
# last.
DEADLINE = 30
MINUTE = 60
# Seconds for the commands of a pass around a command that did not answer,
# every case running at once on two cores.
A_PASS = 2 * UNDONE_WITHIN
UNANSWERED_FILE = f"{MODULE_DIR}/su-unanswered"
PROPERTIES = f"{MODULE_DIR}/module.prop"
# Android 14: notifications are posted with cmd.
ANDROID_14 = {"ro.build.version.sdk": "34"}
# A switch to permissive that su does not see: the case writes the kernel's
# file itself, so that it counts as no su call.
TO_PERMISSIVE = f"echo 0 >{ENFORCE}"
# selinuxfs bound read-only over itself, before the boot; then, at the
# first pass's getenforce (the supervisor has opened what it opens), the
# binding taken away, so that su's setenforce can write again.
READ_ONLY_SELINUXFS = ("/sim/bin/busybox mount --bind /sys/fs/selinux /sys/fs/selinux && "
                       "/sim/bin/busybox mount -o remount,bind,ro /sys/fs/selinux")
SU_MAKING_SELINUXFS_WRITABLE = f"""#!/system/bin/sh
case $2 in
getenforce) [ -e /sim/read-only ] || {{
	toybox grep -c ' /sys/fs/selinux selinuxfs ro' /proc/mounts >/sim/read-only
	/sim/bin/busybox umount /sys/fs/selinux
}} ;;
esac
exec {SU} "$@"
"""
# Seconds over which the supervisor's CPU time is measured while it waits.
CPU_WINDOW = 8
# The kernel counts CPU time in these (USER_HZ, 100 on arm64).
TICKS_PER_SECOND = 100
# su stops answering (/sim/hung): the mode then, and the supervisor's CPU
# time over the next CPU_WINDOW seconds, within the deadline.
THROUGH_THE_HANG = f"""
await_that 60 [ -e /sim/hung ]
result hung $?
result enforce_hung "$(cat {ENFORCE})"
rm -f /sim/hung
supervisor=$(pgrep -x zuzaradozaru)
result hung_at "$(uptime_now)"
ticks=$(cpu_ticks $supervisor)
sleep {CPU_WINDOW}
result hang_cpu "$(uptime_now) $(($(cpu_ticks $supervisor) - ticks))"
"""


def back_to_enforcing(within):
    """Shell: waits that many seconds at most for SELinux to be enforcing."""
    return f"""
await_that {within} enforcing
result enforcing $?
result enforcing_at "$(uptime_now)"
"""


def answered_again(entries):
    """Shell: a switch that a pass which goes through undoes, the entries
    that the log then holds; the guard tells that su answers again."""
    return f"""
{TO_PERMISSIVE}
await_lines {LOG_PATH} {entries} {UNDONE_WITHIN}
result answered $?
await_that {UNDONE_WITHIN} [ ! -e {UNANSWERED_FILE} ]
result told_answered $?
"""


def left_of(command, recorded=True):
    """Shell: what is left of the command that was ended: su (as the names
    of its parents), and a process of another session that holds its
    output, as a root manager's daemon does; and, where su has not answered
    a pass since, the guard's record of when it did not."""
    return f"""
result su_left "$(parents $(pgrep -f '{command}'))"
result holders "$(pgrep -f 'read -r _ </sim/never')"
""" + (f'result unanswered "$(cat {UNANSWERED_FILE})"\n' if recorded else "")


# What every case of su's faults reports at its end.
FAULT_REPORT = f"""
lines log_end cat {LOG_PATH}
lines su cat /sim/calls/su
lines cmd cat /sim/calls/cmd
lines ksud cat /sim/calls/ksud
result description_end "$(grep '^description=' {PROPERTIES})"
result unanswered_end "$(ls {UNANSWERED_FILE} 2>&1)"
result program_left "$(ls {PROGRAM})"
supervisor=$(pgrep -x zuzaradozaru)
result supervisors "$supervisor"
for fd in /proc/$supervisor/fd/*; do result fd "${{fd##*/}} $(toybox readlink $fd)"; done
result enforce_end "$(cat {ENFORCE})"
"""
SU_FAULTS = {
    # At the supervisor's start: no listing for 30 s, then the passes.
    "su hangs at the listing": Boot(su_faults={"ls-1": "hang"}, properties=ANDROID_14, case=f"""
{booted("kernelsu", entries=None)}
{THROUGH_THE_HANG}
{back_to_enforcing(DEADLINE + A_PASS)}
await_lines {LOG_PATH} 1 {UNDONE_WITHIN}
{left_of("su -c ls", recorded=False)}
{answered_again(2)}
{FAULT_REPORT}
"""),
    # A pass that the switch starts reads no mode for 30 s, once as su waits
    # for its daemon, once as the daemon's shell holds the output; the
    # switch is tried all the same, though the reflex undid it at once.
    "su hangs at getenforce": Boot(
        enforcing=True, su_faults={"getenforce-2": "hang", "getenforce-3": "daemon"},
        properties=ANDROID_14, case=f"""
{booted("kernelsu")}
result switched_at "$(uptime_now)"
{TO_PERMISSIVE}
{THROUGH_THE_HANG}
{back_to_enforcing(DEADLINE + A_PASS)}
await_lines {LOG_PATH} 2 {DEADLINE + A_PASS}
{left_of("su -c getenforce")}
lines action {' '.join(managed('kernelsu', 'action'))}
result switched_at "$(uptime_now)"
{TO_PERMISSIVE}
{THROUGH_THE_HANG}
{back_to_enforcing(DEADLINE + A_PASS)}
await_lines {LOG_PATH} 3 {DEADLINE + A_PASS}
{left_of("su -c getenforce")}
{answered_again(4)}
{FAULT_REPORT}
"""),
    # The switch is ended, and tried again at once, which su answers; the
    # minute's next pass goes through. selinuxfs is read-only as the
    # supervisor starts, so that its reflex cannot serve and the pass's
    # setenforce is what undoes the switch; writable again from the first
    # pass on.
    "su hangs at setenforce": Boot(
        enforcing=True, su_faults={"setenforce-1": "hang"}, su_front=SU_MAKING_SELINUXFS_WRITABLE,
        properties=ANDROID_14, case=f"""
{booted("kernelsu", before_boot=READ_ONLY_SELINUXFS)}
result read_only "$(cat /sim/read-only)"
result writable "$(toybox grep -c ' /sys/fs/selinux selinuxfs rw' /proc/mounts)"
result switched_at "$(uptime_now)"
{TO_PERMISSIVE}
{THROUGH_THE_HANG}
await_lines {LOG_PATH} 2 {DEADLINE + A_PASS}
result logged_at "$(uptime_now)"
result enforce_after_deadline "$(cat {ENFORCE})"
{left_of("su -c setenforce")}
{back_to_enforcing(UNDONE_WITHIN)}
await_lines {LOG_PATH} 3 {MINUTE + A_PASS}
await_that {UNDONE_WITHIN} [ ! -e {UNANSWERED_FILE} ]
result told_answered $?
{FAULT_REPORT}
"""),
    # The append is ended, a failed write: the supervisor ends, and the
    # guard starts the next a minute later. Magisk's list: module.prop.
    "su hangs at the append": Boot(
        enforcing=True, su_faults={"echo-1": "hang"}, properties=ANDROID_14, case=f"""
{booted("magisk", entries=None)}
{THROUGH_THE_HANG}
await_that {DEADLINE + A_PASS} eval '[ -z "$(pgrep -x zuzaradozaru)" ]'
result supervisor_ended $?
await_that {UNDONE_WITHIN} grep -q -F 'not running, starts again' {PROPERTIES}
result description_between "$(grep '^description=' {PROPERTIES})"
{left_of("su -c echo")}
await_lines {LOG_PATH} 1 {MINUTE + A_PASS}
result logged $?
await_that {UNDONE_WITHIN} [ ! -e {UNANSWERED_FILE} ]
result told_answered $?
{FAULT_REPORT}
"""),
    # Failing su, once at each command: the listing and getenforce at the
    # first pass (the mode not read, the switch is tried, though SELinux
    # was enforcing), then a switch that a pass undoes.
    "su fails at the listing and getenforce": Boot(
        enforcing=True, su_faults={"ls-1": "fail", "getenforce-1": "fail"}, properties=ANDROID_14,
        case=f"""
{booted("kernelsu")}
{TO_PERMISSIVE}
{back_to_enforcing(UNDONE_WITHIN)}
await_lines {LOG_PATH} 2 {UNDONE_WITHIN}
{FAULT_REPORT}
"""),
    "su fails at setenforce": Boot(
        su_faults={"setenforce-1": "fail"}, properties=ANDROID_14, case=f"""
{booted("kernelsu")}
result logged_at "$(uptime_now)"
result enforce_after_failure "$(cat {ENFORCE})"
result unanswered "$(ls {UNANSWERED_FILE} 2>&1)"
{back_to_enforcing(MINUTE + A_PASS)}
await_lines {LOG_PATH} 2 {UNDONE_WITHIN}
{FAULT_REPORT}
"""),
    "su fails at the append": Boot(su_faults={"echo-1": "fail"}, properties=ANDROID_14, case=f"""
{booted("kernelsu", entries=None)}
await_that 60 [ -e /sim/su-count/echo ]
await_that {UNDONE_WITHIN} eval '[ -z "$(pgrep -x zuzaradozaru)" ]'
result supervisor_ended $?
result enforce_after_failure "$(cat {ENFORCE})"
await_lines {LOG_PATH} 1 {MINUTE + A_PASS}
result logged $?
{FAULT_REPORT}
"""),
}
CASES.update(SU_FAULTS)
# The supervisor between two passes: its CPU time over a wait of CPU_WINDOW
# seconds, with the kernel's announcements and its audit records to wait on.
CASES["waiting"] = Boot(enforcing=True, case=f"""
{booted("magisk")}
sleep 2
supervisor=$(pgrep -x zuzaradozaru)
result wait_cpu "$(uptime_now) $(cpu_ticks $supervisor)"
sleep {CPU_WINDOW}
result wait_cpu "$(uptime_now) $(cpu_ticks $supervisor)"
for fd in /proc/$supervisor/fd/*; do result fd "$(toybox readlink $fd)"; done
""")
# The supervisor stopped, its socket overflowed by announcements, SELinux
# left permissive, then let go on. First the socket is filled with policy
# loads, none a switch, and the switches after them are all lost; then with
# switches themselves, the last of them lost. The kernel's audit is off, so
# that only the announcements tell of a switch.
DROPS = "set -- $(selinux_socket $supervisor) && echo $2"
CASES["flooded"] = Boot(enforcing=True, audit=False, case=f"""
{booted("magisk")}
sleep 2
supervisor=$(pgrep -x zuzaradozaru)
for fd in /proc/$supervisor/fd/*; do result fd "$(toybox readlink $fd)"; done

kill -STOP $supervisor
result stopped "$(cut -d ' ' -f 3 /proc/$supervisor/stat)"
dropped=$({DROPS})
loads=0
while [ "$({DROPS})" = "$dropped" ] && [ $loads -lt 1000 ]; do
	for _ in 1 2 3 4 5 6 7 8; do dd if=/sim/policy of=/sys/fs/selinux/load bs=1M 2>/dev/null; done
	loads=$((loads + 8))
done
result loads $loads
for _ in 1 2 3 4 5 6 7 8; do echo 0 >{ENFORCE} && echo 1 >{ENFORCE}; done
{TO_PERMISSIVE}
result socket "$(selinux_socket $supervisor)"
kill -CONT $supervisor
await_that {UNDONE_WITHIN} enforcing
result undone $?
await_lines {LOG_PATH} 2 {UNDONE_WITHIN}
# Every announcement read, none of them a switch: nothing queued, and the
# socket takes announcements again.
await_that {UNDONE_WITHIN} eval '[ "$(selinux_socket $supervisor)" = "0 $({DROPS})" ]'
result drained $?

kill -STOP $supervisor
dropped=$({DROPS})
switches=0
while [ "$({DROPS})" = "$dropped" ] && [ $switches -lt 2000 ]; do
	for _ in 1 2 3 4 5 6 7 8; do echo 0 >{ENFORCE} && echo 1 >{ENFORCE}; done
	switches=$((switches + 8))
done
{TO_PERMISSIVE}
result switches $switches
result socket "$(selinux_socket $supervisor)"
kill -CONT $supervisor
await_that {UNDONE_WITHIN} enforcing
result undone $?
await_lines {LOG_PATH} 3 {UNDONE_WITHIN}
lines log_flooded cat {LOG_PATH}
""")
# A writer slow to read: a root shell of Magisk's su, whose caller is looked
# for through processes that hold thousands of descriptors each, for the
# search's whole second; as soon as its switch is undone, the attacker
# switches again and again, the first of them while the search runs. The
# writer's output goes to a pipe of its own shell's, which ties it to no su
# client; it lives on to be read.
CROWDS = 16
CROWD_DESCRIPTORS = 4096
CASES["switched while a slow writer is read"] = Boot(enforcing=True, magisk_su=True, case=f"""
{booted("magisk")}
n=1
while [ $n -le {CROWDS} ]; do
	/sim/bin/attacker crowd {CROWD_DESCRIPTORS} >/sim/crowd-$n 2>&1 &
	n=$((n + 1))
done
await_that 60 eval '[ "$(cat /sim/crowd-* | grep -c ready)" = {CROWDS} ]'
result crowded $?
/system/bin/su -c '(echo 0 >{ENFORCE} && echo switched && sleep 5) | cat >/sim/slow' \
	</dev/null >/dev/null 2>&1 &
slow=$!
await_that 60 [ -s /sim/slow ]
lines attacker /sim/bin/attacker loop 3
wait $slow
lines slow cat /sim/slow
kill $(pgrep -f 'attacker crowd')
result enforce "$(cat {ENFORCE})"
""")
# The policy's permissive domains, on the console of a supervisor that the
# case starts in place of the guard's, once the guard and its supervisor
# have been ended. Booted with untrusted_app permissive, as foo's
# sepolicy.rule asks; then a load by the case's shell that adds nothing;
# one by foo's script that adds shell, its writer (dd) kept alive on its
# input, as each writer here, while the attacker switches SELinux off again
# and again over the moment that the load is read; then the boot's policy
# again, shell enforcing again.
CONSOLE = "/sim/console"


def loaded(policy, lasting=2):
    """Shell: the policy loaded by a dd that lives on for that many seconds
    after its write, on its input, so that it is read as it was: behind a
    storm's records, the record of its write may wait for some seconds."""
    return f"{{ cat {policy}; sleep {lasting}; }} | dd of=/sys/fs/selinux/load bs=1M 2>/dev/null"


CASES["policy loads"] = Boot(
    enforcing=True, permissive=("untrusted_app",), policies={"more": ("untrusted_app", "shell")},
    case=f"""
{booted("magisk")}
kill $(pgrep -f '{MODULE_DIR}/service.sh guard')
kill $(pgrep -x zuzaradozaru)
await_that {UNDONE_WITHIN} eval '[ -z "$(pgrep -x zuzaradozaru)" ]'
mkdir -p {FOO}
cat >{FOO}/module.prop <<'EOF'
id=foo
name={FOO_NAME}
EOF
echo 'permissive {{ untrusted_app }}' >{FOO}/sepolicy.rule
{PROGRAM} >{CONSOLE} 2>&1 </dev/null &
await_that 30 grep -q '^本机与管理器自有的宽容域' {CONSOLE}
result started $?
{loaded("/sim/policy")}
result reloaded $?
await_that {UNDONE_WITHIN} grep -q '^策略已加载' {CONSOLE}
{module_foo(loaded("/sim/policy-more", 30))}
lines attacker /sim/bin/attacker loop 3
await_that 30 grep -q '^发现宽容域：shell' {CONSOLE}
{loaded("/sim/policy")}
await_that {UNDONE_WITHIN} grep -q '^宽容域已恢复强制执行' {CONSOLE}
sleep 1
lines console cat {CONSOLE}
result enforce "$(cat {ENFORCE})"
""")
# The cases that boot: those that KERNEL_RIG_CASES names, separated by
# commas, or all. The others' tests are skipped.
CHOSEN = [name for name in os.environ.get("KERNEL_RIG_CASES", "").split(",") if name]
booting = {}


def setUpModule():
    """Boots every chosen case at once, at the first of the files that use them."""
    if booting:
        return
    unknown = set(CHOSEN) - CASES.keys()
    if unknown:
        raise RuntimeError(f"KERNEL_RIG_CASES names no such case: {sorted(unknown)}")
    chosen = {name: boot for name, boot in CASES.items() if not CHOSEN or name in CHOSEN}
    booting.update(boot_all(chosen))


def results(case):
    if case not in booting:
        raise unittest.SkipTest(f"{case}: not among KERNEL_RIG_CASES")
    return booting[case].result()


def messages(log):
    """The messages of the log's entries; each entry must be in ctime's form."""
    found = []
    for line in log or ():
        entry = ENTRY.fullmatch(line)
        if entry is None:
            raise AssertionError(f"not a log entry: {line!r}")
        found.append(entry.group(1))
    return found


def kinds(fds):
    """What each descriptor is, without the kernel's numbers of its objects."""
    return [re.sub(r":\[\d+\]$", "", fd) for fd in fds]


def cpu_share(ticks, seconds):
    """The share of that many seconds that a process's CPU time took."""
    return int(ticks) / TICKS_PER_SECOND / seconds

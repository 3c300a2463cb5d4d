"""The module zip on Debian's arm64 kernel with SELinux (vm.py): the switch,
the labels and the refusals are the kernel's own. Each case boots a VM of
its own, in real time; all of them start at once."""

import concurrent.futures
import hashlib
import os
import re
import unittest
import zipfile
from dataclasses import dataclass

from vm import SU, THROUGH_MAGISK_SU, ZIP, Boot  # first: it puts the simulated device's modules on the path
from device import LOG_FOLDER, LOG_PATH, MODULE_DIR, managed
from expected import ALREADY, LIST_CALL, NOT_SWITCHED, REMOVE_CALL, SETENFORCE_CALL, SWITCHED

ENFORCE = "/sys/fs/selinux/enforce"
PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
UNPACKED = "/data/adb/modules_update/vuzev"
MEDIA_RW_LABEL = "u:object_r:media_rw_data_file:s0"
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
    way a manager runs it at boot."""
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
/sim/bin/busybox sh {FOO}/service.sh </dev/null >/dev/null 2>&1 &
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


def attack_faults(found, switches):
    """What went wrong where the attacker made that many switches (attacked),
    as text; nothing where each was undone, the passes that logged them no
    more than the switches (switches that come while a pass runs share the
    pass after it), and the passes then went back to once a minute."""
    faults = []
    summary = SUMMARY.fullmatch(found["attacker"][-1])
    if summary is None or summary.group(1, 2) != (str(switches), str(switches)):
        faults.append(f"not every switch was undone: {found['attacker'][-1]}")
    try:
        log = messages(found["log_attacked"])
    except AssertionError as e:
        return [*faults, str(e)]
    logged = len(log) - 1
    if log != [ALREADY] + [SWITCHED] * logged or not 1 <= logged <= switches:
        faults.append(f"{log.count(ALREADY)} entries {ALREADY}, {log.count(SWITCHED)} {SWITCHED}, "
                      f"{len(log)} in all, for {switches} switches")
    if found["log_quiet"] != found["log_attacked"]:
        faults.append(f"{len(found['log_quiet']) - len(log)} more entries within 12 s of the last")
    if found["enforce"] != ["1"]:
        faults.append(f"enforce {found['enforce']} at the end")
    return faults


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
# The cases that boot: those that KERNEL_RIG_CASES names, separated by
# commas, or all. The others' tests are skipped.
CHOSEN = [name for name in os.environ.get("KERNEL_RIG_CASES", "").split(",") if name]
booting = {}


def setUpModule():
    unknown = set(CHOSEN) - CASES.keys()
    if unknown:
        raise RuntimeError(f"KERNEL_RIG_CASES names no such case: {sorted(unknown)}")
    chosen = {name: boot for name, boot in CASES.items() if not CHOSEN or name in CHOSEN}
    pool = concurrent.futures.ThreadPoolExecutor(len(chosen))
    booting.update((name, pool.submit(boot.run)) for name, boot in chosen.items())
    pool.shutdown(wait=False)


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


class Installed(unittest.TestCase):
    """The zip as the manager installs it: the program of the zip, its log folder shared storage's."""

    def test_installed_program_is_the_zips(self):
        with zipfile.ZipFile(ZIP) as archive:
            digest = hashlib.sha256(archive.read("zuzaradozaru")).hexdigest()
        for case in CASES:
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual(found["installed"], ["0"], found.get("installer"))
                self.assertEqual(found["program"], [f"{digest}  {PROGRAM}"])

    def test_folder_and_log_are_shared_storages(self):
        found = results("labels")
        self.assertEqual(found["folder"], [f"1023 1023 2770 {MEDIA_RW_LABEL}"])
        # The guard's umask 007 gives group write, the folder's setgid the group.
        self.assertEqual(found["log_file"], [f"0 1023 660 {MEDIA_RW_LABEL}"])
        # The label is the folder's own, not what the storage around it has.
        self.assertEqual(found["storage"], ["0 0 755 u:object_r:tmpfs:s0"])
        self.assertEqual(found["supervisor"], ["u:r:magisk:s0"])


class Switch(unittest.TestCase):
    """The supervisor against the kernel's own mode."""

    def test_booted_permissive_is_switched(self):
        found = results("booted permissive")
        self.assertEqual(found["enforce_before"], ["0"])
        self.assertEqual(messages(found["log"]), [SWITCHED])
        self.assertEqual(found["enforce"], ["1"])
        self.assertEqual(found["getenforce"], ["Enforcing"])
        # Enforcing it is: an app cannot switch it back.
        self.assertNotEqual(found["app_wrote"], ["0"])
        self.assertEqual(found["enforce_after_app"], ["1"])

    def test_switched_where_the_system_shell_is_only_system_bin_sh(self):
        found = results("booted permissive without /bin/sh")
        self.assertIn("No such file or directory", found["bin_sh"][0])
        self.assertEqual(messages(found["log"]), [SWITCHED])
        self.assertEqual(found["enforce"], ["1"])

    def test_switched_off_in_the_manager_stands_down(self):
        found = results("switched off in the manager")
        self.assertEqual(messages(found["log"]), [ALREADY])
        self.assertEqual(found["set_permissive"], ["0"])
        self.assertEqual(found["enforce_switched_off"], ["0"])
        self.assertEqual(found["undone_in_time"], ["0"])
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
        self.assertEqual(found["enforce"], ["1"])

    def test_without_netlink_switched_back_a_minute_later(self):
        found = results("without netlink")
        self.assertEqual(messages(found["log"]), [ALREADY])
        self.assertEqual(found["set_permissive"], ["0"])
        self.assertEqual((messages(found["log_soon"]), found["enforce_soon"]), ([ALREADY], ["0"]))
        self.assertEqual(found["undone_in_time"], ["0"])
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
        self.assertEqual(found["enforce"], ["1"])

    def test_selinux_off_cannot_be_switched(self):
        found = results("selinux off")
        self.assertEqual(found["getenforce"], ["Disabled"])
        self.assertIn("No such file or directory", found["selinuxfs"][0])
        log = messages(found["log"])
        self.assertTrue(log)
        self.assertEqual(set(log), {NOT_SWITCHED})
        # The rest goes on: the guard runs, the folder is made, only unlabelled.
        self.assertNotEqual(found["guard"], [""])
        self.assertEqual(found["folder"], ["1023 1023 2770"])

    def test_su_of_another_user_is_refused_by_the_file_mode(self):
        found = results("su as another user")
        self.assertIn(f"[-c][setenforce 1][{SHELL_USER}]", found["su"])
        self.assertEqual(messages(found["log"]), [NOT_SWITCHED])
        self.assertEqual(found["enforce"], ["0"])


class Announced(unittest.TestCase):
    """The supervisor listening to the kernel's announcements of the mode."""

    def test_switch_after_the_first_entry_is_undone_at_once(self):
        found = results("switched after the first entry")
        self.assertEqual(messages(found["log"]), [ALREADY])
        self.assertEqual(found["set_permissive"], ["0"])
        self.assertEqual(found["undone_in_time"], ["0"])
        # Undone by the reflex before the pass: its getenforce read
        # Enforcing, and it logged the switch all the same.
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
        self.assertNotIn(SETENFORCE_CALL, found["su"])
        self.assertEqual(found["enforce"], ["1"])

    def test_switch_during_a_pass_is_undone_after_it(self):
        for case in SWITCHING_DURING_THE_PASS:
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual(found["switched"], ["switched"])
                # Enforcing again while the command that it came in still ran.
                self.assertEqual(found["undone_mid_pass"], ["0"])
                self.assertEqual(found["undone_in_time"], ["0"])
                # The pass after it logged it, though it read Enforcing.
                self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
                self.assertNotIn(SETENFORCE_CALL, found["su"])
                self.assertEqual(found["enforce"], ["1"])

    def test_other_announcements_start_no_pass(self):
        found = results("other announcements")
        self.assertEqual((found["set_enforcing"], found["reloaded"]), (["0"], ["0"]))
        self.assertEqual(messages(found["log_quiet"]), [ALREADY])
        self.assertEqual(found["undone_in_time"], ["0"])
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])

    def test_storm_of_switches_each_undone_then_quiet(self):
        found = results("storm")
        self.assertEqual(attack_faults(found, STORM_SWITCHES), [], found["attacker"])


class Action(unittest.TestCase):
    def test_action_reports_guard_mode_and_log(self):
        shown = results("action")["action"]
        self.assertTrue(any(line.startswith("Guard: running, process ") for line in shown), shown)
        self.assertIn("SELinux 现在 / now: Enforcing", shown)
        self.assertTrue(any(line.startswith("Log: 1 passes since ") for line in shown), shown)
        self.assertIn("  已为强制执行 / found enforcing: 1", shown)
        self.assertIn("  已改回强制执行 / switched back: 0", shown)
        self.assertIn("  无法改回 / could not switch: 0", shown)
        self.assertEqual(messages(shown[-1:]), [ALREADY])


class Removed(unittest.TestCase):
    def test_module_removed_stops_every_supervisor_and_the_guard(self):
        found = results("module removed")
        # The supervisor looked, found nothing, removed and stopped.
        self.assertEqual(found["su"], [LIST_CALL, REMOVE_CALL])
        self.assertNotIn("log", found)
        # killall ended the other process of the program's name too.
        self.assertEqual(found["decoy_status"], ["143"])  # SIGTERM
        self.assertEqual(found["supervisors"], [""])
        self.assertEqual(found["guards"], [""])
        self.assertIn("No such file or directory", found["module"][0])


# The module list's head, as the guard writes it.
UNANSWERED = "su 无响应 su does not answer · "
GUARDING = "守护中 guarding"
BETWEEN = "未运行，一分钟内重启 not running, starts again within a minute"
STATES = (GUARDING, "已在管理器中停用，不守护 switched off in the manager, not guarding",
          "重启后移除，不守护 to be removed at the next reboot, not guarding", BETWEEN,
          "未运行 not running")
ENFORCING_MODE = " · 上次检查 last pass: SELinux 强制 enforcing"
PERMISSIVE_MODE = " · 上次检查 last pass: SELinux 非强制 not enforcing"
TIME = r"(?:\d{4}-\d\d-\d\d \d\d:\d\d|\?)"
# Who switched SELinux off last, as the kernel records it.
WHO_LAST = r"(?: · 切换者 .+ switched by .+)?"
STATUS = re.compile(
    f"(?:{re.escape(UNANSWERED)})?(?:{'|'.join(map(re.escape, STATES))})"
    f"(?:{re.escape(ENFORCING_MODE)}|{re.escape(PERMISSIVE_MODE)})?"
    rf" · 改回 switched back \d+ · 无法改回 could not \d+(?: · 最近 last {TIME})?{WHO_LAST}")
# The guard's notifications, as the cmd stand-in records them: user, title, text.
NOTIFICATION = re.compile(r"\[uid (\d+)\]\[notification\]\[post\]\[-S\]\[bigtext\]\[-t\]"
                          r"\[([^]]*)\]\[vuzev\]\[([^]]*)\]")
UNANSWERED_TITLE = "su 无响应 / su does not answer"
SWITCHED_BACK_TITLE = "SELinux 已改回强制执行 / switched back to enforcing"
COULD_NOT_TITLE = "SELinux 无法改回强制执行 / could not be switched back"
UNANSWERED_TEXT = (
    re.escape("@ root 管理器的 su 在 30 秒内没有回应，该命令已终止，守护继续。At @ the root manager's su "
              "did not answer within 30 s: the command was ended, and the guard goes on. ")
    .replace("@", TIME)
    + r"自守护启动以来改回 \d+ 次，无法改回 \d+ 次。Since the guard started: switched back \d+, could not \d+\.")
UNANSWERED_ACTION = (f"root 管理器的 su 无响应（最近 {TIME}）：命令 30 秒后即被终止，守护继续",
                     rf"The root manager's su does not answer \(last at {TIME}\): its commands are "
                     "ended after 30 s, and the guard goes on")


def status(state, mode, switched, failed, unanswered=False):
    """The module list's head once something has been told, as a pattern."""
    head = f"{UNANSWERED if unanswered else ''}{state}{mode}"
    return re.escape(f"{head} · 改回 switched back {switched} · 无法改回 could not {failed}") + \
        f" · 最近 last {TIME}{WHO_LAST}"


def statuses(found):
    """Every head that the module list showed, in order: KernelSU's override
    each time it was set, or what module.prop held when the case looked."""
    calls = found.get("ksud", ())
    held = [*found.get("description_between", ()), *found["description_end"]]
    shown = ([re.search(r"\[override\.description\]\[【([^】]*)】", call) for call in calls] if calls
             else [re.match("description=【([^】]*)】", line) for line in held])
    return [head[1] if head else "" for head in shown]


def kinds(fds):
    """What each descriptor is, without the kernel's numbers of its objects."""
    return [re.sub(r":\[\d+\]$", "", fd) for fd in fds]


def cpu_share(ticks, seconds):
    """The share of that many seconds that a process's CPU time took."""
    return int(ticks) / TICKS_PER_SECOND / seconds


@dataclass
class Told:
    """What a case of su's faults must end with: the log's messages, the
    module list's last head (a pattern), the notification posted first, and
    whether su did not answer."""

    log: list[str]
    status: str
    first_title: str
    unanswered: bool


TOLD = {
    # su answered the first pass: the list says so once that has gone
    # through; the second switch, a count alone, waits its minute.
    "su hangs at the listing": Told([SWITCHED, SWITCHED], status(GUARDING, ENFORCING_MODE, 1, 0),
                                    UNANSWERED_TITLE, True),
    "su hangs at getenforce": Told([ALREADY, SWITCHED, SWITCHED, SWITCHED],
                                   status(GUARDING, ENFORCING_MODE, 3, 0), UNANSWERED_TITLE, True),
    "su hangs at setenforce": Told([ALREADY, SWITCHED, ALREADY],
                                   status(GUARDING, ENFORCING_MODE, 1, 0), UNANSWERED_TITLE, True),
    # The next supervisor's entry: each starts the log afresh.
    "su hangs at the append": Told([ALREADY], status(GUARDING, ENFORCING_MODE, 0, 0),
                                   UNANSWERED_TITLE, True),
    "su fails at the listing and getenforce": Told(
        [SWITCHED, SWITCHED], status(GUARDING, ENFORCING_MODE, 1, 0), SWITCHED_BACK_TITLE, False),
    "su fails at setenforce": Told([NOT_SWITCHED, SWITCHED], status(GUARDING, ENFORCING_MODE, 1, 1),
                                   COULD_NOT_TITLE, False),
    "su fails at the append": Told([ALREADY], status(GUARDING, ENFORCING_MODE, 1, 0),
                                   SWITCHED_BACK_TITLE, False),
}
HANGS = [case for case, told in TOLD.items() if told.unanswered]
# How soon SELinux is enforcing again: the case, the two moments (the Nth of
# each), at least and at most that many seconds apart.
BACK_IN_TIME = [
    ("su hangs at the listing", "hung_at", "enforcing_at", 0, 0, DEADLINE + A_PASS),
    # The reflex, whatever su does.
    *(("su hangs at getenforce", "switched_at", "enforcing_at", n, 0, DEADLINE + A_PASS)
      for n in (0, 1)),
    ("su hangs at setenforce", "switched_at", "logged_at", 0, DEADLINE - 1, DEADLINE + A_PASS),
    ("su hangs at setenforce", "switched_at", "enforcing_at", 0, DEADLINE - 1, DEADLINE + A_PASS),
    ("su fails at setenforce", "logged_at", "enforcing_at", 0, 0, MINUTE + A_PASS),
]


class SuFaults(unittest.TestCase):
    """A root manager's su that fails, or does not answer, once: the
    supervisor ends the command at its deadline and guards on, the module
    installed, the log true, and the owner told."""

    def test_module_stays_installed_and_guarded(self):
        for case in TOLD:
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual(found["program_left"], [PROGRAM])
                self.assertNotIn(REMOVE_CALL, found["su"])
                self.assertNotEqual(found["supervisors"], [""])
                self.assertEqual(found["enforce_end"], ["1"])
        # A failed append ends the supervisor; the guard starts the next.
        for case in ("su hangs at the append", "su fails at the append"):
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual((found["supervisor_ended"], found["logged"]), (["0"], ["0"]))

    def test_selinux_is_enforcing_again_in_time(self):
        for case in TOLD:
            with self.subTest(case=case):
                self.assertNotIn("1", results(case).get("enforcing", ()))
        for case, first, then, n, least, most in BACK_IN_TIME:
            with self.subTest(case=case, then=then, n=n):
                found = results(case)
                took = float(found[then][n]) - float(found[first][n])
                self.assertTrue(least <= took <= most, (took, least, most))
        self.assertEqual(results("su hangs at setenforce")["enforce_after_deadline"], ["1"])
        # Enforcing again by the reflex while su does not answer; where it
        # cannot serve (selinuxfs read-only as the supervisor started), only
        # after the pass's setenforce.
        self.assertEqual(results("su hangs at getenforce")["enforce_hung"], ["1", "1"])
        found = results("su hangs at setenforce")
        self.assertEqual((found["read_only"], found["writable"]), (["1"], ["1"]))
        self.assertEqual(found["enforce_hung"], ["0"])
        self.assertEqual(results("su fails at setenforce")["enforce_after_failure"], ["0"])
        # Switched before the append failed.
        self.assertEqual(results("su fails at the append")["enforce_after_failure"], ["1"])

    def test_log_tells_what_happened(self):
        for case, told in TOLD.items():
            with self.subTest(case=case):
                self.assertEqual(messages(results(case)["log_end"]), told.log)

    def test_module_list_tells_when_su_does_not_answer(self):
        for case, told in TOLD.items():
            with self.subTest(case=case):
                found = results(case)
                shown = statuses(found)
                self.assertTrue(shown, found)
                for head in shown:
                    self.assertRegex(head, f"^{STATUS.pattern}$")
                self.assertEqual(any(head.startswith(UNANSWERED) for head in shown), told.unanswered,
                                 shown)
                self.assertRegex(shown[-1], f"^{told.status}$")
                # The Action button's record: when su did not answer, and
                # the supervisor's deadline; gone once a pass went through.
                self.assertIn("No such file or directory", found["unanswered_end"][0])
                if told.unanswered:
                    self.assertEqual(found["told_answered"], ["0"])
                    for when in found.get("unanswered", ()):
                        self.assertRegex(when, f"^{TIME}\t30$")
                else:
                    for looked in found.get("unanswered", ()):
                        self.assertIn("No such file or directory", looked)
        between = results("su hangs at the append")["description_between"][0]
        self.assertRegex(between, "^description=【"
                         f"{status(BETWEEN, ENFORCING_MODE, 0, 0, unanswered=True)}】")

    def test_module_list_tells_at_once_when_su_answers_again(self):
        # The listing, before any pass, did not answer; the first pass went
        # through.
        shown = statuses(results("su hangs at the listing"))
        self.assertTrue(any(re.fullmatch(status(GUARDING, ENFORCING_MODE, 1, 0), head)
                            for head in shown), shown)

    def test_notification_tells_when_su_does_not_answer(self):
        for case, told in TOLD.items():
            with self.subTest(case=case):
                calls = results(case).get("cmd", [])
                posted = [NOTIFICATION.fullmatch(call) for call in calls]
                self.assertTrue(posted and all(posted), calls)
                self.assertEqual({user for user, _, _ in (p.groups() for p in posted)}, {"2000"})
                titles = [p[2] for p in posted]
                self.assertEqual(titles[0], told.first_title, titles)
                self.assertEqual(UNANSWERED_TITLE in titles, told.unanswered, titles)
                for p in posted:
                    if p[2] == UNANSWERED_TITLE:
                        self.assertRegex(p[3], f"^{UNANSWERED_TEXT}$")

    def test_action_tells_when_su_does_not_answer(self):
        shown = results("su hangs at getenforce")["action"]
        for line in UNANSWERED_ACTION:
            self.assertTrue(any(re.fullmatch(line, s) for s in shown), shown)

    def test_command_that_does_not_answer_is_ended_whole(self):
        # Nothing is left of the session it ran in; what another session
        # holds of its output (the daemon's shell) is left to it.
        for case in HANGS:
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual(set(found["hung"]), {"0"})
                # Magisk's su leaves the command's root shell to its daemon:
                # the client, which waited for it, is ended.
                for left in found["su_left"]:
                    self.assertEqual(set(left.split()), {"magiskd"} if THROUGH_MAGISK_SU else set())
                daemons = [1] if case == "su hangs at getenforce" else []
                for n, holders in enumerate(found["holders"]):
                    self.assertRegex(holders, r"^\d+$" if n in daemons else "^$")
        # Neither its pipe nor anything of the wait on it stays open: the
        # guard's streams and the program, and the kernel's sockets and
        # mode (but where the reflex could not open it).
        for case in TOLD:
            with self.subTest(case=case):
                fds = dict(zip((line.split()[0] for line in results(case)["fd"]),
                               kinds(line.split()[1] for line in results(case)["fd"])))
                sockets = {fd for fd, kind in fds.items() if kind == "socket"}
                self.assertTrue(sockets, fds)
                reflex = [fd for fd, kind in fds.items() if kind == ENFORCE]
                self.assertEqual(len(reflex), 0 if case == "su hangs at setenforce" else 1, fds)
                self.assertEqual({fd: fds[fd] for fd in fds.keys() - sockets - set(reflex)},
                                 {"0": "/dev/null", "1": "pipe", "2": "/dev/null", "8": PROGRAM})

    def test_supervisor_idle_while_a_command_does_not_answer(self):
        for case in HANGS:
            with self.subTest(case=case):
                found = results(case)
                for hung_at, measured in zip(found["hung_at"], found["hang_cpu"]):
                    until, ticks = measured.split()
                    self.assertLess(cpu_share(ticks, float(until) - float(hung_at)), 0.1, measured)


class Waiting(unittest.TestCase):
    """The supervisor between two passes."""

    def test_waits_without_using_the_cpu(self):
        # A poll that returns at once would spin: all of the wait's CPU time.
        found = results("waiting")
        # Both of the kernel's sockets waited on.
        self.assertEqual(kinds(found["fd"]).count("socket"), 2, found["fd"])
        (start, start_ticks), (end, end_ticks) = (m.split() for m in found["wait_cpu"])
        self.assertLess(cpu_share(int(end_ticks) - int(start_ticks), float(end) - float(start)), 0.1,
                        found["wait_cpu"])

    def test_switch_lost_to_a_full_socket_is_undone_at_once(self):
        found = results("flooded")
        # The announcements alone: no audit records to be had.
        self.assertEqual(kinds(found["fd"]).count("socket"), 1, found["fd"])
        self.assertEqual(found["stopped"], ["T"])
        # Each flood made the full socket drop what came after.
        queued, dropped = zip(*(map(int, socket.split()) for socket in found["socket"]))
        self.assertTrue(all(queued) and 0 < dropped[0] < dropped[1], found["socket"])
        self.assertEqual(found["undone"], ["0", "0"])
        self.assertEqual(found["drained"], ["0"])
        log = messages(found["log_flooded"])
        # Then one pass for each switch that the full queue still held.
        self.assertEqual(log[:3], [ALREADY, SWITCHED, SWITCHED])
        self.assertEqual(set(log[3:]) - {ALREADY}, set())

if __name__ == "__main__":
    unittest.main()

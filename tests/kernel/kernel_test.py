"""The module zip on Debian's arm64 kernel with SELinux (vm.py): the switch,
the labels and the refusals are the kernel's own. Each case boots a VM of
its own, in real time; all of them start at once."""

import concurrent.futures
import hashlib
import re
import unittest
import zipfile

from vm import SU, ZIP, Boot  # first: it puts the simulated device's modules on the path
from device import LOG_FOLDER, LOG_PATH, MODULE_DIR, managed
from expected import ALREADY, LIST_CALL, NOT_SWITCHED, REMOVE_CALL, SWITCHED

ENFORCE = "/sys/fs/selinux/enforce"
PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
UNPACKED = "/data/adb/modules_update/vuzev"
MEDIA_RW_LABEL = "u:object_r:media_rw_data_file:s0"
# ctime's form, as the supervisor logs it, then the message.
ENTRY = re.compile(r"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4} (.*)")
SHELL_USER = 2000


def booted(kind, entries=1, api=34):
    """Shell lines: the manager installs the zip and boots the phone; then,
    unless entries is None, the log is awaited to hold that many entries."""
    lines = f"""
mkdir -p {UNPACKED} && unzip -q /sim/vuzev.zip -x 'META-INF/*' -d {UNPACKED}
{' '.join(managed(kind, 'install', 'arm64', str(api)))} >/sim/installed 2>&1
result installed $?
lines installer cat /sim/installed
result program "$(sha256sum {PROGRAM})"
{' '.join(managed(kind, 'boot'))}
"""
    if entries is not None:
        lines += f"await_lines {LOG_PATH} {entries} 30\n"
    return lines + f"[ ! -f {LOG_PATH} ] || lines log cat {LOG_PATH}\n"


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

# A root process switches SELinux to permissive while the first pass runs,
# once: at the append of the entry of what getenforce found, or as soon as
# getenforce has answered, while the supervisor still reads it.
SU_SWITCHING_AT_THE_APPEND = f"""#!/system/bin/sh
case $2 in
echo*) [ -e /sim/switched ] || {{ echo 0 >{ENFORCE} && echo switched >/sim/switched; }} ;;
esac
exec {SU} "$@"
"""
SU_SWITCHING_AFTER_GETENFORCE = f"""#!/system/bin/sh
case $2 in
getenforce) [ -e /sim/switched ] || {{
	{SU} "$@"
	status=$?
	echo 0 >{ENFORCE} && echo switched >/sim/switched
	exit $status
}} ;;
esac
exec {SU} "$@"
"""
SWITCHING_DURING_THE_PASS = {"switched at the append": SU_SWITCHING_AT_THE_APPEND,
                             "switched after getenforce answered": SU_SWITCHING_AFTER_GETENFORCE}
# Each switch of a storm comes while the pass before it appends its entry.
STORM_SWITCHES = 20
# Seconds: a switch that the supervisor hears of is undone by the commands of
# a pass, 2 to 4 s on the rig while every case runs; one it does not hear of,
# by the pass a minute later.
UNDONE_WITHIN = 10
# The attacker's last line.
SUMMARY = re.compile(r"switches (\d+) undone (\d+) median ([\d.]+) s slowest ([\d.]+) s")


def attacked(mode, switches, netlink=True):
    """A VM booted enforcing where, after the first entry, the attacker makes
    that many switches (mode paced or storm); the log after them, and again
    12 s later."""
    # A switch lasts a pass where the supervisor listens, a minute where not.
    lasting = 5 if netlink else 65
    return Boot(enforcing=True, netlink=netlink, timeout=60 + switches * lasting, case=f"""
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
    as text; nothing where each was undone by a pass of its own and the
    passes then went back to once a minute."""
    faults = []
    summary = SUMMARY.fullmatch(found["attacker"][-1])
    if summary is None or summary.group(1, 2) != (str(switches), str(switches)):
        faults.append(f"not every switch was undone: {found['attacker'][-1]}")
    try:
        log = messages(found["log_attacked"])
    except AssertionError as e:
        return [*faults, str(e)]
    if log != [ALREADY] + [SWITCHED] * switches:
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
    # The one long case: refused the socket, the supervisor's next pass comes
    # a minute later.
    "without netlink": Boot(enforcing=True, netlink=False, timeout=150, case=f"""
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
    "switched off in the manager": Boot(enforcing=True, timeout=150, case=f"""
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
sleep 3
# Should it still run, it is ended here, otherwise than by killall.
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
""")) for name, front in SWITCHING_DURING_THE_PASS.items())
booting = {}


def setUpModule():
    pool = concurrent.futures.ThreadPoolExecutor(len(CASES))
    booting.update((name, pool.submit(boot.run)) for name, boot in CASES.items())
    pool.shutdown(wait=False)


def results(case):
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
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
        self.assertEqual(found["enforce"], ["1"])

    def test_switch_during_a_pass_is_undone_after_it(self):
        for case in SWITCHING_DURING_THE_PASS:
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual(found["switched"], ["switched"])
                self.assertEqual(found["undone_in_time"], ["0"])
                self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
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


if __name__ == "__main__":
    unittest.main()

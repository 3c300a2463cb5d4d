"""The module's boot script on a simulated phone: the guard it keeps running, the
log folder it keeps, and the local time it hands the supervisor."""

import calendar
import datetime
import os
import re
import stat
import time
import unittest
import zoneinfo

import tzdata
from device import (ALL_IDS, CLOCK_START, HERE, HOLD, LOG_FOLDER, LOG_PATH, MANAGER_BUSYBOX,
                    MODULE_DIR, SHARED_STORAGE, UNLOCK, Device, managed, module_scripts,
                    needs_all_ids, read_inside)
from expected import ALREADY, CANNOT_TELL, LIST_CALL, NOT_SWITCHED, SWITCHED, log
from switching import (SECONDS, SWITCHES_PATH, SWITCHING, WHO_UNKNOWN_PATH, module_origin, origin,
                       switching, visible)

PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
SERVICE = f"{MODULE_DIR}/service.sh"
LABEL = "u:object_r:media_rw_data_file:s0"
# Where a link by the log folder's name points.
ELSEWHERE_FOLDER = "/data/elsewhere"
# getenforce runs this to hold its pass until the guard has made the log folder.
# Without a sleep, which the guard's cases count.
FOLDER_MADE = f"until [ -d {LOG_FOLDER} ] && [ ! -L {LOG_FOLDER} ]; do :; done"
MEDIA_RW = 1023


# su runs this after an append: the guard is killed, its supervisor left
# running, and a new guard started by hand.
GUARD_KILLED = (f"kill -9 $(/system/bin/toybox pgrep -f '{SERVICE} guard'); "
                f"/system/bin/sh {SERVICE}")
# A flock that fails for a reason of its own, as toybox's does on a bad descriptor.
FAILING_FLOCK = {"/system/bin/flock": (b"#!/system/bin/sh\necho 'flock: flock: Bad file descriptor' >&2\n"
                                       b"exit 1\n", 0o755)}
# What the phone has for flock: missing commands, more files.
FLOCKS = {"toybox's": ((), {}), "none": (("flock",), {}), "failing": (("flock",), FAILING_FLOCK)}
# toybox's flock, each answer recorded in /sim/flock-answers, so that a case
# can wait until a guard has asked.
RECORDING_FLOCK = {"/system/bin/flock": (b'#!/system/bin/sh\n/system/bin/toybox flock "$@"\nanswer=$?\n'
                                         b"echo $answer >>/sim/flock-answers\nexit $answer\n", 0o755)}


def boot(manager="magisk", by_hand=False, files=None, command=None, instant_sleeps=True, **device):
    """A phone with the module installed, booted by its root manager (or with
    service.sh run by hand, in the phone's shell, console and all); the device
    runs until nothing runs on it any more, every sleep of it instant unless
    the case says otherwise. A guard that never ends fails the case in minutes."""
    command = command or (["/system/bin/sh", SERVICE] if by_hand else managed(manager, "boot"))
    return Device(manager=manager, command=command, instant_sleeps=instant_sleeps, wait_for_all=True,
                  files=module_scripts("service.sh") | (files or {}), **device).run(timeout=180)


def starts(outcome):
    """How often the supervisor started: it lists the module directory each time."""
    return outcome.su.count(LIST_CALL)


class Guard(unittest.TestCase):
    def assert_ended_with_the_module(self, outcome, sleeps):
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
        self.assertEqual([seconds for _, seconds in outcome.other_sleeps], [60.0] * sleeps)
        self.assertEqual(outcome.stdout, b"")

    def assert_shared_storages_own(self, outcome):
        if not ALL_IDS:
            return
        folder, entries = outcome.data[LOG_FOLDER], outcome.data[LOG_PATH]
        self.assertEqual((folder.st_uid, folder.st_gid, oct(folder.st_mode)),
                         (MEDIA_RW, MEDIA_RW, oct(stat.S_IFDIR | 0o2770)))
        self.assertEqual((entries.st_uid, entries.st_gid, oct(entries.st_mode)),
                         (0, MEDIA_RW, oct(stat.S_IFREG | 0o660)))

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_locked_phone_is_guarded_and_logged_once_unlocked(self):
        # Boot has not completed, shared storage is locked and the log folder
        # is missing. Two minutes later, in the third pass, the owner unlocks
        # the phone; the fourth pass waits until the guard has made the folder.
        outcome = boot(locked=True, log_folder=False, properties={}, mode="Permissive",
                       mode_texts=[b"Permissive\n"] * 3,
                       after_getenforce={3: UNLOCK, 4: FOLDER_MADE},
                       after_append={1: f"rm {PROGRAM}"}, su_fails_from_append=2)
        # One supervisor guarded throughout, switching back each minute while
        # nothing could be logged; the guard made the folder once it could,
        # and the pass soon after, not a minute later, logged every entry
        # with its own time.
        self.assertEqual(outcome.setenforce, ["[1]"] * 3)
        self.assertEqual(starts(outcome), 1)
        self.assertEqual(outcome.log, log([(1, SWITCHED), (2, SWITCHED), (3, SWITCHED)])
                         + log([(1, ALREADY)], start=CLOCK_START + 125))
        self.assert_shared_storages_own(outcome)
        self.assert_ended_with_the_module(outcome, sleeps=0)

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_what_stands_in_the_log_folders_way_is_taken_away(self):
        # A file or a link by the folder's name, there at boot, or put there
        # after the first append: the guard makes the folder in its place,
        # following no link, and one supervisor guards throughout.
        link = f"/sim/bin/busybox ln -s"
        in_the_way = [  # what, the shell line that puts it there
            ("a file", f"echo x >{LOG_FOLDER}"),
            ("a dangling link", f"{link} /data/nowhere {LOG_FOLDER}"),
            ("a link to a folder", f"{link} {ELSEWHERE_FOLDER} {LOG_FOLDER}"),
        ]
        for what, put in in_the_way:
            made = f"mkdir -p {ELSEWHERE_FOLDER} && chmod 700 {ELSEWHERE_FOLDER} && rm -rf {LOG_FOLDER} && {put}"
            with self.subTest(what, when="at boot"):
                outcome = boot(command=["/system/bin/sh", "-c", f"{made}; {' '.join(managed('magisk', 'boot'))}"],
                               after_append={2: f"rm {PROGRAM}"}, su_fails_from_append=3)
                self.assertEqual(starts(outcome), 1)
                self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
                self.assert_shared_storages_own(outcome)
                self.assert_elsewhere_untouched(outcome)
            with self.subTest(what, when="after the first append"):
                outcome = boot(after_append={1: made, 2: f"rm {PROGRAM}"},
                               after_getenforce={3: FOLDER_MADE}, su_fails_from_append=3)
                self.assertEqual(starts(outcome), 1)
                # The first entry went with the folder; the third pass came
                # soon after the second, whose entry it wrote.
                self.assertEqual(outcome.log, log([(2, ALREADY)])
                                 + log([(1, ALREADY)], start=CLOCK_START + 65))
                self.assert_shared_storages_own(outcome)
                self.assert_elsewhere_untouched(outcome)

    @needs_all_ids
    def test_the_installers_log_folder_follows_no_link(self):
        link = f"/sim/bin/busybox ln -s {ELSEWHERE_FOLDER} {LOG_FOLDER}"
        outcome = Device(files=module_scripts("service.sh"), log_folder=False, command=[
            "/system/bin/sh", "-c", f"mkdir -p {ELSEWHERE_FOLDER} && chmod 700 {ELSEWHERE_FOLDER} && "
            f"{link} && sh {SERVICE} log-folder"]).run()
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
        folder = outcome.data[LOG_FOLDER]
        self.assertEqual((folder.st_uid, oct(folder.st_mode)), (MEDIA_RW, oct(stat.S_IFDIR | 0o2770)))
        self.assert_elsewhere_untouched(outcome)

    def assert_elsewhere_untouched(self, outcome):
        self.assertEqual(sorted(path for path in outcome.data if path.startswith(ELSEWHERE_FOLDER)),
                         [ELSEWHERE_FOLDER])
        elsewhere = outcome.data[ELSEWHERE_FOLDER]
        self.assertEqual((elsewhere.st_uid, elsewhere.st_gid, oct(elsewhere.st_mode)),
                         (0, 0, oct(stat.S_IFDIR | 0o700)))

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_log_folder_deleted_while_the_guard_runs(self):
        for selinux in (False, True):
            with self.subTest(selinux=selinux):
                files = {"/sys/fs/selinux/enforce": (b"1", 0o644)} if selinux else {}
                outcome = boot(files=files, after_append={2: f"rm -r {LOG_FOLDER}",
                                                          4: f"rm {PROGRAM}"},
                               su_fails_from_append=5)
                self.assertEqual(starts(outcome), 2)
                self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
                self.assert_shared_storages_own(outcome)
                if ALL_IDS:  # labelled once it has been given to media_rw
                    self.assertEqual(outcome.chcon,
                                     [f"[{LABEL}][{LOG_FOLDER}.new]"] if selinux else [])
                self.assert_ended_with_the_module(outcome, sleeps=1)

    def test_passes_go_on_once_the_guards_reader_has_gone(self):
        # The reader of the supervisors' consoles is killed after the first
        # append; the supervisor ends at its third, and the guard starts the next.
        kill_reader = ("for p in /proc/[0-9]*; do read -r c <$p/cmdline; case $c in *service.sh*guard) "
                       "case $(/system/bin/toybox readlink $p/fd/0) in pipe:*) kill -9 ${p#/proc/};; "
                       "esac;; esac; done")
        outcome = boot(after_append={1: kill_reader}, su_fails_from_append=3,
                       after_getenforce={4: f"rm {PROGRAM}"})
        self.assertEqual(starts(outcome), 2)
        self.assertEqual(len([call for call in outcome.su if call.startswith("[-c][echo ")]), 4)
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)

    def test_guarded_by_hand_without_setsid(self):
        outcome = boot(by_hand=True, missing=("setsid",), after_append={2: f"rm {PROGRAM}"},
                       su_fails_from_append=3)
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_module_removed_while_the_guard_runs(self):
        outcome = boot(after_append={2: f"rm -r {MODULE_DIR}"}, su_fails_from_append=4)
        # The supervisor goes on until it ends; then nothing starts again.
        self.assertEqual(starts(outcome), 1)
        self.assertIsNone(outcome.module_dir)
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_second_run_starts_nothing(self):
        # Run by hand, then again while its guard runs. Without a flock that
        # answers, the second guard waits for the first one's supervisor.
        for flock, (missing, files) in FLOCKS.items():
            with self.subTest(flock=flock):
                outcome = boot(by_hand=True, missing=missing, files=files,
                               after_append={2: f"sh {SERVICE}", 4: f"rm {PROGRAM}"},
                               su_fails_from_append=5)
                self.assertEqual(starts(outcome), 1)
                self.assertEqual(outcome.log, log((n, ALREADY) for n in range(1, 5)))
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                self.assertEqual(outcome.stdout, b"")
                if flock == "toybox's":
                    self.assertEqual(outcome.other_sleeps, [])

    def test_guarded_whatever_flock_answers(self):
        for flock, (missing, files) in FLOCKS.items():
            for manager, by_hand in (("magisk", False), ("kernelsu", False), ("magisk", True)):
                with self.subTest(flock=flock, manager=manager, by_hand=by_hand):
                    outcome = boot(manager, by_hand, missing=missing, files=files, mode="Permissive",
                                   after_append={1: f"rm {PROGRAM}"}, su_fails_from_append=2)
                    self.assertEqual(outcome.log, log([(1, SWITCHED)]))
                    self.assert_ended_with_the_module(outcome, sleeps=0)

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_new_guard_takes_over_from_an_orphaned_supervisor(self):
        # The guard is killed after the second pass; a new one waits while
        # the orphan runs, and starts a supervisor once the orphan has ended
        # (its log folder deleted).
        for flock, (missing, files) in FLOCKS.items():
            with self.subTest(flock=flock):
                outcome = boot(missing=missing, files=files,
                               after_append={2: GUARD_KILLED, 3: f"rm -r {LOG_FOLDER}",
                                             5: f"rm {PROGRAM}"},
                               su_fails_from_append=6)
                self.assertEqual(starts(outcome), 2)
                # Started from su, the new supervisor runs on the real clock.
                self.assertEqual([line[24:] for line in outcome.log.decode().splitlines()],
                                 [f" {ALREADY}"] * 2)
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                sleeps = [seconds for _, seconds in outcome.other_sleeps]
                self.assertTrue(sleeps and set(sleeps) == {60.0}, sleeps)

    def test_nothing_a_killed_guard_leaves_holds_the_lock(self):
        # Magisk boots the phone; the supervisor ends at its first append,
        # and the guard, once the list shows that, sleeps its minute, for
        # real. The guard is killed there and the owner runs service.sh:
        # what the old guard started and outlives it (its sleep, a
        # notification whose cmd hangs) must not hold the guards' lock, or
        # nothing guards SELinux until they end. The case waits for the new
        # guard's answer from flock, then ends what the old one left.
        manager_boots = " ".join(managed("magisk", "boot"))
        script = f"""{manager_boots}
sleeper=
until [ -n "$sleeper" ] && grep -q -F '{BETWEEN}' {PROPERTIES_PATH} &&
	{{ [ ! -e /sim/cmd-hangs ] || [ -s /sim/calls/cmd ]; }}; do
	for p in /proc/[0-9]*; do
		c=
		{{ read -r c <$p/cmdline; }} 2>/dev/null
		[ "$c" != sleep60 ] || sleeper=${{p#/proc/}}
	done
done
kill -9 $(/system/bin/toybox pgrep -f '{SERVICE} guard')
rm -f /sim/flock-answers
/system/bin/sh {SERVICE}
until [ -s /sim/flock-answers ]; do :; done
kill $sleeper
[ ! -e /sim/cmd-hangs ] || : >/sim/never
"""
        cases = [  # what outlives the guard: more files, the phone
            ("its sleep", {}, {}),
            ("a notification that hangs", {"/sim/cmd-hangs": (b"", 0o644)},
             {"mode": "Permissive", "properties": {"ro.build.version.sdk": "33"}}),
        ]
        for left, files, device in cases:
            with self.subTest(left=left):
                if files and not ALL_IDS:
                    self.skipTest("posted as the Shell user: run as root")
                outcome = boot(command=["/system/bin/sh", "/sim/case"], instant_sleeps=False,
                               missing=("flock",), su_fails_from_append=1,
                               after_getenforce={2: f"rm {PROGRAM}"},
                               files={"/sim/case": (script, 0o644), PROPERTIES_PATH: (PROPERTIES, 0o644),
                                      **RECORDING_FLOCK, **files}, **device)
                # The new guard started a supervisor, which ended with the module.
                self.assertEqual(starts(outcome), 2)
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)

    def test_by_hand_the_guard_leaves_the_callers_terminal(self):
        # Run from a terminal that hangs up once the script has returned: the
        # script returns at once, not once its guard ends, and the guard and
        # its supervisor outlive the hangup.
        runner = (f"trap : HUP; sh {SERVICE} 2>&1 | cat; touch /data/local/returned; "
                  'echo "returned after $(cat /sim/appends) appends"; kill -HUP 0')
        waiting = ("tries=0; until [ -f /data/local/returned ] || [ $tries -ge 300 ]; "
                   "do sleep 1; tries=$((tries + 1)); done")
        outcome = boot(command=["/system/bin/toybox", "setsid", "/system/bin/sh", "-c", runner],
                       files={"/data/local/.keep": (b"", 0o644)},
                       after_append={1: waiting, 4: f"rm {PROGRAM}"}, su_fails_from_append=5)
        # su holds the first append until the script has returned. On the
        # arm64 device the host's shells say that they cannot preload the
        # arm64 clock; that is no output of the script's.
        said = re.sub(rb"(?m)^ERROR: ld\.so: object '/sim/lib/instant_clock\.so' .*\n", b"",
                      outcome.stdout)
        self.assertRegex(said, b"^returned after [01] appends\n$")
        self.assertEqual(outcome.log, log((n, ALREADY) for n in range(1, 5)))

    def test_guard_run_by_hand_keeps_the_supervisors_console_off_its_own(self):
        outcome = boot(command=["/system/bin/sh", SERVICE, "guard"],
                       after_append={2: f"rm {PROGRAM}"}, su_fails_from_append=3)
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_each_manager_boots_the_guard(self):
        for manager in MANAGER_BUSYBOX:
            with self.subTest(manager=manager):
                outcome = boot(manager, mode="Permissive", after_append={1: f"rm {PROGRAM}"},
                               su_fails_from_append=2)
                self.assertEqual(outcome.log, log([(1, SWITCHED)]))
                self.assert_ended_with_the_module(outcome, sleeps=0)


# module.prop as the zip has it, and a last line of the owner's with a
# trailing space and no line feed.
with open(os.path.join(HERE, "..", "..", "module", "module.prop.in"), "rb") as f:
    PROPERTIES = f.read() + b"updateJson=https://example.org/vuzev.json "
USUAL = re.search(rb"^description=(.*)$", PROPERTIES, re.M)[1].decode()
PROPERTIES_PATH = f"{MODULE_DIR}/module.prop"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d"
GUARDING = "守护中 guarding"
BETWEEN = "未运行，一分钟内重启 not running, starts again within a minute"
ENFORCING = " · 上次检查 last pass: SELinux 强制 enforcing"
PERMISSIVE = " · 上次检查 last pass: SELinux 非强制 not enforcing"
UNANSWERED = "su 无响应 su does not answer · "
HELD = " · 日志待解锁后写入 the log waits for the unlock"


def status(state, mode="", switched=0, failed=0):
    """The status before the module's description, as a pattern."""
    shown = re.escape(f"{state}{mode} · 改回 switched back {switched} · 无法改回 could not {failed}")
    return shown + (f" · 最近 last {TIME}" if switched or failed else "")


def switcher(who):
    """What the status adds of who switched last, as a pattern."""
    return re.escape(f" · 切换者 {who[0]} switched by {who[1]}")


# Steps of the stand-in supervisor: it waits until the guard has posted a
# notification, or has shown the list between two supervisors; a minute
# since boot passes.
NOTIFIED = "run until [ -s /sim/calls/cmd ]; do :; done"
BETWEEN_SHOWN = f"run until grep -q -F '{BETWEEN}' {PROPERTIES_PATH}; do :; done"
A_MINUTE_LATER = "run echo '1060.00 2000.00' >/sim/uptime"
NOTIFIED_TWICE = "run until [ \"$(grep -c '' /sim/calls/cmd)\" -ge 2 ]; do :; done"
TWO_MINUTES_LATER = "run echo '1120.00 2000.00' >/sim/uptime"
A, B, C, D = (module_origin(number) for number in (1, 2, 3, 4))
# Who switched, found by start time alone: a guess, told as one.
GUESS = ("可能是应用 com.example.x，通过 Magisk 的 su", "probably the app com.example.x through Magisk's su",
         "via setenforce, pid 1234, u:r:magisk:s0, command line: setenforce 0")
BRACKETED = ("模块 【自用】】模块9（m9）", "the module 【自用】】模块9 (m9)",
             "via setenforce, pid 1009, u:r:magisk:s0, command line: sh /data/adb/modules/m9/service.sh")
CANNOT_TELL_LINE = CANNOT_TELL.rstrip("\n")


def watched(manager="magisk", until=None, then=None, by_hand=False, **device):
    """A phone booted by its manager (or service.sh run by hand in the
    phone's shell); until(root) is asked until it answers
    (at most 60 s), then then(root) runs, and the phone is stopped. The
    description as the list would show it (module.prop's, or the manager's
    override) and then's answer."""
    found = {}

    def during(root):
        deadline = time.monotonic() + 60
        while not until(root) and time.monotonic() < deadline:
            time.sleep(0.05)
        found["then"] = then(root) if then else None

    command = ["/system/bin/sh", SERVICE] if by_hand else managed(manager, "boot")
    Device(manager=manager, command=command, wait_for_all=True,
           after_append=device.pop("after_append", {}),
           files=module_scripts("service.sh") | {PROPERTIES_PATH: (PROPERTIES, 0o644)}
           | device.pop("files", {}), **device).run(during=during)
    return found["then"]


def listed(root, record=None):
    """The description that the module list shows: the last override made
    through record (ksud, apd), or module.prop's."""
    if record:
        calls = (read_inside(root, f"/sim/calls/{record}") or b"").decode().splitlines()
        return re.sub(r"^\[module vuzev\]\[module\]\[config\]\[set\]\[override\.description\]\[(.*)\]$",
                      r"\1", calls[-1]) if calls else None
    prop = read_inside(root, PROPERTIES_PATH) or b""
    found = re.search(rb"^description=(.*)$", prop, re.M)
    return found[1].decode() if found else None


def shows(pattern, record=None):
    return lambda root: re.fullmatch("【" + pattern + "】" + re.escape(USUAL),
                                     listed(root, record) or "") is not None


class ModuleList(unittest.TestCase):
    """The module list tells the guard's state, as the manager shows it."""

    def test_states(self):
        flags = {f"{MODULE_DIR}/disable": (b"", 0o644)}
        cases = [  # what the phone does, what the list says
            ({"after_append": {2: HOLD}}, status(GUARDING, ENFORCING)),
            ({"mode": "Permissive", "after_append": {2: HOLD}}, status(GUARDING, ENFORCING, switched=1)),
            # The second failure, a count alone, shows a minute after the first.
            ({"mode": "Permissive", "setenforce_refusals": 5, "after_append": {2: HOLD}},
             status(GUARDING, PERMISSIVE, failed=1)),
            # A new mode shows at once, within the same second since boot.
            ({"mode_texts": [b"Enforcing\n", b"Permissive\n"], "setenforce_refusals": 5,
              "after_append": {2: HOLD}, "uptime": "1000.00 2000.00"}, status(GUARDING, PERMISSIVE, failed=1)),
            # Locked: the supervisor guards, and holds its entries.
            ({"locked": True, "after_getenforce": {2: HOLD}}, status(GUARDING + HELD, ENFORCING)),
            ({"files": flags}, status("已在管理器中停用，不守护 switched off in the manager, not guarding")),
            ({"files": {f"{MODULE_DIR}/remove": (b"", 0o644)} | flags},
             status("重启后移除，不守护 to be removed at the next reboot, not guarding")),
            # The append fails: the guard waits its minute before the next supervisor.
            ({"su_fails_from_append": 1}, status(BETWEEN, ENFORCING)),
            ({"mode": "Permissive", "after_append": {1: f"rm {PROGRAM}"}, "su_fails_from_append": 2},
             status("未运行 not running", ENFORCING, switched=1)),
            # su does not answer in a pass: told at once, and gone again at
            # once with the next pass through; the switch that the pass then
            # makes, a count alone, waits its minute.
            *(({"su_faults": {"getenforce-2": kind}, "after_append": {3: HOLD}},
               re.escape(UNANSWERED) + status(GUARDING, ENFORCING) + f" · 最近 last {TIME}")
              for kind in ("hang", "daemon")),
            ({"su_faults": {"echo-2": "hang"}},
             re.escape(UNANSWERED) + status(BETWEEN, ENFORCING) + f" · 最近 last {TIME}"),
            # The next supervisor's first pass through clears it at once.
            ({"su_faults": {"echo-2": "hang"}, "after_append": {3: HOLD}, "instant_sleeps": True},
             status(GUARDING, ENFORCING) + f" · 最近 last {TIME}"),
            ({"su_faults": {"getenforce-2": "hang"}, "after_append": {4: HOLD}},
             status(GUARDING, ENFORCING, switched=1)),
        ]
        for device, pattern in cases:
            with self.subTest(pattern):
                shown, mode, overrides = watched(until=shows(pattern), then=lambda root: (
                    read_inside(root, PROPERTIES_PATH),
                    stat.S_IMODE(os.stat(os.path.join(root, PROPERTIES_PATH.lstrip("/"))).st_mode),
                    [read_inside(root, f"/sim/calls/{tool}") or b"" for tool in ("ksud", "apd")]), **device)
                # As the zip has it: the manager's app reads it as another user.
                self.assertEqual(oct(mode), oct(0o644))
                # Magisk has no override: none was tried.
                self.assertEqual(overrides, [b"", b""])
                self.assertRegex(shown.decode(), f"(?m)^description=【{pattern}】{re.escape(USUAL)}$")
                # Every other line as it was, byte for byte.
                self.assertEqual([line for line in shown.splitlines() if not line.startswith(b"description=")],
                                 [line for line in PROPERTIES.splitlines()
                                  if not line.startswith(b"description=")])

    def test_a_rising_count_shows_a_minute_later(self):
        # Switched back at every pass; after the third, a minute has gone by
        # since the list last changed.
        later = "echo '1060.00 2000.00' >/sim/uptime"
        counted = status(GUARDING, ENFORCING, switched=9).replace("9", "[2-6]")
        self.assertTrue(watched(until=shows(counted), then=shows(counted), uptime="1000.00 2000.00",
                                mode_texts=[b"Permissive\n"] * 6, after_append={3: later, 6: HOLD}))

    def test_written_anew_and_renamed_over_the_old(self):
        # So that the manager never reads half of it. The first pass waits
        # until the file as installed has been looked at.
        installed = {}

        def looked_at_then_guarding(root):
            if not installed:
                installed["inode"] = os.stat(os.path.join(root, PROPERTIES_PATH.lstrip("/"))).st_ino
                open(os.path.join(root, "sim/looked"), "w").close()
            return shows(status(GUARDING, ENFORCING))(root)

        inode, left = watched(until=looked_at_then_guarding, then=lambda root: (
            os.stat(os.path.join(root, PROPERTIES_PATH.lstrip("/"))).st_ino,
            read_inside(root, PROPERTIES_PATH + ".new")),
            after_getenforce={1: "until [ -e /sim/looked ]; do :; done"}, after_append={1: HOLD})
        self.assertNotEqual(inode, installed["inode"])
        self.assertIsNone(left)

    def test_by_hand_on_a_phone_without_sed_or_head(self):
        # The phone's own shell finds no BusyBox applets: the module's own
        # description must survive all the same.
        shown = watched(by_hand=True, missing=("sed", "head"), after_append={1: HOLD},
                        until=shows(status(GUARDING, ENFORCING)),
                        then=lambda root: read_inside(root, PROPERTIES_PATH))
        self.assertRegex(shown.decode(), f"(?m)^description=【{status(GUARDING, ENFORCING)}】{re.escape(USUAL)}$")

    def test_kernelsu_and_apatch_show_their_override(self):
        for manager, record in (("kernelsu", "ksud"), ("apatch", "apd")):
            with self.subTest(manager=manager):
                shown = watched(manager, until=shows(status(GUARDING, ENFORCING), record),
                                then=lambda root: read_inside(root, PROPERTIES_PATH),
                                after_append={1: HOLD})
                self.assertEqual(shown, PROPERTIES)

    def test_who_switched_last(self):
        # The stand-in supervisor tells who switched; the second a minute
        # after the list has shown the first.
        a_shown = f"run until grep -q -F '切换者 {A[0]}' {PROPERTIES_PATH}; do :; done"
        bracketed_shown = f"run until grep -q -F '切换者 {BRACKETED[0]}' {PROPERTIES_PATH}; do :; done"
        cases = [  # the supervisor's steps, the list
            ([origin(A), "hold"], status(GUARDING, ENFORCING, switched=1) + switcher(A)),
            ([origin(GUESS), "hold"], status(GUARDING, ENFORCING, switched=1) + re.escape(
                f" · 切换者 {GUESS[0]} probably switched by the app com.example.x through Magisk's su")),
            ([origin(A), a_shown, A_MINUTE_LATER, origin(B), "hold"],
             status(GUARDING, ENFORCING, switched=2) + switcher(B)),
            # A name with 【】 of its own, as many modules' have, leaves
            # nothing of itself behind once the list shows the next status.
            ([origin(BRACKETED), bracketed_shown, A_MINUTE_LATER, origin(B), "hold"],
             status(GUARDING, ENFORCING, switched=2) + switcher(B)),
        ]
        for steps, pattern in cases:
            with self.subTest(pattern):
                self.assertTrue(watched(until=shows(pattern), then=shows(pattern), program_file=SWITCHING,
                                        instant_clock=False, uptime="1000.00 2000.00",
                                        files=switching(steps)))

    def test_module_prop_where_the_override_cannot_be_made(self):
        failing = {"/system/bin/ksud": (b"#!/system/bin/sh\necho 'unknown command' >&2\nexit 2\n", 0o755)}
        for missing, files in ((("ksud",), {}), ((), failing)):
            with self.subTest(missing=missing):
                self.assertTrue(watched("kernelsu", until=shows(status(GUARDING, ENFORCING)),
                                        then=shows(status(GUARDING, ENFORCING)), missing=missing,
                                        files=files, after_append={1: HOLD}))

    def test_written_only_when_it_changes(self):
        # Hundreds of passes (the supervisor's clock is instant), all alike.
        def unchanged(count, pattern):
            def then(root):
                before = os.stat(os.path.join(root, PROPERTIES_PATH.lstrip("/"))).st_ino
                passes = count(root) + 300
                # Against a hang only: what is shown does not depend on how
                # long the passes take.
                deadline = time.monotonic() + 300
                while count(root) < passes and time.monotonic() < deadline:
                    time.sleep(0.05)
                after = os.stat(os.path.join(root, PROPERTIES_PATH.lstrip("/"))).st_ino
                return count(root) >= passes, before == after, shows(pattern)(root)
            return then

        def sleeps(root):
            return (read_inside(root, "/sim/calls/sleep") or b"").count(b"\n")

        def appends(root):
            return int(read_inside(root, "/sim/appends") or b"0")

        cases = [  # the phone, the passes counted, the list
            ({}, appends, status(GUARDING, ENFORCING)),
            # A storm: switched back at every pass, the count shown once a
            # minute. Time since boot stands still, so that no minute passes
            # however long the passes take.
            ({"mode_texts": [b"Permissive\n"] * 5000, "uptime": "1000.00 2000.00"}, appends,
             status(GUARDING, ENFORCING, switched=1)),
            ({"files": {f"{MODULE_DIR}/disable": (b"", 0o644)}}, sleeps,
             status("已在管理器中停用，不守护 switched off in the manager, not guarding")),
        ]
        for device, count, pattern in cases:
            with self.subTest(pattern):
                self.assertEqual(watched(until=shows(pattern), then=unchanged(count, pattern),
                                         **device), (True, True, True))


def notified(**device):
    """The notifications posted on a phone with Android 13, whose supervisor
    ends once it has made the appends that after_append names."""
    outcome = boot(**{"properties": {"ro.build.version.sdk": "33"}, **device})
    return outcome, [re.fullmatch(r"\[uid (\d+)\]\[notification\]\[post\]\[-S\]\[bigtext\]\[-t\]"
                                  r"\[([^]]*)\]\[vuzev\]\[([^]]*)\]", call).groups()
                     for call in outcome.cmd]


SWITCHED_BACK = "SELinux 已改回强制执行 / switched back to enforcing"
COULD_NOT = "SELinux 无法改回强制执行 / could not be switched back"


def told(title, switched, failed):
    what = ("已改回。At {0} SELinux was not enforcing and was switched back." if title == SWITCHED_BACK
            else "无法改回。At {0} SELinux was not enforcing and could not be switched back.")
    return (re.escape(f"@ SELinux 不是强制模式，{what} 自守护启动以来改回 {switched} 次，无法改回 {failed} 次。"
                      f"Since the guard started: switched back {switched}, could not {failed}.")
            .replace("@", TIME).replace(re.escape("{0}"), TIME))


@needs_all_ids  # posted as the Shell user
class Notification(unittest.TestCase):
    def assert_told(self, notifications, expected):
        self.assertEqual(len(notifications), len(expected), notifications)
        for (uid, title, text), (wanted_title, switched, failed) in zip(notifications, expected):
            self.assertEqual((uid, title), ("2000", wanted_title))
            self.assertRegex(text, "^" + told(wanted_title, switched, failed) + "$")

    def test_what_is_told(self):
        ended = {"after_append": {4: f"rm {PROGRAM}"}, "su_fails_from_append": 5}
        cases = [  # the phone, the notifications: title, switched back, could not
            ({"mode": "Permissive"}, [(SWITCHED_BACK, 1, 0)]),
            ({"mode": "Permissive", "setenforce_refusals": 1}, [(COULD_NOT, 0, 1)]),
            # A storm: switched off at every pass, one notification in the minute.
            ({"mode_texts": [b"Permissive\n"] * 4}, [(SWITCHED_BACK, 1, 0)]),
            # Android 10, the first with cmd notification.
            ({"mode": "Permissive", "properties": {"ro.build.version.sdk": "29"}}, [(SWITCHED_BACK, 1, 0)]),
            ({"mode": "Enforcing"}, []),
        ]
        for kind in ("joining", "pass-through", "getopt"):
            for device, expected in cases:
                with self.subTest(device, su_kind=kind):
                    outcome, notifications = notified(su_kind=kind, **device, **ended)
                    self.assert_told(notifications, expected)
                    # One word after -c, whatever su does with more.
                    for call in outcome.su:
                        if call.startswith("[-lp]"):
                            self.assertRegex(call, r"^\[-lp\]\[2000\]\[-c\]\[cmd notification post [^]]*\]$")
                    self.assertEqual(outcome.log.count(b"\n"), 4)

    def test_su_that_does_not_answer_is_told(self):
        # The switch in the same pass is told with the next notification.
        _, notifications = notified(mode_texts=[b"Enforcing\n"], su_faults={"getenforce-1": "hang"},
                                    after_append={4: f"rm {PROGRAM}"}, su_fails_from_append=5)
        self.assertEqual([(uid, title) for uid, title, _ in notifications],
                         [("2000", "su 无响应 / su does not answer")])
        self.assertRegex(notifications[0][2], "^" + re.escape(
            "@ root 管理器的 su 在 30 秒内没有回应，该命令已终止，守护继续。At @ the root manager's su did "
            "not answer within 30 s: the command was ended, and the guard goes on. 自守护启动以来改回 0 次，"
            "无法改回 0 次。Since the guard started: switched back 0, could not 0.").replace("@", TIME) + "$")

    def test_the_deadline_told_is_the_supervisors(self):
        # The guard takes it from the supervisor's line, whatever it is, and
        # leaves it for the Action button and the page.
        unanswered = f"{MODULE_DIR}/su-unanswered"
        outcome = switched_by([[f"say 命令45秒内未结束，已终止：su -c getenforce", f"say {ALREADY}"]],
                              read_files=(unanswered,))
        self.assertRegex(outcome.files[unanswered].decode(), "^" + TIME + "\t45\n$")
        self.assertEqual(len(outcome.cmd), 1, outcome.cmd)
        self.assertIn("[su 无响应 / su does not answer]", outcome.cmd[0])
        self.assertIn("su 在 45 秒内没有回应", outcome.cmd[0])
        self.assertIn("did not answer within 45 s", outcome.cmd[0])

    def test_su_that_answers_again_is_no_longer_told_of(self):
        # su did not answer in the first pass, and did in the next: the
        # Action button and the page are told so no more.
        unanswered = f"{MODULE_DIR}/su-unanswered"
        outcome = boot(su_faults={"getenforce-1": "hang"}, after_append={2: f"rm {PROGRAM}"},
                       su_fails_from_append=3, read_files=(unanswered,))
        self.assertEqual(starts(outcome), 1)
        self.assertIsNone(outcome.files[unanswered])

    def test_posted_with_the_managers_su_last_on_path(self):
        # The phone has no su of its own; the manager's is in the manager's
        # folder, the last directory of the PATH that it gives the module.
        with open(os.path.join(HERE, "bin", "su"), "rb") as f:
            su = f.read()
        for manager, busybox in MANAGER_BUSYBOX.items():
            with self.subTest(manager=manager):
                _, notifications = notified(manager=manager, su=False, mode="Permissive",
                                            files={f"{os.path.dirname(busybox)}/su": (su, 0o755)},
                                            after_append={2: f"rm {PROGRAM}"}, su_fails_from_append=3)
                self.assert_told(notifications, [(SWITCHED_BACK, 1, 0)])

    def test_where_it_cannot_be_posted(self):
        # Nothing else changes: the passes go on, logged.
        cases = [  # what the phone lacks, su calls as the Shell user
            ({"missing": ("cmd",)}, 0),
            ({"properties": {"ro.build.version.sdk": "28"}}, 0),
            ({"properties": {}}, 0),
            ({"files": {"/sim/su-refused-users": (b"2000\n", 0o644)}}, 1),
        ]
        for device, tries in cases:
            with self.subTest(device):
                outcome = boot(**{"properties": {"ro.build.version.sdk": "33"}, "mode": "Permissive",
                                  "after_append": {3: f"rm {PROGRAM}"}, "su_fails_from_append": 4,
                                  **device})
                self.assertEqual(outcome.cmd, [])
                self.assertEqual(len([call for call in outcome.su if call.startswith("[-lp]")]), tries)
                self.assertEqual(outcome.log, log([(1, SWITCHED), (2, ALREADY), (3, ALREADY)]))

    def test_a_notification_that_hangs_holds_nothing_up(self):
        # cmd never returns; the owner then switches the module off, which
        # the list must show.
        hanging = {"/system/bin/cmd": (b"#!/system/bin/sh\nexec sleep 100000\n", 0o755)}
        switched_off = status("已在管理器中停用，不守护 switched off in the manager, not guarding",
                              ENFORCING, switched=1)
        self.assertTrue(watched(until=shows(switched_off), then=shows(switched_off), mode="Permissive",
                                properties={"ro.build.version.sdk": "33"}, files=hanging,
                                after_append={1: f": >{MODULE_DIR}/disable"}))

    def test_a_storm_is_told_once_a_minute(self):
        # Switched off at every pass. Once the first is told, time since
        # boot moves on; the guard may by then have read one or more of the
        # passes after it: a second notification tells what it had.
        for uptime, told in (("1059.99", 1), ("1060.00", 2)):
            with self.subTest(uptime=uptime):
                later = f"until [ -s /sim/calls/cmd ]; do :; done; echo '{uptime} 2000.00' >/sim/uptime"
                outcome = boot(properties={"ro.build.version.sdk": "33"}, mode_texts=[b"Permissive\n"] * 6,
                               uptime="1000.00 2000.00",
                               after_append={3: later, 6: f"rm {PROGRAM}"}, su_fails_from_append=7)
                counts = [int(re.search(r"switched back (\d+), could not 0\.\]$", call)[1])
                          for call in outcome.cmd]
                self.assertEqual(len(counts), told, outcome.cmd)
                self.assertEqual(counts[0], 1)
                self.assertTrue(all(count > 1 for count in counts[1:]), counts)

# Another module's name and the command line that the supervisor tells as
# they are: shell syntax for the guard and for the Shell user's shell (the
# su stand-in's record is everybody's to write), control codes, a name
# longer than any the guard keeps.
HOSTILE = ("模块 x'; print owned >>/sim/calls/cmd; '$(touch /data/owned)`touch /data/owned`;"
           "\x1b[2J\r\x07\x7f\u009b" + "长" * 120 + "（evil）",
           "the module x'\\''; print owned >>/sim/calls/su; ' \\ %s %n -t -S $(touch /data/owned) & | >x"
           " \u202eevil\u202c \u2066isolated\u2069",
           "via setenforce; touch /data/owned, pid 1, command line: " + "x" * 2000)
# The characters that break a line (U+2028, U+2029), and the marks that hide
# or reorder what follows: the zero-width space, LRM, RLM, ALM, the BOM.
MARKED = ("模块 a\u2028b\u2029c", "the module \u200ba\u200eb\u200fc",
          "via setenforce, command line: \u061cx\ufeffy\u200dz")
# cmd, as bin/cmd records it, that ends once /sim/cmd-may-end is there; its
# pid and its parent's in /sim/cmd-pids, which the Shell user may write.
HELD_CMD = {"/system/bin/cmd": (b'#!/system/bin/sh\ncall="[uid $USER_ID]"\nfor word; do call="$call[$word]"; done\n'
                                b'print -r -- "$call" >>/sim/calls/cmd\nprint $$ $PPID >/sim/cmd-pids\n'
                                b'until [ -e /sim/cmd-may-end ]; do :; done\n', 0o755),
            "/sim/cmd-pids": (b"", 0o666)}
# Records each mv as its words.
RECORDING_MV = {"/system/bin/mv": (b'#!/system/bin/sh\nprint -r -- "$*" >>/sim/calls/mv\n'
                                   b'exec /system/bin/toybox mv "$@"\n', 0o755)}


def switched_by(runs, **device):
    """A phone whose supervisor, the stand-in, plays runs, its module list in
    module.prop and Android 13's notifications; time since boot stands still
    unless a step moves it. Run until the guard has ended."""
    return boot(program_file=SWITCHING, instant_clock=False, uptime="1000.00 2000.00",
                properties={"ro.build.version.sdk": "33"},
                read_files=(SWITCHES_PATH, WHO_UNKNOWN_PATH, "/sim/calls/mv", "/sim/switching/starts",
                            *device.pop("read_files", ())),
                files={PROPERTIES_PATH: (PROPERTIES, 0o644), **switching(*runs), **device.pop("files", {})},
                **device)


def by_one(who):
    """What a notification adds of a single switch: 中文, English."""
    zh, en, details = who
    return f"，切换者：{zh}，{details}", f": switched to permissive by {en}, {details}"


def by_several(counted, others, last):
    """Of several: each origin and how often, the others' count, the last one's details."""
    zh = "、".join(f"{who[0]} {count} 次" for who, count in counted) + (f"、其他 {others} 次" if others else "")
    en = ", ".join(f"{who[1]} {count}×" for who, count in counted) + (f", others {others}×" if others else "")
    return f"，切换者：{zh}；最近一次 {last[2]}", f": switched to permissive by {en}; the last one {last[2]}"


def switched_back(switched, by):
    """A notification's text of a switch back, as a pattern."""
    return (re.escape(f"@ SELinux 不是强制模式，已改回{by[0]}。At @ SELinux was not enforcing and was switched "
                      f"back{by[1]}. 自守护启动以来改回 {switched} 次，无法改回 0 次。Since the guard started: "
                      f"switched back {switched}, could not 0.").replace("@", TIME))


def shell_word(text):
    """text between single quotes, as one word for the shell."""
    return "'" + text.replace("'", "'\\''") + "'"


def posted(outcome):
    """The text of each notification, as cmd got it."""
    before = f"[uid 2000][notification][post][-S][bigtext][-t][{SWITCHED_BACK}][vuzev]["
    texts = []
    for call in outcome.cmd:
        if not (call.startswith(before) and call.endswith("]")):
            raise AssertionError(f"not one notification: {call!r}")
        texts.append(call[len(before):-1])
    return texts


@needs_all_ids  # posted as the Shell user
class WhoSwitched(unittest.TestCase):
    """Who switched SELinux to permissive, as the supervisor tells it."""

    def test_the_notification_names_who(self):
        others = [module_origin(number) for number in (11, 11, 12, 13, 14, 15, 16, 17)]
        cases = [  # the supervisor's runs, the notifications: switched back so far, who
            ("one", [[origin(A)]], [(1, by_one(A))]),
            ("a guess", [[origin(GUESS)]],
             [(1, (f"，切换者：{GUESS[0]}，{GUESS[2]}",
                   f": probably switched to permissive by the app com.example.x through Magisk's su, {GUESS[2]}"))]),
            # Those in the minute after a notification are told in the next one.
            ("several in a minute", [[origin(A), NOTIFIED, origin(B), origin(B), origin(C)],
                                     [BETWEEN_SHOWN, A_MINUTE_LATER, origin(D)]],
             [(1, by_one(A)), (5, by_several([(B, 2), (C, 1), (D, 1)], 0, D))]),
            # Those left untold are told once the minute is up, at the next
            # pass, with no switch of their own.
            ("untold, then a minute on", [[origin(A), NOTIFIED, origin(B), origin(C)],
                                          [BETWEEN_SHOWN, A_MINUTE_LATER, f"say {ALREADY}"]],
             [(1, by_one(A)), (3, by_several([(B, 1), (C, 1)], 0, C))]),
            # Five are named, the others counted.
            ("more than five", [[origin(A), NOTIFIED, *map(origin, others)],
                                [BETWEEN_SHOWN, A_MINUTE_LATER, origin(D)]],
             [(1, by_one(A)), (10, by_several([(others[0], 2), *((who, 1) for who in others[2:6])], 3, D))]),
            ("three by one origin", [[origin(A), NOTIFIED, origin(B), origin(B)],
                                     [BETWEEN_SHOWN, A_MINUTE_LATER, origin(B)]],
             [(1, by_one(A)), (4, by_several([(B, 3)], 0, B))]),
            # Each notification counts its own.
            ("more than five, twice", [[origin(A), NOTIFIED, *map(origin, others[1:7])],
                                       [BETWEEN_SHOWN, A_MINUTE_LATER, origin(D), NOTIFIED_TWICE,
                                        *map(origin, others[2:])],
                                       [BETWEEN_SHOWN, TWO_MINUTES_LATER, origin(C)]],
             [(1, by_one(A)), (8, by_several([(who, 1) for who in others[1:6]], 2, D)),
              (15, by_several([(who, 1) for who in others[2:7]], 2, C))]),
        ]
        for name, runs, expected in cases:
            with self.subTest(name):
                texts = posted(switched_by(runs))
                self.assertEqual(len(texts), len(expected), texts)
                for text, (switched, by) in zip(texts, expected):
                    self.assertRegex(text, "^" + switched_back(switched, by) + "$")

    def test_told_where_nothing_can_be_recorded(self):
        # Without mv (the phone's shell, run by hand): the next switch, a
        # minute later, is told all the same.
        outcome = switched_by([[origin(A)], [NOTIFIED, A_MINUTE_LATER, origin(B)]], by_hand=True,
                              missing=("mv",))
        self.assertEqual(outcome.files["/sim/switching/starts"], b"2\n")
        texts = posted(outcome)
        self.assertEqual(len(texts), 2, texts)
        self.assertRegex(texts[1], "^" + switched_back(2, by_one(B)) + "$")
        self.assertIsNone(outcome.files[SWITCHES_PATH])
        self.assertEqual([entry for entry in outcome.module_dir if entry.endswith(".new")], [])

    def test_a_notification_that_ends_breaks_off_no_line(self):
        # Its cmd ends while the guard waits for the rest of a line that has
        # come in part: once each reader of the console waits in a read (the
        # kernel's wait channel, where it names one).
        console = "$(/system/bin/toybox readlink /proc/$$/fd/1)"
        waiting = ("waiting() { found=; for p in /proc/[0-9]*; do "
                   f'[ "$(/system/bin/toybox readlink $p/fd/0 2>/dev/null)" = "{console}" ] || continue; '
                   "found=1; read -r channel <$p/wchan || continue; "
                   'case $channel in 0 | *pipe*) ;; *) return 1 ;; esac; done; [ -n "$found" ]; }')
        # Then cmd, and the shell that su started where that is another
        # process, have ended.
        gone = ('gone() { [ ! -e /proc/$1/stat ] || { read -r stat </proc/$1/stat; '
                'case ${stat##*) } in Z*) ;; *) false ;; esac; }; }')
        ended = (f"run {waiting}; {gone}; until [ -s /sim/cmd-pids ] && waiting; do :; done; "
                 "read -r cmd parent </sim/cmd-pids; : >/sim/cmd-may-end; for p in $cmd $parent; do "
                 "case $(cat /proc/$p/cmdline 2>/dev/null) in *notification*) until gone $p; do :; done ;; esac; done")
        outcome = switched_by([[origin(A), "part SELinux已被切换为宽容模式：", ended, "say " + "\t".join(B),
                                f"say {SWITCHED}"]], missing=("cmd",), files=HELD_CMD)
        self.assertTrue(outcome.files[SWITCHES_PATH].decode().endswith("\t".join(B) + "\n"),
                        outcome.files[SWITCHES_PATH])
        self.assertIn(USUAL, outcome.module_prop.decode())

    def test_outside_text_runs_nothing_and_stays_on_its_line(self):
        cases = [  # the supervisor's steps, who as the guard tells it
            ("shell syntax, control codes, a long name", [origin(HOSTILE)], tuple(map(visible, HOSTILE))),
            ("line breaks and marks", [origin(MARKED)], tuple(map(visible, MARKED))),
            # A line of the console holds no NUL.
            ("a NUL", ["raw SELinux已被切换为宽容模式：a\\0b\\tthe a\\0b\\tvia x\\n", f"say {SWITCHED}"],
             ("ab", "the ab", "via x")),
        ]
        for name, steps, who in cases:
            with self.subTest(name):
                self.assert_told_on_its_line(steps, who)

    def test_separators_and_marks_stay_on_their_line(self):
        # What breaks a line or reorders it, though no control code of C0 or
        # C1: the line and paragraph separators, the right-to-left and
        # Arabic letter marks, the byte order mark, the zero-width space.
        self.assert_told_on_its_line([origin(("a\u2028b\u2029c", "the \u200fd\u061ce",
                                              "via \ufefff\u200bg"))],
                                     ("a?b?c", "the ?d?e", "via ?f?g"))

    def assert_told_on_its_line(self, steps, who):
        """Told once as who (中文, English, details) in the notification, the
        module list and the record, each on its own line."""
        zh, en, details = who
        outcome = switched_by([steps])
        # Posted once, its text one word, and nothing else run.
        text = posted(outcome)
        self.assertRegex(text[0], "^" + switched_back(1, by_one((zh, en, details))) + "$")
        self.assertEqual([call for call in outcome.su if call.startswith("[-lp]")],
                         [f"[-lp][2000][-c][cmd notification post -S bigtext -t "
                          f"'{SWITCHED_BACK}' vuzev {shell_word(text[0])}]"])
        self.assertNotIn("/data/owned", outcome.data)
        # module.prop: its lines as shipped, the description on one.
        shown = outcome.module_prop.decode()
        self.assertEqual([line.split("=", 1)[0] for line in shown.splitlines()],
                         [line.split("=", 1)[0] for line in PROPERTIES.decode().splitlines()])
        self.assertRegex(shown, f"(?m)^description=【[^】]* · 切换者 {re.escape(zh)} switched by "
                                f"{re.escape(en)}】{re.escape(USUAL)}$")
        self.assertRegex(outcome.files[SWITCHES_PATH].decode(),
                         "^" + SECONDS + re.escape(f"\t{zh}\t{en}\t{details}\n") + "$")


class SwitchRecord(unittest.TestCase):
    """The record of switches that the guard keeps for the Action button and the page."""

    def test_what_is_kept(self):
        many = [module_origin(number) for number in range(1, 151)]
        written = [f"-f {SWITCHES_PATH}.new {SWITCHES_PATH}"]
        reason_written = [f"-f {WHO_UNKNOWN_PATH}.new {WHO_UNKNOWN_PATH}"]
        left = {SWITCHES_PATH: (b"2026-12-22 01:00:00\tx\tx\tx\n", 0o600),
                WHO_UNKNOWN_PATH: (CANNOT_TELL.encode(), 0o600)}
        cases = [  # the supervisor's runs, more files, who is kept, the reason, mv's writes of each
            # The newest 100; written at once, then at most once a minute and
            # once the guard ends.
            ("the newest", [[*map(origin, many)]], {}, many[50:], None, (written * 2, [])),
            ("cleared when a guard starts", [[f"say {ALREADY}"]], left, None, None, ([], [])),
            # Written once, though each supervisor says it.
            ("why it cannot tell", [[f"say {CANNOT_TELL_LINE}", f"say {ALREADY}"], [f"say {CANNOT_TELL_LINE}"]],
             {}, None, CANNOT_TELL, ([], reason_written)),
            ("told after all", [[f"say {CANNOT_TELL_LINE}", origin(A)]], {}, [A], None,
             (written, reason_written)),
        ]
        for name, runs, files, kept, reason, writes in cases:
            with self.subTest(name):
                # Run by hand: the phone's shell runs the mv on PATH, the manager's BusyBox its own.
                outcome = switched_by(runs, by_hand=True, missing=("mv",), files=RECORDING_MV | files)
                self.assertEqual(outcome.files["/sim/switching/starts"], f"{len(runs)}\n".encode())
                held = outcome.files[SWITCHES_PATH]
                self.assertEqual(None if held is None else re.sub(f"(?m)^{SECONDS}\t", "", held.decode()),
                                 None if kept is None else "".join("\t".join(who) + "\n" for who in kept))
                self.assertEqual(outcome.files[WHO_UNKNOWN_PATH], None if reason is None else reason.encode())
                self.assertEqual([entry for entry in outcome.module_dir if entry.endswith(".new")], [])
                calls = (outcome.files["/sim/calls/mv"] or b"").decode().splitlines()
                self.assertEqual(([call for call in calls if call.endswith(SWITCHES_PATH)],
                                  [call for call in calls if call.endswith(WHO_UNKNOWN_PATH)]), writes)


def shown_in_turn(steps, seen):
    """An until for watched: true once each of steps (a test of the phone's
    root) has held in turn. As each but the last holds, /sim/shown-N (N from
    1) lets the phone go on past shown_before(N); seen gets what the list
    showed then."""
    def until(root):
        if steps[len(seen)](root):
            seen.append(listed(root))
            if len(seen) < len(steps):
                open(os.path.join(root, f"sim/shown-{len(seen)}"), "w").close()
        return len(seen) == len(steps)
    return until


def shown_before(number):
    """A command of the phone's that waits until step number of shown_in_turn has held."""
    return f"until [ -e /sim/shown-{number} ]; do sleep 0.05; done"


def logged(entries):
    """A test of the phone's root: the log holds that many entries."""
    return lambda root: (read_inside(root, LOG_PATH) or b"").count(b"\n") == entries


class LockedPhoneList(unittest.TestCase):
    """The module list of a phone that boots locked, through the owner's unlock."""

    def test_the_log_waits_no_more_once_the_held_entries_are_written(self):
        # The owner unlocks the phone in the second pass, once the list has
        # said that the log waits.
        seen = []
        steps = [shows(status(GUARDING + HELD, ENFORCING)),
                 lambda root: shows(status(GUARDING, ENFORCING))(root) and logged(2)(root)]
        last, written = watched(until=shown_in_turn(steps, seen),
                                then=lambda root: (listed(root), read_inside(root, LOG_PATH)),
                                # The held entry and the pass's own are written in one
                                # append; the next pass is held before its own.
                                locked=True, after_getenforce={2: f"{shown_before(1)}; {UNLOCK}",
                                                               3: HOLD})
        self.assertEqual(len(seen), len(steps), last)
        self.assertEqual(written, log([(1, ALREADY), (2, ALREADY)]))

    def test_su_that_does_not_answer_while_locked_then_does(self):
        # su does not answer the second pass's getenforce, and answers the
        # third; the owner unlocks the phone in the fourth. Time since boot
        # stands still: what shows, shows at once.
        steps = [shows(re.escape(UNANSWERED) + status(GUARDING + HELD, ENFORCING) + f" · 最近 last {TIME}"),
                 shows(status(GUARDING + HELD, ENFORCING, switched=1)),
                 lambda root: shows(status(GUARDING, ENFORCING, switched=1))(root) and logged(4)(root)]
        for kind in ("hang", "daemon"):
            with self.subTest(kind=kind):
                seen = []
                last, written, su, unanswered = watched(
                    until=shown_in_turn(steps, seen), then=lambda root: (
                        listed(root), read_inside(root, LOG_PATH),
                        read_inside(root, "/sim/calls/su").decode().splitlines(),
                        read_inside(root, f"{MODULE_DIR}/su-unanswered")),
                    locked=True, uptime="1000.00 2000.00", su_faults={"getenforce-2": kind},
                    after_getenforce={2: shown_before(1), 3: f"{shown_before(2)}; {UNLOCK}",
                                      4: HOLD})
                self.assertEqual(len(seen), len(steps), last)
                # Held in order, each with its own time: the third pass came
                # the 30 s of the deadline later.
                self.assertEqual(written, log([(1, ALREADY), (2, SWITCHED)])
                                 + log([(3, ALREADY), (4, ALREADY)], start=CLOCK_START + 30))
                # One supervisor guarded throughout.
                self.assertEqual(su.count(LIST_CALL), 1)
                self.assertIsNone(unanswered)


class Uninstall(unittest.TestCase):
    """The manager runs uninstall.sh at the boot that deletes the module."""

    def test_log_folder_goes(self):
        uninstall = " ".join(managed("magisk", "uninstall"))
        cases = [  # the phone, what the manager does
            ({"log": log([(1, ALREADY)])}, uninstall),
            ({"log_folder": False}, uninstall),
            # Before the owner's first unlock: removed once the owner unlocks.
            ({"log": log([(1, ALREADY)]), "locked": True, "instant_sleeps": True},
             f"{uninstall}; {UNLOCK}"),
            ({"log_folder": False, "locked": True, "instant_sleeps": True}, f"{uninstall}; {UNLOCK}"),
        ]
        for device, command in cases:
            with self.subTest(device):
                outcome = Device(manager="magisk", command=["/system/bin/sh", "-c", command],
                                 instant_clock=False, wait_for_all=True,
                                 files=module_scripts("uninstall.sh") | {
                                     f"{SHARED_STORAGE}/Android/data/.keep": (b"", 0o644)},
                                 **device).run(timeout=120)
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                self.assertIsNone(outcome.module_dir)
                self.assertEqual([path for path in outcome.data if "vuzev" in path], [])
                self.assertIn(f"{SHARED_STORAGE}/Android/data/.keep", outcome.data)


def local_time(zone, moment):
    return time.asctime(datetime.datetime.fromtimestamp(moment, zoneinfo.ZoneInfo(zone)).timetuple())


class LocalTime(unittest.TestCase):
    """The log is in the phone's local time, daylight saving time included."""

    def logged(self, clock_start, passes=1, by_hand=False, zone=None, tzdata_file=True,
               utc_offset="+0000"):
        files = {tzdata.PATH: (tzdata.android_tzdata(), 0o644)} if tzdata_file else {}
        properties = {"persist.sys.timezone": zone} if zone else {}
        outcome = boot(by_hand=by_hand, files=files, properties=properties, utc_offset=utc_offset,
                       clock_start=clock_start, after_append={passes: f"rm {PROGRAM}"},
                       su_fails_from_append=passes + 1)
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
        return [line[:24] for line in outcome.log.decode().splitlines()]

    def test_zones(self):
        winter, summer = CLOCK_START, calendar.timegm((2027, 7, 1, 12, 0, 0))
        for zone in ("Europe/Berlin", "America/New_York", "Asia/Shanghai", "Asia/Kolkata",
                     "Australia/Adelaide", "Asia/Kathmandu", "UTC"):
            for moment in (winter, summer):
                with self.subTest(zone=zone, moment=moment):
                    self.assertEqual(self.logged(moment, zone=zone), [local_time(zone, moment)])
        # The phone's own shell reads the file the same way.
        with self.subTest(zone="Australia/Adelaide", shell="mksh"):
            self.assertEqual(self.logged(winter, by_hand=True, zone="Australia/Adelaide"),
                             [local_time("Australia/Adelaide", winter)])

    def test_todays_offset_where_the_zone_cannot_be_had(self):
        # The phone's date knows its offset (the phone's shell, run by hand).
        cases = [  # zone, tzdata file there
            ("Mars/Olympus_Mons", True),
            ("Europe/Berlin", False),
            (None, True),
            ("../../../../etc/passwd", True),
        ]
        for zone, tzdata_file in cases:
            with self.subTest(zone=zone, tzdata_file=tzdata_file):
                self.assertEqual(self.logged(CLOCK_START, by_hand=True, zone=zone,
                                             tzdata_file=tzdata_file, utc_offset="-0330"),
                                 [time.asctime(time.gmtime(CLOCK_START - 3 * 3600 - 1800))])

    def test_hour_jumps_at_the_change_to_summer_time(self):
        # 28 March 2027, 01:00 UTC: Berlin goes from 02:00 CET to 03:00 CEST.
        start = calendar.timegm((2027, 3, 28, 0, 30, 0))
        times = self.logged(start, passes=61, zone="Europe/Berlin")
        self.assertEqual(len(times), 61)
        self.assertEqual(times[0], "Sun Mar 28 01:30:00 2027")
        self.assertEqual(times[29:31], ["Sun Mar 28 01:59:00 2027", "Sun Mar 28 03:00:00 2027"])
        self.assertEqual(times[60], "Sun Mar 28 03:30:00 2027")

    def test_the_guard_tells_local_time(self):
        # The time of the last switch in the list and the notification: the
        # phone's local time, by the guard's clock, which is the real one.
        for zone in ("Asia/Kathmandu", "America/New_York"):
            with self.subTest(zone=zone):
                before = time.time()
                outcome = boot(files={tzdata.PATH: (tzdata.android_tzdata(), 0o644),
                                      PROPERTIES_PATH: (PROPERTIES, 0o644)},
                               properties={"persist.sys.timezone": zone, "ro.build.version.sdk": "33"},
                               mode="Permissive", after_append={1: f"rm {PROGRAM}"}, su_fails_from_append=2)
                after = time.time()
                local = {datetime.datetime.fromtimestamp(60 * minute, zoneinfo.ZoneInfo(zone))
                         .strftime("%Y-%m-%d %H:%M") for minute in range(int(before) // 60, int(after) // 60 + 1)}
                shown = re.search(r"^description=【.* · 最近 last ([^】]*)】", outcome.module_prop.decode(), re.M)
                self.assertIsNotNone(shown, outcome.module_prop)
                self.assertIn(shown[1], local)
                if ALL_IDS:  # posted as the Shell user
                    self.assertEqual(len(outcome.cmd), 1, outcome.cmd)
                    self.assertEqual(re.findall(TIME, outcome.cmd[0]), [shown[1]] * 2, outcome.cmd)


if __name__ == "__main__":
    unittest.main()

"""The module's boot script on a simulated phone: the guard it keeps running, the
log folder it keeps, and the local time it hands the supervisor."""

import calendar
import datetime
import stat
import time
import unittest
import zoneinfo

import tzdata
from device import (ALL_IDS, CLOCK_START, LOG_FOLDER, LOG_PATH, MANAGER_BUSYBOX, MODULE_DIR, UNLOCK,
                    Device, managed, module_scripts)
from expected import ALREADY, LIST_CALL, SWITCHED, log

PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
SERVICE = f"{MODULE_DIR}/service.sh"
LABEL = "u:object_r:media_rw_data_file:s0"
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


def boot(manager="magisk", by_hand=False, files=None, command=None, **device):
    """A phone with the module installed, booted by its root manager (or with
    service.sh run by hand, in the phone's shell, console and all); the device
    runs until nothing runs on it any more, every sleep of it instant. A guard
    that never ends fails the case in minutes."""
    command = command or (["/system/bin/sh", SERVICE] if by_hand else managed(manager, "boot"))
    return Device(manager=manager, command=command, instant_sleeps=True, wait_for_all=True,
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

    def test_locked_phone_is_guarded_and_logged_once_unlocked(self):
        # Boot has not completed, shared storage is locked and the log folder
        # is missing. Three minutes later the owner unlocks the phone.
        outcome = boot(locked=True, log_folder=False, properties={}, mode="Permissive",
                       mode_texts=[b"Permissive\n"] * 3, after_getenforce={3: UNLOCK},
                       after_append={2: f"rm {PROGRAM}"}, su_fails_from_append=3)
        # Switched back each minute while nothing could be logged; then the
        # folder was made and the fourth start logged.
        self.assertEqual(outcome.setenforce, ["[1]"] * 3)
        self.assertEqual(starts(outcome), 4)
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
        self.assert_shared_storages_own(outcome)
        self.assert_ended_with_the_module(outcome, sleeps=3)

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
                                     [f"[{LABEL}][{LOG_FOLDER}]"] if selinux else [])
                self.assert_ended_with_the_module(outcome, sleeps=1)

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
        # su holds the first append until the script has returned.
        self.assertRegex(outcome.stdout, b"^returned after [01] appends\n$")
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


if __name__ == "__main__":
    unittest.main()

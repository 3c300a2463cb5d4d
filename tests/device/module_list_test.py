"""The module list tells the guard's state and the last pass, on a phone unlocked or booted locked."""

import os
import re
import stat
import time
import unittest

from device import CLOCK_START, GUARD_CAUGHT_UP, HOLD, LOG_PATH, MODULE_DIR, SHARED_STORAGE, UNLOCK, read_inside
from expected import ALREADY, LIST_CALL, ORIGIN, SWITCHED, again, log
from switching import SWITCHING, origin, switching
from booting import (A, A_MINUTE_LATER, B, BETWEEN, ENFORCING, PROGRAM, UNTIED, PROPERTIES, PROPERTIES_PATH,
                     TIME, USUAL, listed, shows, status, watched)

GUARDING = "守护中 guarding"
PERMISSIVE = " · 上次检查 last pass: SELinux 非强制 not enforcing"
UNANSWERED = "su 无响应 su does not answer · "
HELD = " · 日志待解锁后写入 the log waits for the unlock"


def switcher(who):
    """What the status adds of who switched last, as a pattern."""
    return re.escape(f" · 切换者 {who[0]} switched by {who[1]}")


BRACKETED = ("模块 【自用】】模块9（m9）", "the module 【自用】】模块9 (m9)",
             "via setenforce, pid 1009, u:r:magisk:s0, command line: sh /data/adb/modules/m9/service.sh")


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

    def test_shared_storage_renamed_by_an_app_is_not_told_as_locked(self):
        # An app with access to all files renames shared storage's Android
        # folder, which holds the log's (as an app of Android 10 or before
        # may): the supervisor takes the phone for locked, as before the
        # owner's first unlock, holds its entries, and the list says that
        # the log waits for the unlock, of a phone that has been unlocked
        # and stays so. What is told is what is known: the log's folder
        # cannot be reached where shared storage was reached before, never
        # that the owner has yet to unlock the phone.
        renamed = f"mv {SHARED_STORAGE}/Android {SHARED_STORAGE}/Android.old"
        caught_up = "/sim/guard-caught-up"
        shown = watched(until=lambda root: read_inside(root, caught_up) is not None, then=listed,
                        after_append={1: renamed},
                        after_getenforce={3: f"{GUARD_CAUGHT_UP}; : >{caught_up}; {HOLD}"})
        self.assertIsNotNone(shown)
        self.assertNotIn(HELD, shown)
        self.assertIn(" · 日志文件夹一小时内被删除 1 次，有人在删守护的日志 the log folder was deleted 1× in the last "
                      "hour: someone deletes the guard's log", shown)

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
            ([origin(UNTIED), "hold"], status(GUARDING, ENFORCING, switched=1) + re.escape(
                f" · 切换者 {UNTIED[0]} switched by {UNTIED[1]}")),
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

    def test_each_switch_with_its_own_origin(self):
        # A pass that switched back with no origin told since the one before:
        # the switch's records were lost (an audit flood), and it is told as
        # one of no known writer, never as the last one named. Switches
        # again and again within a minute are told as such, and by whom.
        unknown = ("不明：内核没有记下切换者", "unknown: the kernel did not record the writer")
        a_shown = f"run until grep -q -F '切换者 {A[0]}' {PROPERTIES_PATH}; do :; done"
        lost = f"say {SWITCHED}"
        # The guard has taken in every line so far: the minute passes after
        # the passes it has told, never during them.
        taken_in = f"run {GUARD_CAUGHT_UP}"
        cases = [  # the supervisor's steps, the list
            ([origin(A), a_shown, A_MINUTE_LATER, lost, "hold"],
             status(GUARDING, ENFORCING, switched=2) + switcher(unknown)),
            # The list shows the first count at once, and a rising one at
            # most once a minute.
            ([origin(A), origin(A), "hold"],
             status(GUARDING, ENFORCING, switched=2) + switcher(A) + re.escape(
                 f" · 一分钟内被切换为宽容模式 2 次，切换者 {A[0]} 2 次 switched off 2× in the last minute, by "
                 f"{A[1]} 2×")),
            ([origin(A), origin(B), "hold"],
             status(GUARDING, ENFORCING, switched=2) + switcher(B) + re.escape(
                 f" · 一分钟内被切换为宽容模式 2 次，切换者 {A[0]} 1 次、{B[0]} 1 次 switched off 2× in the last "
                 f"minute, by {A[1]} 1×, {B[1]} 1×")),
            # A minute later, the storm is over.
            ([origin(A), origin(A), taken_in, A_MINUTE_LATER, origin(B), "hold"],
             status(GUARDING, ENFORCING, switched=3) + switcher(B)),
            # The supervisor counts the same writer's switches again, and
            # those whose writer it could not read: the count of the first
            # is the origin's told before it, the others no one's.
            ([f"say {ORIGIN}" + "\t".join(A), f"say {again(2, 0)}", f"say {SWITCHED}", "hold"],
             status(GUARDING, ENFORCING, switched=1) + switcher(A) + re.escape(
                 f" · 一分钟内被切换为宽容模式 3 次，切换者 {A[0]} 3 次 switched off 3× in the last minute, by "
                 f"{A[1]} 3×")),
            ([f"say {ORIGIN}" + "\t".join(A), f"say {again(1, 2)}", f"say {SWITCHED}", "hold"],
             status(GUARDING, ENFORCING, switched=1) + switcher(unknown) + re.escape(
                 f" · 一分钟内被切换为宽容模式 4 次，切换者 {A[0]} 2 次、{unknown[0]} 2 次 switched off 4× in the "
                 f"last minute, by {A[1]} 2×, {unknown[1]} 2×")),
        ]
        for steps, pattern in cases:
            with self.subTest(pattern):
                self.assertTrue(watched(until=shows(pattern), then=shows(pattern), program_file=SWITCHING,
                                        instant_clock=False, uptime="1000.00 2000.00",
                                        files=switching(steps)), pattern)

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
                # Counted once a count is seen that far: the count's file
                # is rewritten at each pass, and may be read empty.
                reached = False
                while not reached and time.monotonic() < deadline:
                    reached = count(root) >= passes
                    time.sleep(0 if reached else 0.05)
                after = os.stat(os.path.join(root, PROPERTIES_PATH.lstrip("/"))).st_ino
                return reached, before == after, shows(pattern)(root)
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


if __name__ == "__main__":
    unittest.main()

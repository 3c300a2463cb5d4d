"""The supervisor, run on a simulated phone: what it prints, logs, runs and sleeps."""

import calendar
import signal
import unittest

from device import (ALL_IDS, BUSYBOX, CLOCK_START, LOG_FOLDER, LOG_PATH, MODULE_DIR, SU_KINDS,
                    UNLOCK, Device, managed)
from expected import (ALREADY, CLEARED, ELSEWHERE, FLUSH_FAILED, GETENFORCE_CALL, HELD, INSTALLED, LIST_CALL, LOG_CHANGED,
                      NO_POLICY, NO_REFLEX, NOT_SWITCHED, ORIGIN, NOT_WRITTEN, READ_ONLY, READ_ONLY_FOLDER, REMOVE_CALL, SWITCHED, WRITTEN,
                      append_line, entry, failing_pass, flush_call, flush_line, held, log, looked,
                      pass_calls, passes, start)


# A pass while the module is switched off or to be removed in the manager.
# Where a link by the log folder's name points.
ELSEWHERE_FOLDER = "/data/elsewhere"
STANDING_DOWN = "模块已在管理器中停用或待移除，本次不检查SELinux\n".encode()


class Passes(unittest.TestCase):
    def test_enforcing_device_is_left_alone(self):
        outcome = Device(log=b"an entry of an earlier run\n", su_fails_from_append=4).run()
        self.assertEqual(outcome.stdout, start() + passes([ALREADY] * 3) + failing_pass(4, ALREADY))
        self.assertEqual(outcome.stderr, NOT_WRITTEN)
        self.assertEqual(outcome.ended, "exit 1")
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY), (3, ALREADY)]))
        self.assertEqual(outcome.su, [LIST_CALL, *pass_calls(1, ALREADY), *pass_calls(2, ALREADY),
                                      *pass_calls(3, ALREADY), *pass_calls(4, ALREADY)])
        self.assertEqual(outcome.setenforce, [])
        self.assertEqual(outcome.killall, [])
        self.assertEqual(outcome.sleeps, [60, 60, 60])
        self.assertEqual(outcome.module_dir, INSTALLED)

    def test_permissive_device_is_switched_once(self):
        outcome = Device(mode="Permissive", su_fails_from_append=4).run()
        statuses = [SWITCHED, ALREADY, ALREADY]
        self.assertEqual(outcome.stdout, start() + passes(statuses) + failing_pass(4, ALREADY))
        self.assertEqual(outcome.stderr, NOT_WRITTEN)
        self.assertEqual(outcome.log, log(enumerate(statuses, 1)))
        self.assertEqual(outcome.su, [LIST_CALL, *pass_calls(1, SWITCHED), *pass_calls(2, ALREADY),
                                      *pass_calls(3, ALREADY), *pass_calls(4, ALREADY)])
        self.assertEqual(outcome.setenforce, ["[1]"])
        self.assertEqual(outcome.sleeps, [60, 60, 60])

    def test_stands_down_while_switched_off_or_removed_in_the_manager(self):
        for flag in ("disable", "remove"):
            with self.subTest(flag=flag, when="at start"):
                outcome = Device(module_entries=[*INSTALLED, flag], mode="Permissive",
                                 shut_down_in_sleep=3).run()
                listing = "".join(f"{name}\n" for name in sorted([*INSTALLED, flag])).encode()
                self.assertEqual(outcome.stdout, start(listing) + STANDING_DOWN * 3)
                self.assertEqual(outcome.su, [LIST_CALL])
                self.assertIsNone(outcome.log)
                self.assertEqual(outcome.sleeps, [60, 60, 60])
                self.assertEqual(outcome.module_dir, sorted([*INSTALLED, flag]))
            with self.subTest(flag=flag, when="after the second pass, until the fourth sleep"):
                outcome = Device(mode="Permissive", after_append={2: f": >{MODULE_DIR}/{flag}"},
                                 remove_after_sleep=(4, f"{MODULE_DIR}/{flag}"),
                                 su_fails_from_append=4).run()
                self.assertEqual(outcome.stdout, start() + passes([SWITCHED, ALREADY])
                                 + STANDING_DOWN * 2 + passes([ALREADY], first=5)
                                 + failing_pass(6, ALREADY))
                self.assertEqual(outcome.log, log([(1, SWITCHED), (2, ALREADY), (5, ALREADY)]))
                self.assertEqual(outcome.su, [LIST_CALL, *pass_calls(1, SWITCHED),
                                              *pass_calls(2, ALREADY), *pass_calls(5, ALREADY),
                                              *pass_calls(6, ALREADY)])
                self.assertEqual(outcome.sleeps, [60] * 5)

    def test_passes_stood_down_do_not_count_towards_the_clearing(self):
        # A day switched off, then switched on: the log is not cleared at the
        # first passes after, as it would be if the day's had counted.
        outcome = Device(module_entries=[*INSTALLED, "disable"], remove_after_sleep=(1439, f"{MODULE_DIR}/disable"),
                         shut_down_in_sleep=1441).run()
        listing = "".join(f"{name}\n" for name in sorted([*INSTALLED, "disable"])).encode()
        self.assertEqual(outcome.stdout, start(listing) + STANDING_DOWN * 1439
                         + passes([ALREADY, ALREADY], first=1440))
        self.assertEqual(outcome.log, log([(1440, ALREADY), (1441, ALREADY)]))

    def test_mode_texts(self):
        cases = [  # what getenforce prints, whether that counts as enforcing
            (b"Enforcing\n", True),
            (b"Enforcing", True),
            (b"Enforcing\r\n", True),
            (b"Enforcing \t\r\n\n", True),
            (b"Enforcing" + b" " * 300 + b"\n", True),
            # A NUL byte ends what is kept of its piece of output.
            (b"Enforcing\0 after a NUL\n", True),
            (b"Enforc\0ing\n", False),
            (b"Permissive\n", False),
            (b"Disabled\n", False),
            (b"enforcing\n", False),
            (b"ENFORCING\n", False),
            (b" Enforcing\n", False),
            (b"\tEnforcing\n", False),
            (b"Enforcing.\n", False),
            (b"Enforcing\nEnforcing\n", False),
            (b"Enforcing\nPermissive\n", False),
            (b"x" * 127 + b"Enforcing\n", False),
            (b"\n", False),
            (b"", False),
        ]
        outcome = Device(mode_texts=[text for text, _ in cases],
                         su_fails_from_append=len(cases) + 1).run()
        console = outcome.stdout.decode(errors="replace").splitlines()
        statuses = console[len(start().splitlines())::3]
        for number, (text, enforcing) in enumerate(cases, 1):
            with self.subTest(text=text):
                self.assertEqual(statuses[number - 1], ALREADY if enforcing else SWITCHED)
        self.assertEqual(outcome.setenforce, ["[1]"] * sum(not enforcing for _, enforcing in cases))
        self.assertEqual(outcome.log, log(
            (n, ALREADY if enforcing else SWITCHED) for n, (_, enforcing) in enumerate(cases, 1)))

    def test_pass_1440_clears_the_log_and_the_count_starts_again(self):
        total = 1500
        outcome = Device(mode="Permissive", su_fails_from_append=total + 1).run()
        statuses = [SWITCHED] + [ALREADY] * (total - 1)
        self.assertEqual(outcome.stdout, start() + passes(statuses, cleared_at={1440})
                         + failing_pass(total + 1, ALREADY))
        # Cleared once, before pass 1440 appended; had the count not gone back
        # to 0, every pass after it would have cleared the log again.
        self.assertEqual(outcome.log, log((n, ALREADY) for n in range(1440, total + 1)))
        self.assertEqual(outcome.sleeps, [60] * total)
        self.assertEqual(outcome.setenforce, ["[1]"])

    def test_entry_of_a_day_of_one_digit(self):
        outcome = Device(clock_start=calendar.timegm((2027, 1, 4, 0, 0, 0)),
                         su_fails_from_append=2).run()
        timestamp = "Mon Jan  4 00:00:00 2027"
        self.assertIn(f"su -c 'echo \"{timestamp} {ALREADY}\"' >> ".encode(), outcome.stdout)
        self.assertIn(f'[-c][echo "{timestamp} {ALREADY}"]', outcome.su)
        # The entry reaches echo as one word: ctime's two spaces stay.
        self.assertEqual(outcome.log, f"{timestamp} {ALREADY}\n".encode())

    def test_no_log_folder(self):
        # Any app with access to all files may delete it: the entries wait
        # for it, SELinux guarded, as where the guard has still to make it.
        outcome = Device(log_folder=False, shut_down_in_sleep=3).run()
        self.assertEqual(outcome.stdout, start() + held([ALREADY] * 3))
        self.assertEqual(outcome.stderr, b"")
        self.assertEqual(outcome.ended, f"signal {signal.SIGTERM}")
        self.assertIsNone(outcome.log)
        self.assertEqual(outcome.su, [LIST_CALL] + [GETENFORCE_CALL] * 3)
        self.assertEqual(outcome.sleeps, [5, 60, 60])


class LockedPhone(unittest.TestCase):
    """Before the owner's first unlock the log cannot be reached: the passes
    go on, and their entries reach the log once it can be written."""

    def test_entries_wait_for_the_unlock(self):
        # The owner unlocks the phone in the third pass; the log of the last
        # boot is cleared then, as the start could not.
        outcome = Device(locked=True, log=b"an entry of the last boot\n", mode="Permissive",
                         mode_texts=[b"Permissive\n"] * 2, after_getenforce={3: UNLOCK},
                         shut_down_in_sleep=4).run()
        statuses = [SWITCHED, SWITCHED, ALREADY, ALREADY]
        # The held entries and the pass's own in one append.
        flushed = flush_line(enumerate(statuses[:3], 1)) + WRITTEN
        self.assertEqual(outcome.stdout, start() + held(statuses[:2]) + f"{ALREADY}\n{CLEARED}".encode()
                         + flushed.encode() + passes(statuses[3:], first=4))
        self.assertEqual(outcome.log, log(enumerate(statuses, 1)))
        self.assertEqual(outcome.ended, f"signal {signal.SIGTERM}")
        # No append is tried while locked; every wait is the minute's.
        self.assertEqual(outcome.su[-len(flush_call(enumerate(statuses[:3], 1))) - 2:],
                         [*flush_call(enumerate(statuses[:3], 1)), *pass_calls(4, ALREADY)])
        self.assertEqual(outcome.sleeps, [60] * 4)

    def test_a_day_of_entries_is_kept(self):
        # Locked for 1,500 passes: the log gets the newest 1,440, as many as
        # it holds.
        total = 1500
        outcome = Device(locked=True, after_getenforce={total: UNLOCK}, shut_down_in_sleep=total).run()
        self.assertEqual(outcome.log, log((n, ALREADY) for n in range(total - 1439, total + 1)))
        # The console counts what is held: never more than a day's.
        self.assertEqual(outcome.stdout.count(f"{HELD}1440\n".encode()), total - 1 - 1439)
        self.assertEqual(outcome.sleeps, [60] * total)
        # All of them in one append.
        self.assertEqual(len([call for call in outcome.su if call.startswith("[-c][echo ")]), 1)

    def test_the_log_holds_a_day_at_most_once_the_held_entries_are_written(self):
        # The pass after the flush of a day's entries starts the log afresh,
        # as the 1,441st entry would make it more than a day.
        total = 1501
        outcome = Device(locked=True, after_getenforce={total - 1: UNLOCK},
                         shut_down_in_sleep=total).run()
        self.assertEqual(outcome.log, log([(total, ALREADY)]))
        self.assertEqual(outcome.stdout.count(CLEARED.encode()), 4)

    def test_entries_wait_for_the_log_folder_once_unlocked(self):
        # The folder is gone at the unlock: the entries wait on, SELinux
        # guarded, until it is made again.
        outcome = Device(locked=True, log_folder=False, after_getenforce={2: UNLOCK},
                         shut_down_in_sleep=4).run()
        self.assertEqual(outcome.stdout, start() + held([ALREADY] * 4))
        self.assertEqual(outcome.stderr, b"")
        self.assertIsNone(outcome.log)
        # One pass soon after the unlock, for the folder that the guard
        # makes; where it is not made, the passes go back to once a minute
        # (each a su call, which the manager may show).
        self.assertEqual(outcome.sleeps, [60, 5, 60, 60])

    def test_what_stands_in_the_folders_way_holds_the_entries(self):
        # A file or a link by the folder's name is no folder, nor a folder or
        # a link where the log goes its file: the entries wait for the guard
        # to make them so, and the appends run as root never reach wherever
        # a link points. Unlocked from the start, or locked
        # until the second pass.
        link = f"{BUSYBOX} ln -s"
        in_the_way = [  # what, the shell line that puts it there
            ("a file", f"echo x >{LOG_FOLDER}"),
            ("a dangling link", f"{link} /data/nowhere {LOG_FOLDER}"),
            ("a link to a folder", f"{link} {ELSEWHERE_FOLDER} {LOG_FOLDER}"),
            ("a link to the log's folder", f"{link} {ELSEWHERE_FOLDER}/vuzev {LOG_FOLDER}"),
            # Where the log goes: appended to, a folder would end the run at
            # each pass, and a link would be followed.
            ("a folder where the log goes", f"mkdir -p {LOG_PATH}"),
            ("a link where the log goes",
             f"mkdir -p {LOG_FOLDER} && {link} {ELSEWHERE_FOLDER}/vuzev/log {LOG_PATH}"),
        ]
        for what, put in in_the_way:
            for locked in (False, True):
                with self.subTest(what, locked=locked):
                    made = f"mkdir -p {ELSEWHERE_FOLDER}/vuzev && {put}"
                    outcome = Device(locked=locked, log_folder=False, shut_down_in_sleep=3,
                                     after_getenforce={1: made} if not locked
                                     else {2: f"{UNLOCK} && {made}"}).run()
                    self.assertEqual(outcome.stdout, start() + held([ALREADY] * 3))
                    self.assertEqual(outcome.ended, f"signal {signal.SIGTERM}")
                    self.assertEqual([call for call in outcome.su if "echo" in call], [])
                    self.assertEqual(sorted(path for path in outcome.data
                                            if path.startswith(ELSEWHERE_FOLDER)),
                                     [ELSEWHERE_FOLDER, f"{ELSEWHERE_FOLDER}/vuzev"])

    def test_held_entries_are_kept_where_su_fails_or_hangs_at_their_append(self):
        # Unlocked in the fourth pass, whose append of the four entries
        # fails or hangs, and the next pass's of the five, or not.
        for kind in ("fail", "hang"):
            for faults in (("echo-1",), ("echo-1", "echo-2")):
                with self.subTest(kind=kind, faults=faults):
                    outcome = Device(locked=True, after_getenforce={4: UNLOCK},
                                     su_faults={fault: kind for fault in faults},
                                     shut_down_in_sleep=4 + len(faults)).run()
                    # Each hang takes the 30 s of the deadline.
                    hung = 30 if kind == "hang" else 0
                    times = [60 * (n - 1) + hung * max(0, min(len(faults), n - 4))
                             for n in range(1, 6 + len(faults) - 1)]
                    self.assertEqual(outcome.log, b"".join(
                        log([(1, ALREADY)], start=CLOCK_START + t) for t in times))
                    # One supervisor guarded throughout, and said why the
                    # entries wait on.
                    self.assertEqual(outcome.ended, f"signal {signal.SIGTERM}")
                    self.assertEqual(outcome.stderr, b"")
                    self.assertEqual(outcome.stdout.count(FLUSH_FAILED.encode()), len(faults))
                    self.assertEqual(outcome.stdout.count(CLEARED.encode()), 2)

    def test_a_folder_taken_away_holds_the_entries_until_it_is_made_again(self):
        # Taken away after the first append, by an app with access to all
        # files, say: before the second pass's look, or while its append ran
        # (the append failing as the folder goes), or again at every pass
        # for two minutes. The run goes on, and the entries held meanwhile
        # reach the folder made again (as by the guard) in the pass after.
        remove = f"rm -r {LOG_FOLDER}"
        made = f"mkdir {LOG_FOLDER}"
        cases = [  # the device's faults; the passes that find it gone; the times of the passes logged
            ("before the look", {"after_append": {1: remove}, "after_getenforce": {3: made}},
             [2], [60, 65, 125]),
            # su fails from then on: the held entries wait on.
            ("while the append runs", {"su_fails_from_append": 2, "after_append": {2: remove},
                                       "after_getenforce": {3: made}},
             [2], None),
            ("again and again", {"after_append": {1: remove},
                                 "after_getenforce": {n: f"{made} && {remove}" for n in (2, 3, 4)}
                                 | {5: made}},
             [2, 3, 4], [60, 65, 125, 185, 245]),
        ]
        for what, faults, found_gone, logged in cases:
            with self.subTest(what):
                outcome = Device(shut_down_in_sleep=len(found_gone) + 3, **faults).run()
                self.assertEqual(outcome.ended, f"signal {signal.SIGTERM}")
                self.assertNotIn(NOT_WRITTEN, outcome.stderr)
                console = outcome.stdout.decode()
                self.assertEqual(console.count(HELD), len(found_gone), console)
                # The first held pass's soon pass, then the minute's.
                self.assertEqual(outcome.sleeps, [60, 5] + [60] * (len(found_gone) + 1))
                if logged is not None:
                    self.assertEqual(outcome.log, b"".join(log([(1, ALREADY)], start=CLOCK_START + t)
                                                           for t in logged))

    def test_a_log_made_too_large_to_append_to_is_started_afresh(self):
        # An app with access to all files lengthens the log after the first
        # append: beyond what ext4 takes (no append after goes through), or
        # only beyond a day of entries (appends go on). The first is started
        # afresh as a start clears it, with the second pass's entry, and the
        # run goes on; the second is appended to as it is.
        too_large = f"/system/bin/toybox truncate -s {(16 << 40) - 4096} {LOG_PATH}"
        larger = f"/system/bin/toybox truncate -s 200000 {LOG_PATH}"
        restarted = (ALREADY + "\n" + append_line(2, ALREADY) + LOG_CHANGED + CLEARED + append_line(2, ALREADY)
                     + WRITTEN).encode()
        cases = [(too_large, restarted, log([(2, ALREADY), (3, ALREADY)])),
                 (larger, passes([ALREADY], first=2), None)]
        for lengthened, second_pass, logged in cases:
            with self.subTest(lengthened):
                outcome = Device(after_append={1: lengthened}, shut_down_in_sleep=3).run()
                self.assertEqual(outcome.ended, f"signal {signal.SIGTERM}")
                self.assertNotIn(NOT_WRITTEN, outcome.stderr)
                self.assertEqual(outcome.stdout, start() + passes([ALREADY]) + second_pass
                                 + passes([ALREADY], first=3))
                if logged is not None:
                    self.assertEqual(outcome.log, logged)
                else:
                    self.assertEqual(len(outcome.log), 200000 + 2 * len(log([(2, ALREADY)])))

    def test_a_log_taken_away_with_its_folder_is_a_new_log_once_it_is_made_again(self):
        # 1,000 entries held while locked, written at the unlock; the folder
        # taken away after that append and made again two passes later: the
        # new log starts with the held entry and holds every pass after it
        # until the count of passes since the unlock's clearing reaches a
        # day. The entries that went with the folder are not counted
        # against it, or it would be started afresh 441 entries in.
        total, unlocked = 1500, 1000
        outcome = Device(locked=True, after_getenforce={unlocked: UNLOCK, unlocked + 2: f"mkdir {LOG_FOLDER}"},
                         after_append={1: f"rm -r {LOG_FOLDER}"}, shut_down_in_sleep=total).run()
        self.assertEqual(outcome.ended, f"signal {signal.SIGTERM}")
        entries = outcome.log.splitlines(True)
        self.assertEqual(len(entries), total - unlocked)
        self.assertEqual(b"".join(entries[:2]), log([(1, ALREADY)], start=CLOCK_START + 60 * unlocked)
                         + log([(1, ALREADY)], start=CLOCK_START + 60 * unlocked + 5))
        # At the start, and at the unlock: never since.
        self.assertEqual(outcome.stdout.count(CLEARED.encode()), 2)

class FailedSwitch(unittest.TestCase):
    def test_a_switch_that_fails_is_logged_as_failed(self):
        denied = b"setenforce: Couldn't set enforcing status to '1': Permission denied\n"
        cases = [  # the phone, the statuses of passes 1 to 4, what setenforce says
            (Device(mode="Permissive", setenforce_refusals=100), [NOT_SWITCHED] * 4, denied * 4),
            (Device(mode="Disabled"), [NOT_SWITCHED] * 4, b"setenforce: SELinux is disabled\n" * 4),
            (Device(mode="Permissive", setenforce_refusals=1),
             [NOT_SWITCHED, SWITCHED, ALREADY, ALREADY], denied),
        ]
        for device, statuses, message in cases:
            with self.subTest(mode=device.mode, refusals=device.setenforce_refusals):
                device.su_fails_from_append = 4
                outcome = device.run()
                # The run goes on, and every pass tries again.
                self.assertEqual(outcome.stdout,
                                 start() + passes(statuses[:3]) + failing_pass(4, statuses[3]))
                self.assertEqual(outcome.stderr, message + NOT_WRITTEN)
                self.assertEqual(outcome.log, log(enumerate(statuses[:3], 1)))
                self.assertEqual(outcome.setenforce, ["[1]"] * statuses.count(NOT_SWITCHED)
                                 + ["[1]"] * statuses.count(SWITCHED))
                self.assertEqual(outcome.sleeps, [60, 60, 60])


class EverySu(unittest.TestCase):
    """Every kind of su runs the supervisor's commands alike, as root."""

    def test_passes_on_each_kind(self):
        for kind in SU_KINDS:
            with self.subTest(kind=kind):
                outcome = Device(su_kind=kind, mode="Permissive", su_fails_from_append=3).run()
                statuses = [SWITCHED, ALREADY]
                self.assertEqual(outcome.stdout,
                                 start() + passes(statuses) + failing_pass(3, ALREADY))
                self.assertEqual(outcome.log, log(enumerate(statuses, 1)))
                self.assertEqual(outcome.setenforce, ["[1]"])
                self.assertEqual(outcome.su, [LIST_CALL, *pass_calls(1, SWITCHED),
                                              *pass_calls(2, ALREADY), *pass_calls(3, ALREADY)])
                self.assertEqual(outcome.module_dir, INSTALLED)

    def test_removal_on_each_kind(self):
        for kind in SU_KINDS:
            with self.subTest(kind=kind):
                outcome = Device(su_kind=kind, module_entries=["module.prop"],
                                 program_path=ELSEWHERE).run()
                self.assertEqual(outcome.stdout, looked(b"module.prop\n"))
                self.assertEqual(outcome.su, [LIST_CALL, REMOVE_CALL])
                self.assertIsNone(outcome.module_dir)
                self.assertEqual(outcome.killall, ["[zuzaradozaru]"])
                self.assertEqual(outcome.ended, "signal 15")

    def test_commands_in_several_words_fail_where_su_does_not_join_them(self):
        words_apart = [f"su -c ls {MODULE_DIR}/", "su -c setenforce 1",
                       f'su -c echo "{entry(1, SWITCHED)}" >> {LOG_PATH}', f"su -c rm -r {MODULE_DIR}/"]
        cases = [  # kind, what they print on stderr
            # ls lists the working directory, setenforce and rm get no
            # argument, echo prints an empty line.
            ("pass-through", b"usage: setenforce [Enforcing|Permissive|1|0]\n"
                             b"rm: Needs 1 argument (see \"rm --help\")\n"),
            # The second word is taken for the user to run as: uid 1 may
            # not switch SELinux, and no user has a path for a name.
            ("getopt", f"su: Unknown id: {MODULE_DIR}/\n"
                       "setenforce: Couldn't set enforcing status to '': Permission denied\n"
                       f"su: Unknown id: {entry(1, SWITCHED)}\nsu: Unknown id: -r\n".encode()),
        ]
        for kind, errors in cases:
            with self.subTest(kind=kind):
                if kind == "getopt" and not ALL_IDS:
                    self.skipTest("su runs as uid 1: run as root")
                outcome = Device(su_kind=kind, mode="Permissive", instant_clock=False,
                                 command=["/system/bin/sh", "-c", "; ".join(words_apart)]).run()
                self.assertNotIn(b"zuzaradozaru", outcome.stdout)
                self.assertEqual(outcome.stderr, errors)
                self.assertEqual(outcome.setenforce, [""])
                self.assertEqual(outcome.log, b"\n" if kind == "pass-through" else b"")
                self.assertEqual(outcome.module_dir, INSTALLED)


class Removal(unittest.TestCase):
    def assert_removed_and_stopped(self, outcome, listing, su_calls=(LIST_CALL, REMOVE_CALL)):
        self.assertEqual(outcome.stdout, looked(listing))
        self.assertEqual(outcome.su, list(su_calls))
        self.assertEqual(outcome.killall, ["[zuzaradozaru]"])
        self.assertEqual(outcome.sleeps, [])
        self.assertIsNone(outcome.log)

    def test_module_directory_without_the_program(self):
        outcome = Device(module_entries=["module.prop", "service.sh"],
                         program_path=ELSEWHERE).run()
        self.assert_removed_and_stopped(outcome, b"module.prop\nservice.sh\n")
        self.assertEqual(outcome.stderr, b"")
        self.assertIsNone(outcome.module_dir)
        self.assertEqual(outcome.ended, "signal 15")

    def test_module_directory_missing(self):
        outcome = Device(module_entries=None, program_path=ELSEWHERE).run()
        self.assert_removed_and_stopped(outcome, b"")
        self.assertEqual(outcome.stderr,
                         f"ls: {MODULE_DIR}/: No such file or directory\n"
                         f"rm: {MODULE_DIR}: No such file or directory\n".encode())
        self.assertEqual(outcome.ended, "signal 15")

    def test_running_under_another_name_ends_with_status_1(self):
        outcome = Device(module_entries=["module.prop"], program_path="/sim/bin/other").run()
        self.assert_removed_and_stopped(outcome, b"module.prop\n")
        self.assertEqual(outcome.stderr, b"killall: zuzaradozaru: No such process\n")
        self.assertEqual(outcome.ended, "exit 1")
        self.assertIsNone(outcome.module_dir)

    def test_no_su_is_no_uninstall(self):
        # The listing fails, but the program is there: the supervisor
        # guards on, as far as it can without su.
        outcome = Device(su=False, program_path=ELSEWHERE).run()
        self.assertEqual(outcome.stdout, start(b"", listed=False) + failing_pass(1, NOT_SWITCHED))
        self.assertEqual(outcome.stderr, b"E: sh: su: inaccessible or not found\n" * 4 + NOT_WRITTEN)
        self.assertEqual(outcome.ended, "exit 1")
        self.assertEqual(outcome.killall, [])
        self.assertEqual(outcome.module_dir, INSTALLED)

    def test_the_listing_decides(self):
        cases = [  # entries of the module directory, whether passes run
            (["zuzaradozaru"], True),
            (["old-zuzaradozaru.bak"], True),
            # One listing line longer than the 127 bytes read at a time,
            # with the name across the boundary and wholly past it.
            (["a" * 120 + "zuzaradozaru"], True),
            (["a" * 200 + "zuzaradozaru"], True),
            (["a" * 250], False),
            (["zuzaradozar", "u"], False),
            (["Zuzaradozaru"], False),
            ([], False),
        ]
        for entries, found in cases:
            with self.subTest(entries=entries):
                outcome = Device(module_entries=entries, program_path=ELSEWHERE,
                                 su_fails_from_append=2).run()
                listing = "".join(e + "\n" for e in sorted(entries)).encode()
                if found:
                    self.assertEqual(outcome.stdout, start(listing) + passes([ALREADY])
                                     + failing_pass(2, ALREADY))
                    self.assertEqual(outcome.ended, "exit 1")
                    self.assertEqual(outcome.killall, [])
                    self.assertEqual(outcome.module_dir, sorted(entries))
                else:
                    self.assert_removed_and_stopped(outcome, listing)
                    self.assertEqual(outcome.ended, "signal 15")


class OneStream(unittest.TestCase):
    """stdout and stderr in one file keep the order in which things happened."""

    def test_order(self):
        cases = [
            (Device(after_getenforce={1: READ_ONLY_FOLDER}, host_paths=["/usr/bin/mount"]),
             start() + failing_pass(1, ALREADY) + READ_ONLY + NOT_WRITTEN),
            (Device(module_entries=None, program_path=ELSEWHERE),
             (CLEARED + "当前文件名：src/Main.cpp\n"
              f"ls: {MODULE_DIR}/: No such file or directory\n\n"
              f"rm: {MODULE_DIR}: No such file or directory\n").encode()),
        ]
        for device, console in cases:
            with self.subTest(device=device):
                self.assertEqual(device.run(one_stream=True).stdout, console)


class KernelEvents(unittest.TestCase):
    """The kernel's announcements and audit records: a switch between passes
    brings the next pass at once, and its records, which come a moment after
    the announcement, are read while that pass reads the mode, before it
    tells its status; and on a device whose kernel sends what a phone's sends
    on each switch, the writer is named."""

    def test_the_switchs_records_are_read_in_the_pass_it_brings(self):
        told = (f"{ORIGIN}已结束的进程 setenforce\ta process that had ended before it could be "
                "read\tvia setenforce, pid 999999999, u:r:magisk:s0\n").encode()
        cases = [  # the phone, the console of the first pass and of the second
            # At once: the second pass's time is the first's.
            ({}, passes([ALREADY]), passes([ALREADY])),
            # Held, as before the owner's first unlock.
            ({"locked": True}, held([ALREADY]), held([ALREADY], first=2)),
        ]
        for device, first, second in cases:
            with self.subTest(**device):
                # Shut down in the minute's wait after the second pass.
                outcome = Device(switch_in_wait=1, shut_down_in_sleep=1, **device).run()
                self.assertEqual(outcome.stdout, looked() + (NO_REFLEX + NO_POLICY).encode() + first + told + second)
                self.assertEqual(outcome.sleeps, [60])

    def test_a_switch_wakes_a_pass_at_once_and_its_writer_is_named(self):
        # Once the second pass is logged, Magisk runs another module's boot
        # script, which switches SELinux off while the supervisor waits.
        waits = (f"tries=0; until [ \"$(grep -c '' {LOG_PATH} 2>/dev/null)\" -ge $1 ] || "
                 "[ $tries -ge 1000 ]; do sleep 0.01; tries=$((tries + 1)); done")
        script = (f"entries() {{ {waits}; }}\n{MODULE_DIR}/zuzaradozaru &\nentries 2\n"
                  f"{' '.join(managed('magisk', 'boot', 'foo'))}\nentries 3\nkill $!\n")
        outcome = Device(selinux_kernel=True, manager="magisk", command=["/system/bin/sh", "/sim/case"],
                         wait_for_all=True, read_files=("/sys/fs/selinux/enforce",), files={
                             "/sim/case": (script, 0o644),
                             "/data/adb/modules/foo/module.prop": (b"id=foo\nname=Foo\n", 0o644),
                             "/data/adb/modules/foo/service.sh": (b"setenforce 0\n", 0o644)}).run()
        told = [line for line in outcome.stdout.decode().splitlines() if line.startswith(ORIGIN)]
        self.assertEqual(len(told), 1, outcome.stdout.decode())
        self.assertRegex(told[0], f"^{ORIGIN}模块 Foo（foo）\tthe module Foo \\(foo\\)\tvia setenforce, pid "
                                  r"\d+, u:r:magisk:s0, command line: /system/bin/sh /system/bin/setenforce 0$")
        # The pass it woke is in the minute of the one before, not a minute later.
        times = [line[:24] for line in outcome.log.decode().splitlines()]
        self.assertEqual(times, [entry(1, "")[:24], entry(2, "")[:24], entry(2, "")[:24]])
        self.assertEqual(outcome.files["/sys/fs/selinux/enforce"].strip(), b"1")


if __name__ == "__main__":
    unittest.main()

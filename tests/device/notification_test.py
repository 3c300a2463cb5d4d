"""The guard's notifications of switches and of a su that does not answer, and where they cannot be posted."""

import os
import re
import unittest

from device import HERE, MANAGER_BUSYBOX, MODULE_DIR, needs_all_ids
from expected import ALREADY, CANNOT_TELL, SWITCHED, log
from booting import ENFORCING, PROGRAM, SWITCHED_BACK, TIME, boot, shows, starts, status, switched_by, watched


def notified(**device):
    """The notifications posted on a phone with Android 13, whose supervisor
    ends once it has made the appends that after_append names."""
    outcome = boot(**{"properties": {"ro.build.version.sdk": "33"}, **device})
    return outcome, [re.fullmatch(r"\[uid (\d+)\]\[notification\]\[post\]\[-S\]\[bigtext\]\[-t\]"
                                  r"\[([^]]*)\]\[vuzev\]\[([^]]*)\]", call).groups()
                     for call in outcome.cmd]


COULD_NOT = "SELinux 无法改回强制执行 / could not be switched back"
# Why nobody is named (中文, English): the switch was found by the first
# pass of the guard's first supervisor, or of a later one, or the supervisor
# cannot tell who switches (the device's kernel records nothing that it may
# read).
BEFORE_THE_GUARD = ("；它在守护启动之前已被切换，无从得知切换者",
                    "; it had been switched before the guard started, so who did it cannot be told")
WHILE_NONE_RAN = ("；它在守护程序未运行时被切换，无从得知切换者",
                  "; it was switched while no supervisor ran, so who did it cannot be told")
zh, en = CANNOT_TELL.rstrip("\n").split("\t")
NO_RECORDS = ("；" + zh, "; " + en)


def told(title, switched, failed, why=BEFORE_THE_GUARD):
    what = (f"已改回{why[0]}。At {{0}} SELinux was not enforcing and was switched back{why[1]}."
            if title == SWITCHED_BACK else
            f"无法改回{why[0]}。At {{0}} SELinux was not enforcing and could not be switched back{why[1]}.")
    return (re.escape(f"@ SELinux 不是强制模式，{what} 自守护启动以来改回 {switched} 次，无法改回 {failed} 次。"
                      f"Since the guard started: switched back {switched}, could not {failed}.")
            .replace("@", TIME).replace(re.escape("{0}"), TIME))


@needs_all_ids  # posted as the Shell user
class Notification(unittest.TestCase):
    def assert_told(self, notifications, expected):
        self.assertEqual(len(notifications), len(expected), notifications)
        for (uid, title, text), (wanted_title, *counts) in zip(notifications, expected):
            self.assertEqual((uid, title), ("2000", wanted_title))
            self.assertRegex(text, "^" + told(wanted_title, *counts) + "$")

    def test_what_is_told(self):
        ended = {"after_append": {4: f"rm {PROGRAM}"}, "su_fails_from_append": 5}
        # The phone, the notifications: title, switched back, could not, and
        # why nobody is named where the guard's first pass did not find it.
        cases = [
            ({"mode": "Permissive"}, [(SWITCHED_BACK, 1, 0)]),
            ({"mode": "Permissive", "setenforce_refusals": 1}, [(COULD_NOT, 0, 1)]),
            # A storm: switched off at every pass, one notification in the minute.
            ({"mode_texts": [b"Permissive\n"] * 4}, [(SWITCHED_BACK, 1, 0)]),
            # Android 10, the first with cmd notification.
            ({"mode": "Permissive", "properties": {"ro.build.version.sdk": "29"}}, [(SWITCHED_BACK, 1, 0)]),
            ({"mode": "Enforcing"}, []),
            # Switched after the first pass: the supervisor cannot tell who did.
            ({"mode_texts": [b"Enforcing\n", b"Permissive\n"]}, [(SWITCHED_BACK, 1, 0, NO_RECORDS)]),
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

    def test_a_switch_found_by_a_later_supervisor_names_no_one(self):
        # The first supervisor ends at its second append, which su fails;
        # the next one's first pass finds SELinux permissive.
        _, notifications = notified(mode_texts=[b"Enforcing\n", b"Enforcing\n", b"Permissive\n"],
                                    su_faults={"echo-2": "fail"}, after_append={3: f"rm {PROGRAM}"},
                                    su_fails_from_append=4)
        self.assert_told(notifications, [(SWITCHED_BACK, 1, 0, WHILE_NONE_RAN)])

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


if __name__ == "__main__":
    unittest.main()

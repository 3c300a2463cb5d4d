"""A su that fails or does not answer, once, on the kernel rig: enforcing again, and the owner told."""

import re
import unittest
from dataclasses import dataclass

from vm import THROUGH_MAGISK_SU  # first: it puts the simulated device's modules on the path
# setUpModule boots every chosen case at once, for the cases of all the files.
from rig_cases import (A_PASS, DEADLINE, ENFORCE, MINUTE, PROGRAM, cpu_share, kinds, messages, results,
                       setUpModule)  # noqa: F401
from expected import ALREADY, NOT_SWITCHED, REMOVE_CALL, SWITCHED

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
                # The word that would end the reflex's thread, where it runs.
                stop = [fd for fd, kind in fds.items() if kind == "anon_inode:[eventfd]"]
                self.assertEqual(len(stop), len(reflex), fds)
                # The folder in /proc of the writer read last, where one was.
                writer = [fd for fd, kind in fds.items() if re.fullmatch(r"/proc/\d+", kind)]
                self.assertLessEqual(len(writer), 1, fds)
                self.assertEqual({fd: fds[fd] for fd in fds.keys() - sockets - set(reflex) - set(stop)
                                  - set(writer)},
                                 {"0": "/dev/null", "1": "pipe", "2": "/dev/null", "8": PROGRAM})

    def test_supervisor_idle_while_a_command_does_not_answer(self):
        for case in HANGS:
            with self.subTest(case=case):
                found = results(case)
                for hung_at, measured in zip(found["hung_at"], found["hang_cpu"]):
                    until, ticks = measured.split()
                    self.assertLess(cpu_share(ticks, float(until) - float(hung_at)), 0.1, measured)


if __name__ == "__main__":
    unittest.main()

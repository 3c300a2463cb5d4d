"""The module's Action button on a simulated phone: what it tells the owner."""

import calendar
import re
import time
import unittest

from device import (BUSYBOX, HOLD, LOG_FOLDER, MODULE_DIR, Device, after_boot, ctime, managed,
                    module_scripts)
from expected import ALREADY, JANUARY_4, NOT_SWITCHED, SWITCHED, log

ACTION = f"{MODULE_DIR}/action.sh"
# The ways the owner runs it: the manager's button, and the phone's shell.
WAYS = {"manager": " ".join(managed("magisk", "action")), "shell": f"/system/bin/sh {ACTION}"}


def phone(command, **device):
    return Device(manager="magisk", files=module_scripts("service.sh", "action.sh"),
                  command=[BUSYBOX, "sh", "-c", command], **device)


class Action(unittest.TestCase):
    def test_guard_running_and_its_log(self):
        # Pass 1 cannot switch, pass 2 switches, passes 3 and 4 find it enforcing.
        statuses = [NOT_SWITCHED, SWITCHED, ALREADY, ALREADY]
        entries = log(enumerate(statuses, 1), JANUARY_4).decode()
        for way, action in WAYS.items():
            with self.subTest(way=way):
                before = time.time()
                outcome = phone(after_boot(4, action), clock_start=JANUARY_4, mode="Permissive",
                                setenforce_refusals=1, after_append={4: HOLD}).run()
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                shown = outcome.stdout.decode()
                guard = re.fullmatch(r"守护：运行中，进程 (\d+)，始于 (.{24})\n"
                                     r"Guard: running, process \1, since \2\n(.*)", shown, re.S)
                self.assertIsNotNone(guard, shown)
                since = calendar.timegm(time.strptime(guard[2], "%a %b %d %H:%M:%S %Y"))
                self.assertLess(abs(since - before), 60)
                self.assertEqual(guard[3], "SELinux 现在 / now: Enforcing\n"
                                 f"日志：4 次检查，始于 {ctime(JANUARY_4)}\n"
                                 f"Log: 4 passes since {ctime(JANUARY_4)}\n"
                                 "  已为强制执行 / found enforcing: 2\n"
                                 "  已改回强制执行 / switched back: 1\n"
                                 "  无法改回 / could not switch: 1\n"
                                 "最新记录 / newest entries:\n" + entries)
                # It only read.
                self.assertEqual(outcome.log, entries.encode())
                self.assertEqual(outcome.setenforce, ["[1]", "[1]"])

    def test_newest_ten_of_a_long_log(self):
        statuses = [ALREADY] * 30
        outcome = phone(after_boot(30, WAYS["manager"]), after_append={30: HOLD}).run()
        shown = outcome.stdout.decode().splitlines()
        self.assertIn("Log: 30 passes since " + ctime(Device().clock_start), shown)
        self.assertEqual(shown[-11:], ["最新记录 / newest entries:",
                                       *log(enumerate(statuses, 1)).decode().splitlines()[-10:]])

    def test_what_stands_in_the_way(self):
        not_running = "守护：未运行（重启手机即可启动）/ Guard: not running (a reboot starts it)\n"
        cases = [  # the phone, the command, what the action says
            ("locked", phone(WAYS["manager"], locked=True),
             not_running + "SELinux 现在 / now: Enforcing\n日志：手机开机后尚未解锁，暂时无法读取\n"
             "Log: the phone has not been unlocked since boot, so it cannot be read yet\n"),
            ("no folder", phone(WAYS["manager"], log_folder=False),
             not_running + "SELinux 现在 / now: Enforcing\n"
             f"日志：日志文件夹不存在 / Log: the log folder is missing ({LOG_FOLDER})\n"),
            ("empty", phone(WAYS["shell"], log=b"", mode="Permissive"),
             not_running + "SELinux 现在 / now: Permissive\n日志：还没有记录 / Log: empty, no pass logged yet\n"),
        ]
        for name, device, shown in cases:
            with self.subTest(name):
                outcome = device.run()
                self.assertEqual(outcome.stdout.decode(), shown)
                self.assertEqual(outcome.su, [])

    def test_guard_between_two_supervisors(self):
        # The first append fails, the supervisor ends, the guard waits its minute.
        outcome = phone(after_boot(0, WAYS["manager"]), su_fails_from_append=1).run()
        shown = outcome.stdout.decode().splitlines()
        self.assertRegex(shown[0], r"^守护：运行中，进程 \d+，")
        self.assertEqual(shown[2], "  守护程序将在一分钟内重新启动 / the supervisor starts again "
                                   "within a minute")


if __name__ == "__main__":
    unittest.main()

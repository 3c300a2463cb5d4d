"""The module's Action button on a simulated phone: what it tells the owner."""

import calendar
import itertools
import re
import time
import unittest

from device import (ALL_IDS, BUSYBOX, GUARD_CAUGHT_UP, HOLD, LOG_FOLDER, LOG_PATH, MODULE_DIR, Device, after_boot,
                    ctime, managed, module_scripts)
from expected import ALREADY, CANNOT_TELL, JANUARY_4, NO_POLICY, NOT_SWITCHED, SWITCHED, entry, log
from switching import (SECONDS, SWITCHES_PATH, SWITCHING, WHO_UNKNOWN_PATH, module_origin, origin,
                       record, switching)

ACTION = f"{MODULE_DIR}/action.sh"
# The ways the owner runs it: the manager's button, and the phone's shell.
WAYS = {"manager": " ".join(managed("magisk", "action")), "shell": f"/system/bin/sh {ACTION}"}
NOT_RUNNING = (f"守护：未运行（重启手机，或以 root 运行 sh {MODULE_DIR}/service.sh，即可启动）\n"
               f"Guard: not running (a reboot, or sh {MODULE_DIR}/service.sh as root, starts it)\n")
ENFORCING = "SELinux 现在 / now: Enforcing\n"
EMPTY = "日志：还没有记录 / Log: empty, no pass logged yet\n"
# A day, its counts all different; and a few passes, likewise.
DAY = [ALREADY] * 1440
DAY[99], DAY[199], DAY[299] = NOT_SWITCHED, SWITCHED, SWITCHED
FEW = [NOT_SWITCHED, SWITCHED, ALREADY, SWITCHED, ALREADY, ALREADY]
# What anyone with all-files access may have left in the log, in shared storage.
HOSTILE = {
    "100 MB": lambda: b"not an entry\n" * 8_000_000 + log(enumerate(DAY, 1)),
    "a line of 10 MB": lambda: b"x" * 10_000_000 + b"\n" + log(enumerate(FEW, 1)),
    "not UTF-8": lambda: b"\xff\xfe\x80 \xc3\x28\n" + log(enumerate(FEW, 1)),
    # ESC, BEL, CR, a CSI byte alone and U+009B, the CSI of UTF-8.
    "control codes": lambda: b"\x1b[2J\x1b]0;owned\x07\r\x9b1m\xc2\x9b2J\n" + log(enumerate(FEW, 1)),
    # Bidirectional controls, which would reorder how the line reads.
    "bidirectional controls": lambda: "\u202eevil\u202c \u2066x\u2069\n".encode() + log(enumerate(FEW, 1)),
    # An entry and more on its line, older than the newest ten.
    "an entry with a tail": lambda: (entry(1, ALREADY) + " and more\n").encode()
    + log(enumerate(FEW * 2, 1)),
    # Entries with control codes after them, among the newest.
    "entries with tails": lambda: log(enumerate(FEW, 1))
    + f"{entry(7, SWITCHED)}\x1b[2J\n{entry(8, NOT_SWITCHED)}\x07\n".encode(),
    "a tab": lambda: log(enumerate(FEW, 1)) + b"\x1b[2J\tx\x07\n",
}


# Who switched SELinux to permissive, as the action tells it.
SWITCHERS = ("切换为宽容模式者（自守护启动以来，最新在前）/ who switched SELinux to permissive since the "
             "guard started, newest first:\n")
NO_ONE = ("切换为宽容模式者：自守护启动以来没有记录 / who switched SELinux to permissive: none recorded since "
          "the guard started\n")
# Why the supervisor cannot tell, as the action tells it.
NOT_TOLD = CANNOT_TELL.replace("\t", "\n")
# The simulated phone has no selinuxfs: no policy to read.
NO_POLICY_TOLD = NO_POLICY.replace("\t", " / ")
A, B, C = (module_origin(number) for number in (1, 2, 3))
# Switches as the guard records them: its time, who.
AT = [f"2026-12-22 01:0{minute}:00" for minute in range(10)]


def told_switches(origins, newest, more=0, foreign=0):
    """What the action says of the origins (count, last time, who) and the
    newest switch (time, who)."""
    shown = SWITCHERS + "".join(f"  {count}× {who[0]} / {who[1]} · 最近 last {time}\n"
                                for count, time, who in origins)
    if more:
        shown += f"  另有 {more} 个 / {more} more\n"
    shown += f"  最近一次 / the newest: {newest[0]} {newest[1][2]}\n"
    if foreign:
        shown += f"切换记录中不是守护写的行 / lines of the record not written by the guard: {foreign}\n"
    return shown


def state_switches(origins, newest, more=0, foreign=0):
    """What action.sh state says of them."""
    return ("switches=readable\n" + "".join(f"switch={count}\t{time}\t{who[0]}\t{who[1]}\n"
                                             for count, time, who in origins)
            + f"switch_more={more}\nswitch_newest={newest[0]}\t{newest[1][2]}\nswitch_foreign={foreign}\n")


def switch_lines(shown):
    """The action's lines of who switched: after the mode, before the log."""
    return shown.split(ENFORCING, 1)[1].split("日志：", 1)[0]


def state_lines(shown):
    """action.sh state's of them."""
    return "".join(line + "\n" for line in shown.splitlines()
                   if line.startswith(("switch", "cannot_tell=")))


# A shell line: the stat of each process with the guard's command line, the
# guard's and its subshells', each on a line of its own after "stat: ".
GUARD_STATS = ("for p in /proc/[0-9]*; do c=; { read -r c <$p/cmdline; } 2>/dev/null; "
               f"case $c in *sh{MODULE_DIR}/service.shguard) read -r s <$p/stat && echo \"stat: $s\";; "
               "esac; done")


def phone(command, files=(), **device):
    return Device(manager="magisk",
                  files={**module_scripts("service.sh", "action.sh"), **dict(files)},
                  command=[BUSYBOX, "sh", "-c", command], **device)


def unbooted(command, **device):
    """A phone that runs command without booting: no supervisor, so no
    instant clock (an arm64 one cannot be preloaded into the host's shells)."""
    return phone(command, instant_clock=False, **device)


def timed(action):
    """A shell line: action, then the seconds it took on stderr."""
    return (f"read -r start rest </proc/uptime; {action}; read -r end rest </proc/uptime; "
            'echo "$start $end" >&2')


def report(statuses, others=0):
    """What the action says of a log holding these entries, and others lines besides."""
    counts = [statuses.count(status) for status in (ALREADY, SWITCHED, NOT_SWITCHED)]
    shown = (f"日志：{len(statuses)} 次检查，始于 {ctime(Device().clock_start)}\n"
             f"Log: {len(statuses)} passes since {ctime(Device().clock_start)}\n"
             "  已为强制执行 / found enforcing: {}\n  已改回强制执行 / switched back: {}\n"
             "  无法改回 / could not switch: {}\n").format(*counts)
    if others:
        shown += f"  不是本程序写的行 / lines not written by the supervisor: {others}\n"
    return shown + "最新记录 / newest entries:\n"


class Action(unittest.TestCase):
    def test_guard_running_and_its_log(self):
        # Pass 1 cannot switch, passes 2 and 4 switch, the others find it enforcing.
        modes = [b"Permissive\n", b"Permissive\n", b"Enforcing\n", b"Permissive\n"]
        entries = log(enumerate(FEW, 1), JANUARY_4).decode()
        for way, action in WAYS.items():
            for missing in ((), ("pgrep",)):
                with self.subTest(way=way, missing=missing):
                    before = time.time()
                    outcome = phone(after_boot(6, action), clock_start=JANUARY_4, mode_texts=modes,
                                    setenforce_refusals=1, after_append={6: HOLD},
                                    missing=missing).run()
                    self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                    shown = outcome.stdout.decode()
                    guard = re.fullmatch(r"守护：运行中，进程 (\d+)，始于 (.{24})\n"
                                         r"Guard: running, process \1, since \2\n(.*)", shown, re.S)
                    self.assertIsNotNone(guard, shown)
                    since = calendar.timegm(time.strptime(guard[2], "%a %b %d %H:%M:%S %Y"))
                    self.assertLess(abs(since - before), 60)
                    # The simulated phone's kernel has no audit records.
                    self.assertEqual(guard[3], "SELinux 现在 / now: Enforcing\n" + NOT_TOLD + NO_POLICY_TOLD +
                                     f"日志：6 次检查，始于 {ctime(JANUARY_4)}\n"
                                     f"Log: 6 passes since {ctime(JANUARY_4)}\n"
                                     "  已为强制执行 / found enforcing: 3\n"
                                     "  已改回强制执行 / switched back: 2\n"
                                     "  无法改回 / could not switch: 1\n"
                                     "最新记录 / newest entries:\n" + entries)
                    # It only read.
                    self.assertEqual(outcome.log, entries.encode())
                    self.assertEqual(outcome.setenforce, ["[1]"] * 3)

    def test_counts_are_the_guards_own_whatever_the_log_says(self):
        # The log lies in shared storage, where any app with all-files
        # access may write; the counts come from what the guard saw
        # appended, kept where only root may write, and where the log says
        # otherwise the owner is told so. Here the phone's shell does what
        # such an app may do.
        modes = [b"Permissive\n", b"Permissive\n", b"Enforcing\n", b"Permissive\n"]
        entries = log(enumerate(FEW, 1), JANUARY_4).decode()
        counts = ("日志：6 次检查，始于 {first}\nLog: 6 passes since {first}\n"
                  "  已为强制执行 / found enforcing: 3\n  已改回强制执行 / switched back: 2\n"
                  "  无法改回 / could not switch: 1\n").format(first=ctime(JANUARY_4))
        changed = ("日志与守护的记录不符：其中的条目被改动、删除或添加过（各计数来自守护自己的记录）\n"
                   "The log differs from the guard's record: entries in it were changed, removed or added "
                   "(the counts are the guard's own)\n")
        sed = f"/system/bin/toybox sed -i"
        cases = [  # what the app does, what the log then holds, whether it is told
            ("nothing", ":", entries, False),
            ("entries replaced", f"{sed} 's/{SWITCHED}/{ALREADY}/;s/{NOT_SWITCHED}/{ALREADY}/' {LOG_PATH}",
             entries.replace(SWITCHED, ALREADY).replace(NOT_SWITCHED, ALREADY), True),
            ("entries removed", f"{sed} '/{SWITCHED}/d' {LOG_PATH}",
             "".join(line for line in entries.splitlines(True) if SWITCHED not in line), True),
            ("an entry added", f"echo '{entry(7, SWITCHED, start=JANUARY_4)}' >>{LOG_PATH}",
             entries + entry(7, SWITCHED, start=JANUARY_4) + "\n", True),
            ("the log rewritten as it was", f"cat {LOG_PATH} >/data/local/tmp/log && "
             f"rm {LOG_PATH} && cat /data/local/tmp/log >{LOG_PATH}", entries, False),
            ("the log deleted", f"rm {LOG_PATH}", None, True),
        ]
        # Looked at while the last append runs, or between passes, once it
        # went through.
        moments = {"the append under way": {"after_append": {6: HOLD}},
                   "between passes": {"after_getenforce": {7: HOLD}}}
        for (what, app, held, told), (moment, staged) in itertools.product(cases, moments.items()):
            with self.subTest(what, moment=moment):
                outcome = phone(after_boot(6, f"{app}; {WAYS['manager']}; echo; sh {ACTION} state"),
                                clock_start=JANUARY_4, mode_texts=modes, setenforce_refusals=1,
                                files={"/data/local/tmp/.keep": (b"", 0o644)}, **staged).run()
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                action, state = outcome.stdout.decode().split("\n\n", 1)
                action += "\n"
                self.assertEqual(outcome.log, held.encode() if held is not None else None)
                self.assertEqual(changed in action, told, action)
                self.assertIn(f"\nlog_changed={'yes' if told else ''}\n", state)
                if held is None:
                    self.assertTrue(action.endswith(changed + EMPTY), action)
                    continue
                self.assertIn(counts + "最新记录 / newest entries:\n", action)
                self.assertTrue(action.endswith("".join(held.splitlines(True)[-10:])), action)
                self.assertIn("\nlog_already=3\nlog_switched=2\nlog_failed=1\nlog_others=0\n"
                              f"log_first={ctime(JANUARY_4)}\n", state)

    def test_each_entry_counted_once_and_no_change_told_while_the_log_is_written(self):
        # Read at any moment of a pass, the log is the guard's record of it,
        # or that and the append under way, which may not have reached it
        # yet: each entry is counted once, and no change is told.
        at = "/data/local/tmp/at"
        cases = [  # what, the entries waited for, what stages the moment, the passes counted
            ("the first append under way, the record still empty", 1,
             {"after_append": {1: f": >{at}; {HOLD}"}}, 1),
            ("an append under way that the log does not hold yet", 5,
             {"after_append": {6: f"/system/bin/toybox sed -i '$d' {LOG_PATH}; : >{at}; {HOLD}"}}, 6),
            ("between passes, the last append through", 6,
             {"after_getenforce": {7: f": >{at}; {HOLD}"}}, 6),
        ]
        for what, entries, staged, passes in cases:
            with self.subTest(what):
                outcome = phone(after_boot(entries, f"until [ -e {at} ]; do sleep 0.05; done; {GUARD_CAUGHT_UP}; "
                                                    f"{WAYS['manager']}; echo; sh {ACTION} state"),
                                clock_start=JANUARY_4, files={"/data/local/tmp/.keep": (b"", 0o644)},
                                **staged).run()
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                action, state = outcome.stdout.decode().split("\n\n", 1)
                self.assertIn(f"日志：{passes} 次检查，始于 {ctime(JANUARY_4)}\n", action)
                self.assertIn(f"\nlog_already={passes}\nlog_switched=0\nlog_failed=0\nlog_others=0\n", state)
                self.assertIn("\nlog_changed=\n", state)

    def test_the_guard_shown_is_the_guard_itself(self):
        # Its subshells have its command line too: the guard is the one whose
        # parent is none of them, shown with its own start (the device has
        # no time zone: UTC).
        with open("/proc/stat") as f:
            boot_time = int(re.search(r"^btime (\d+)$", f.read(), re.M)[1])
        ways = {**WAYS, "state": f"sh {ACTION} state"}
        for way, action in ways.items():
            with self.subTest(way=way):
                outcome = phone(after_boot(1, f"{action}; {GUARD_STATS}"), after_append={1: HOLD}).run()
                shown = outcome.stdout.decode()
                stats = {}  # pid: parent, start in clock ticks after boot
                for line in re.findall(r"^stat: (.*)$", shown, re.M):
                    fields = line.rsplit(")", 1)[1].split()
                    stats[int(line.split()[0])] = (int(fields[1]), int(fields[19]))
                guards = [pid for pid, (parent, _) in stats.items() if parent not in stats]
                self.assertEqual(len(guards), 1, shown)
                self.assertGreater(len(stats), 1, shown)  # subshells to tell it from
                since = boot_time + stats[guards[0]][1] // 100
                if way == "state":
                    told = (re.search(r"^guard=(.*)$", shown, re.M)[1],
                            re.search(r"^guard_since=(.*)$", shown, re.M)[1])
                    self.assertEqual(told, (str(guards[0]), str(since)))
                else:
                    told = re.match(r"守护：运行中，进程 (\d+)，始于 (.{24})\n"
                                    r"Guard: running, process \1, since \2\n", shown)
                    self.assertIsNotNone(told, shown)
                    self.assertEqual(told.groups(), (str(guards[0]), time.strftime(
                        "%a %b %e %H:%M:%S %Y", time.gmtime(since))))

    def test_an_app_cannot_pass_for_the_guard_or_the_supervisor(self):
        # Any app may give a process the guard's command line, and another
        # the supervisor's name: neither holds what they hold.
        app = "/usr/bin/setpriv --reuid=10123 --regid=10123 --clear-groups"
        impostors = (f"cp /system/bin/sh /data/local/tmp/zuzaradozaru; "
                     f"{app} /system/bin/sh -c 'sleep 1000; :' sh {MODULE_DIR}/service.sh guard & "
                     f"{app} /data/local/tmp/zuzaradozaru -c 'sleep 1000; :' & tries=0; "
                     f"until {{ {GUARD_STATS}; }} | grep -q stat && /system/bin/toybox pidof zuzaradozaru "
                     ">/dev/null || [ $tries -ge 600 ]; do sleep 0.05; tries=$((tries + 1)); done; "
                     "[ $tries -ge 600 ] || echo impostors >&2; ")
        for way, action in {**WAYS, "state": f"sh {ACTION} state"}.items():
            with self.subTest(way=way):
                if not ALL_IDS:
                    self.skipTest("needs an app's uid: run as root")
                shown = unbooted(impostors + action, files={"/data/local/tmp/.keep": (b"", 0o644)}).run()
                self.assertIn(b"impostors", shown.stderr)
                text = shown.stdout.decode()
                if way == "state":
                    self.assertIn("guard=\nsupervisor=\n", text)
                else:
                    self.assertTrue(text.startswith(NOT_RUNNING + ENFORCING), text)

    def test_newest_ten_of_a_long_log(self):
        statuses = [ALREADY] * 30
        outcome = phone(after_boot(30, WAYS["manager"]), after_append={30: HOLD}).run()
        shown = outcome.stdout.decode().splitlines()
        self.assertIn("Log: 30 passes since " + ctime(Device().clock_start), shown)
        self.assertEqual(shown[-11:], ["最新记录 / newest entries:",
                                       *log(enumerate(statuses, 1)).decode().splitlines()[-10:]])

    def test_what_stands_in_the_way(self):
        cases = [  # the phone, the command, what the action says
            ("locked", unbooted(WAYS["manager"], locked=True),
             NOT_RUNNING + ENFORCING + "日志：手机开机后尚未解锁，暂时无法读取\n"
             "Log: the phone has not been unlocked since boot, so it cannot be read yet\n"),
            ("no folder", unbooted(WAYS["manager"], log_folder=False),
             NOT_RUNNING + ENFORCING +
             f"日志：日志文件夹不存在 / Log: the log folder is missing ({LOG_FOLDER})\n"),
            ("empty", unbooted(WAYS["shell"], log=b"", mode="Permissive"),
             NOT_RUNNING + "SELinux 现在 / now: Permissive\n" + EMPTY),
            ("no log", unbooted(WAYS["shell"]), NOT_RUNNING + ENFORCING + EMPTY),
            ("not a file", unbooted(WAYS["shell"], files={f"{LOG_PATH}/x": (b"", 0o644)}),
             NOT_RUNNING + ENFORCING + f"日志：无法读取 / Log: cannot be read ({LOG_PATH})\n"),
        ]
        for name, device, shown in cases:
            with self.subTest(name):
                outcome = device.run()
                self.assertEqual(outcome.stdout.decode(), shown)
                self.assertEqual(outcome.stderr, b"")
                self.assertEqual(outcome.su, [])

    def test_run_from_its_own_folder(self):
        # By a name without a folder, it finds the facts beside it all the same.
        outcome = unbooted(f"cd {MODULE_DIR} && /system/bin/sh action.sh").run()
        self.assertEqual((outcome.stdout.decode(), outcome.stderr), (NOT_RUNNING + ENFORCING + EMPTY, b""))

    def test_switched_off_in_the_manager(self):
        off = ("模块已在管理器中停用：SELinux 不受守护\n"
               "Switched off in the manager: SELinux is not guarded\n")
        removed = ("模块将在下次重启时移除：SELinux 不受守护\n"
                   "To be removed at the next reboot: SELinux is not guarded\n")
        cases = [  # the manager's flags, what the action says of them
            (("disable",), off),
            (("remove",), removed),
            (("disable", "remove"), removed),
        ]
        for flags, shown in cases:
            with self.subTest(flags=flags):
                files = {f"{MODULE_DIR}/{flag}": (b"", 0o644) for flag in flags}
                outcome = unbooted(WAYS["manager"], files=files).run()
                self.assertEqual(outcome.stdout.decode(), NOT_RUNNING + shown + ENFORCING + EMPTY)
                state = unbooted(f"sh {ACTION} state", files=files).run()
                self.assertIn(f"\nflag={flags[-1]}\n", state.stdout.decode())

    def test_su_that_does_not_answer(self):
        told = re.compile(r"root 管理器的 su 无响应（最近 (\d{4}-\d\d-\d\d \d\d:\d\d)）：命令 30 秒后即被终止，守护继续\n"
                          r"The root manager's su does not answer \(last at \1\): its commands are "
                          r"ended after 30 s, and the guard goes on\n")
        waited = (f"{' '.join(managed('magisk', 'boot'))}; tries=0; "
                  f"until [ -s {MODULE_DIR}/su-unanswered ] || [ $tries -ge 600 ]; do sleep 0.05; "
                  f"tries=$((tries + 1)); done; {WAYS['manager']}; sh {ACTION} state")
        outcome = phone(waited, su_faults={"getenforce-2": "hang"}, after_append={3: HOLD}).run()
        shown = outcome.stdout.decode()
        when = told.search(shown)
        self.assertIsNotNone(when, shown)
        self.assertIn(f"\nsu_unanswered={when[1]}\nsu_deadline=30\n", shown)
        # The deadline is the supervisor's, as the guard recorded it; what
        # the file holds is shown only as the guard writes it.
        cases = [  # what the file holds, when and the deadline shown
            (b"2026-12-23 19:00\t45\n", ("2026-12-23 19:00", "45")),
            (b"?\t?\n", ("?", "?")),
            (b"", None),
            (b"2026-12-23 19:00\n", None),
            (b"\x1b[2J now\t30\n", None),
            (b"2026-12-23 19:00; rm -r /\t30\n", None),
            (b"2026-12-23 19:00\t30; rm -r /\n", None),
            (b"2026-12-23 19:00\t\x1b[2J\n", None),
            (b"2026-12-23 19:00\t30\t30\n", None),
        ]
        for held, shown in cases:
            with self.subTest(held=held):
                files = {f"{MODULE_DIR}/su-unanswered": (held, 0o644)}
                outcome = unbooted(f"{WAYS['manager']}; echo; sh {ACTION} state", files=files).run()
                action, state = outcome.stdout.decode().split("\n\n", 1)
                if shown:
                    self.assertIn(f"（最近 {shown[0]}）：命令 {shown[1]} 秒后即被终止，守护继续\n"
                                  f"The root manager's su does not answer (last at {shown[0]}): its commands "
                                  f"are ended after {shown[1]} s, and the guard goes on\n", action)
                    self.assertIn(f"\nsu_unanswered={shown[0]}\nsu_deadline={shown[1]}\n", state)
                else:
                    self.assertEqual(action + "\n", NOT_RUNNING + ENFORCING + EMPTY)
                    self.assertIn("\nsu_unanswered=\nsu_deadline=\n", state)

    def test_log_folder_taken_away(self):
        # As the guard records each time a pass found the log folder taken
        # away: the last hour's are told, and only lines of its form.
        taken = (b"1000\t2026-12-22 00:05:00\n"  # more than an hour ago
                 b"2000\t2026-12-22 00:22:00\n"
                 b"3000\t\x1b[2J\n"  # not the guard's: no time of its form
                 b"x\t2026-12-22 00:40:00\n"
                 b"4990\t2026-12-22 00:55:00\n")
        outcome = unbooted(f"{WAYS['manager']}; echo; sh {ACTION} state", uptime="5000.00 5000.00",
                           files={f"{MODULE_DIR}/log-taken": (taken, 0o644)}).run()
        action, state = outcome.stdout.decode().split("\n\n", 1)
        self.assertIn("日志文件夹最近一小时内被删除 2 次（最近 2026-12-22 00:55:00）：有人在删除守护的日志，守护每次都"
                      "重建它\nThe log folder was deleted 2 times in the last hour (last at 2026-12-22 00:55:00): "
                      "someone deletes the guard's log; the guard makes it again each time\n", action)
        self.assertIn("\nlog_taken=2\nlog_taken_last=2026-12-22 00:55:00\n", state)
        # None, or none within the hour (an hour ago to the second is past
        # it): nothing told.
        for held in (b"", b"1000\t2026-12-22 00:05:00\n", b"1400\t2026-12-22 00:12:00\n"):
            with self.subTest(held=held):
                outcome = unbooted(f"{WAYS['manager']}; echo; sh {ACTION} state", uptime="5000.00 5000.00",
                                   files={f"{MODULE_DIR}/log-taken": (held, 0o644)}).run()
                action, state = outcome.stdout.decode().split("\n\n", 1)
                self.assertEqual(action + "\n", NOT_RUNNING + ENFORCING + EMPTY)
                self.assertIn("\nlog_taken=0\nlog_taken_last=\n", state)
        # A second short of the hour is within it.
        outcome = unbooted(f"sh {ACTION} state", uptime="5000.00 5000.00",
                           files={f"{MODULE_DIR}/log-taken": (b"1401\t2026-12-22 00:12:01\n", 0o644)}).run()
        self.assertIn("\nlog_taken=1\nlog_taken_last=2026-12-22 00:12:01\n", outcome.stdout.decode())

    def test_guard_between_two_supervisors(self):
        # The first append fails, the supervisor ends, the guard waits its minute.
        for missing in ((), ("pgrep",)):
            with self.subTest(missing=missing):
                outcome = phone(after_boot(0, WAYS["manager"]), su_fails_from_append=1,
                                missing=missing).run()
                shown = outcome.stdout.decode().splitlines()
                self.assertRegex(shown[0], r"^守护：运行中，进程 \d+，")
                self.assertEqual(shown[2], "  守护程序将在一分钟内重新启动 / the supervisor starts "
                                           "again within a minute")

    def test_supervisor_without_its_guard(self):
        # Its guard was killed, say: the supervisor runs on, its program
        # open as the guard started it, but once it ends nothing starts it
        # again.
        started = (f"{MODULE_DIR}/zuzaradozaru 8<{MODULE_DIR}/zuzaradozaru >/dev/null & tries=0; "
                   f"until [ -s {LOG_PATH} ] || [ $tries -ge 600 ]; do sleep 0.05; "
                   f"tries=$((tries + 1)); done; {WAYS['shell']}")
        outcome = phone(started, after_append={1: HOLD}).run()
        self.assertEqual(outcome.stdout.decode(), NOT_RUNNING + (
            "  守护程序仍在运行，但结束后不会再启动 / the supervisor runs, but nothing "
            "starts it again once it ends\n") + ENFORCING + report([ALREADY])
            + log([(1, ALREADY)]).decode())

    def test_log_cleared_while_it_is_read(self):
        # The supervisor removes or empties the log just before or just after
        # the action reads it: here as tail reads it, whatever else reads it.
        entries = log(enumerate(FEW, 1))
        gone = NOT_RUNNING + ENFORCING + EMPTY
        read = NOT_RUNNING + ENFORCING + report(FEW) + entries.decode()
        cases = [  # before tail, after it, what the action says
            (f"rm -f {LOG_PATH}", "", gone),
            (f": >{LOG_PATH}", "", gone),
            ("", f"rm -f {LOG_PATH}", read),
            ("", f": >{LOG_PATH}", read),
        ]
        for before, after, shown in cases:
            with self.subTest(before=before, after=after):
                tail = (f"#!/system/bin/sh\n{before}\n/system/bin/toybox tail \"$@\"\n"
                        f"status=$?\n{after}\nexit $status\n")
                outcome = unbooted(WAYS["shell"], log=entries, missing=("tail",),
                                files={"/system/bin/tail": (tail, 0o755)}).run()
                self.assertEqual(outcome.stdout.decode(), shown)
                self.assertEqual(outcome.stderr, b"")

    def test_hostile_log_is_read_quickly_and_shown_as_text(self):
        few = log(enumerate(FEW, 1)).decode()
        cases = {  # what the action says of each log after the SELinux line
            "100 MB": report(DAY) + log(enumerate(DAY, 1)).decode().split("\n", 1430)[-1],
            "a line of 10 MB": report(FEW, others=1) + "x" * 160 + " …\n" + few,
            "not UTF-8": report(FEW, others=1) + "M-^?M-~M-^@ M-C(\n" + few,
            "control codes": report(FEW, others=1) + "^[[2J^[]0;owned^G^MM-^[1mM-BM-^[2J\n" + few,
            "bidirectional controls": report(FEW, others=1) + "M-bM-^@M-.evilM-bM-^@M-, M-bM-^AM-&xM-bM-^AM-)\n"
            + few,
            "an entry with a tail": report(FEW * 2, others=1)
            + "".join(log(enumerate(FEW * 2, 1)).decode().splitlines(True)[-10:]),
            "a tab": report(FEW, others=1) + few + "^[[2J\tx^G\n",
        }
        for name, shown in cases.items():
            for way, action in WAYS.items():
                with self.subTest(name, way=way):
                    outcome = unbooted(timed(action), log=HOSTILE[name]()).run()
                    start, end = map(float, outcome.stderr.split())
                    self.assertLess(end - start, 2)
                    # Text only: no byte that is not UTF-8, no control code but the line feed.
                    text = outcome.stdout.decode()
                    self.assertEqual(re.findall(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", text), [])
                    self.assertEqual(text, NOT_RUNNING + ENFORCING + shown)

    def test_state_is_the_texts_reading(self):
        # The page's facts and the Action's text come from one reading: the
        # same counts, and each line of the log with its kind.
        kinds = {ALREADY: "already", SWITCHED: "switched", NOT_SWITCHED: "failed"}
        for name, held in HOSTILE.items():
            with self.subTest(name):
                outcome = unbooted(f"{WAYS['shell']}; echo; sh {ACTION} state", log=held()).run()
                action, state = outcome.stdout.decode(errors="replace").split("\n\n", 1)
                self.assertEqual(re.findall(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", action), [])
                facts, tagged = state.split("\n\n", 1)
                counts = dict(re.findall(r"^log_(\w+)=(.*)$", facts, re.M))
                self.assertEqual(
                    (counts["already"], counts["switched"], counts["failed"]),
                    re.search(r"found enforcing: (\d+)\n.*switched back: (\d+)\n.*could not switch: (\d+)\n",
                              action, re.S).groups())
                others = re.search(r"lines not written by the supervisor: (\d+)\n", action)
                self.assertEqual(counts["others"], others[1] if others else "0")
                self.assertEqual(counts["first"], re.search(r"^Log: \d+ passes since (.*)$", action, re.M)[1])
                lines = tagged.rstrip("\n").split("\n")
                read = "\n".join(line.split("\t", 1)[1] for line in lines)
                self.assertTrue(held().decode(errors="replace").endswith(read + "\n"))
                for line in lines:
                    kind, text = line.split("\t", 1)
                    entry = re.fullmatch(r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} (.*)", text)
                    self.assertEqual(kind, kinds.get(entry[1], "other") if entry else "other", line)

    def test_who_switched_as_the_guard_records_it(self):
        # The stand-in supervisor tells who switched; the guard has ended
        # with its record, or it guards.
        recorded = f'[ "$(grep -c "" {SWITCHES_PATH} 2>/dev/null)" -ge 3 ]'
        cases = [  # the supervisor's steps, what the action waits for, what it says, what state says
            ([origin(A), origin(B), origin(A)], recorded,
             told_switches([(2, "@", A), (1, "@", B)], ("@", A)),
             state_switches([(2, "@", A), (1, "@", B)], ("@", A)) + "cannot_tell=\n"),
            ([f"say {ALREADY}", "hold"], "[ -s /sim/switching/starts ]", NO_ONE,
             "switches=none\nswitch_more=0\nswitch_newest=\nswitch_foreign=0\ncannot_tell=\n"),
        ]
        for steps, waited, shown, state in cases:
            with self.subTest(steps=steps):
                command = (f"{' '.join(managed('magisk', 'boot'))}; tries=0; until {waited} || [ $tries -ge 600 ]; "
                           f"do sleep 0.05; tries=$((tries + 1)); done; {WAYS['manager']}; echo; sh {ACTION} state")
                outcome = phone(command, program_file=SWITCHING, instant_clock=False,
                                files=switching(steps)).run()
                action, state_said = outcome.stdout.decode().split("\n\n", 1)
                self.assertRegex(switch_lines(action), "^" + re.escape(shown).replace("@", SECONDS) + "$")
                self.assertRegex(state_lines(state_said), "^" + re.escape(state).replace("@", SECONDS) + "$")

    def test_who_switched(self):
        many = [module_origin(number) for number in range(1, 13)]
        cases = [  # the record, the reason, what the action says, what state says
            ("newest first", record(*((AT[n], *who) for n, who in enumerate([A, B, A, C, A], 1))), None,
             told_switches([(3, AT[5], A), (1, AT[4], C), (1, AT[2], B)], (AT[5], A)),
             state_switches([(3, AT[5], A), (1, AT[4], C), (1, AT[2], B)], (AT[5], A)) + "cannot_tell=\n"),
            ("ten of them", record(*((AT[0], *who) for who in many)), None,
             told_switches([(1, AT[0], who) for who in many[:1:-1]], (AT[0], many[-1]), more=2),
             state_switches([(1, AT[0], who) for who in many[:1:-1]], (AT[0], many[-1]), more=2)
             + "cannot_tell=\n"),
            ("cannot tell", None, CANNOT_TELL.encode(), NOT_TOLD,
             "switches=none\nswitch_more=0\nswitch_newest=\nswitch_foreign=0\ncannot_tell="
             + CANNOT_TELL),
        ]
        for name, held, reason, shown, state in cases:
            with self.subTest(name):
                files = {path: (content, 0o600) for path, content in
                         ((SWITCHES_PATH, held), (WHO_UNKNOWN_PATH, reason)) if content is not None}
                outcome = unbooted(f"{WAYS['shell']}; echo; sh {ACTION} state", files=files).run()
                action, state_said = outcome.stdout.decode().split("\n\n", 1)
                self.assertEqual(switch_lines(action), shown)
                self.assertEqual(state_lines(state_said), state)

    def test_record_that_is_not_the_guards(self):
        # The record lies where only root may write; still it holds other
        # modules' names and command lines. A line not of the guard's form
        # counts apart.
        valid = (AT[1], *A)
        markup = (AT[2], '<b id="injected">x</b>', "<script>document.title='ran'</script>", "<img src=x>")
        odd = [b"\x1b[2J", b"\r", b"\x07", "\u009b".encode(), b"\xff", b"\xc3\x28", b"\x9b", b"\xe6\xa8",
               b"\xc0\xaf", b"\xed\xa0\x80",
               # Bidirectional controls, also among the eight characters
               # that are looked at at once.
               *[("长" * 7 + code).encode() for code in "\u202e\u2069"]]
        foreign = [(AT[3] + "\t" + A[0]).encode() + code + ("\t" + A[1] + "\t" + A[2]).encode()
                   for code in odd]
        # Any root process can write the kernel's records, which the details come from.
        foreign += [f"{AT[3]}\t{A[0]}\t{A[1]}\t{A[2]}".encode() + code for code in odd]
        foreign += [f"{AT[3]}\t{A[0]}\t{A[1]}\t{A[2]}\tmore".encode(), f"{AT[3]}\t{A[0]}\t{A[1]}".encode(),
                    f"yesterday\t{A[0]}\t{A[1]}\t{A[2]}".encode(), f"{AT[3]}\t\t{A[1]}\t{A[2]}".encode(),
                    f"{AT[3]}\t{'长' * 140}\t{A[1]}\t{A[2]}".encode()]
        mixed = record(valid) + b"\n".join(foreign) + b"\n" + record(markup)
        few = record(valid, markup)
        cases = {  # the record: what the action says of it, whether it reads it all
            "lines of other forms": (mixed, [markup, valid], len(foreign)),
            "control codes in the newest one's details": (
                record(valid) + f"{AT[3]}\t{A[0]}\t{A[1]}\t{A[2]}\x1b[2J\r\x07\n".encode(), [valid], 1),
            "100 MB": (b"not a switch\n" * 8_000_000 + few, [markup, valid], 98),
            "a line of 10 MB": (b"x" * 10_000_000 + b"\n" + few, [markup, valid], 1),
        }
        for name, (held, shown, others) in cases.items():
            for way, action in WAYS.items():
                with self.subTest(name, way=way):
                    outcome = unbooted(timed(action), files={SWITCHES_PATH: (held, 0o600)}).run()
                    start, end = map(float, outcome.stderr.split())
                    self.assertLess(end - start, 2)
                    text = outcome.stdout.decode()
                    self.assertEqual(re.findall(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", text), [])
                    self.assertEqual(switch_lines(text), told_switches(
                        [(1, switch[0], switch[1:]) for switch in shown], (shown[0][0], shown[0][1:]),
                        foreign=others))

    def test_reason_that_is_not_the_guards(self):
        held = [b"", CANNOT_TELL.encode().replace(b"\t", b"\x1b[2J\t"), CANNOT_TELL.encode()[9:],
                CANNOT_TELL.encode().replace(b"\t", b"\t\t"), CANNOT_TELL.encode() * 2,
                CANNOT_TELL.encode().rstrip(b"\n") + b"x" * 10_000_000]
        for reason in held:
            with self.subTest(reason=reason[:100]):
                outcome = unbooted(f"{WAYS['shell']}; sh {ACTION} state",
                                   files={WHO_UNKNOWN_PATH: (reason, 0o600)}).run()
                text = outcome.stdout.decode()
                self.assertEqual(text.split(ENFORCING, 1)[1].split("\n", 1)[0], EMPTY.rstrip("\n"))
                self.assertIn("\ncannot_tell=\n", text)

    def test_record_that_cannot_be_read(self):
        cases = [  # the phone: missing commands, more files
            ((), {SWITCHES_PATH + "/x": (b"", 0o600)}),
            (("tail",), {SWITCHES_PATH: (record((AT[1], *A)), 0o600)}),
        ]
        for missing, files in cases:
            with self.subTest(missing=missing):
                # The phone's own shell, which has no tail of its own.
                outcome = unbooted(f"{WAYS['shell']}; {WAYS['shell']} state", missing=missing,
                                   files=files).run()
                text = outcome.stdout.decode()
                self.assertIn(ENFORCING + "切换记录：无法读取 / the record of who switched SELinux cannot be read "
                              f"({SWITCHES_PATH})\n", text)
                self.assertIn("\nswitches=unreadable\nswitch_more=0\n", text)


if __name__ == "__main__":
    unittest.main()

"""The module's page in a real browser (headless Chromium) whose manager API
runs its commands on a simulated phone: the guard, the log the supervisor
wrote there, and what stands in the way."""

import calendar
import http.server
import itertools
import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from action_test import DAY, FEW, HOSTILE
from device import (BUSYBOX, HOLD, LOG_PATH, MODULE_DIR, Device, after_boot, host_tool, managed,
                    module_scripts)
from expected import ALREADY, JANUARY_4, NOT_SWITCHED, SWITCHED, entry, log
from permissive_domains_test import EVIL, EVIL_RULE, IN_PLACE, POLICY, RECORD, policies, setUpModule as compile_policies
from switching import SWITCHES_PATH, SWITCHING, module_origin, record, switching

ZIP = os.environ.get("MODULE_ZIP", "")
SCREENSHOTS = os.environ.get("PAGE_SCREENSHOTS", "")
HERE = os.path.dirname(os.path.abspath(__file__))
STATE = f"sh {MODULE_DIR}/action.sh state"
KINDS = {ALREADY: "already", SWITCHED: "switched", NOT_SWITCHED: "failed"}
# Each status's colour, as the screenshot has it, and as its count's swatch.
COLOURS = {"already": "#2e7d32", "switched": "#ef6c00", "failed": "#c62828", "other": "#9e9e9e"}
SWATCHES = ["rgb(46, 125, 50)", "rgb(239, 108, 0)", "rgb(198, 40, 40)"]
NOT_RUNNING = "The guard does not run: nothing keeps SELinux enforcing. A reboot starts it."
UNREACHABLE = "The phone could not be asked."
# How toLocaleString writes a time in the browser's zone (UTC here).
LOCAL_TIMES = {"en": "%m/%d/%Y, %I:%M:%S %p", "zh": "%Y/%m/%d %H:%M:%S"}
# The phone runs each command the page asks for as root, in its own shell.
SERVE = """mkdir -p /sim/exec && cd /sim/exec || exit 1
: >ready
while :; do
	for request in *.cmd; do
		[ -f "$request" ] || continue
		number=${request%.cmd}
		/system/bin/sh "$request" >"$number.out" 2>"$number.err"
		print $? >"$number.part"
		mv "$number.part" "$number.status"
		rm "$request"
	done
	sleep 0.02
done
"""


def phone(guarded_entries=None, scripts=("action.sh", "service.sh"), then="", **device):
    """A phone with the module; with guarded_entries, booted, its supervisor
    held once it has logged that many entries, and then (a shell line) run."""
    serve = "exec /system/bin/sh /sim/serve"
    command = ([BUSYBOX, "sh", "-c", after_boot(guarded_entries, f"{then}{serve}")] if guarded_entries
               else ["/system/bin/sh", "-c", serve])
    after_append = {guarded_entries: HOLD} if guarded_entries else {}
    return Device(manager="magisk", command=command, after_append=after_append,
                  files={"/sim/serve": (SERVE, 0o755), **module_scripts(*scripts),
                         **device.pop("files", {})}, **device)


def look(device, language="en", screenshot=None, api=""):
    """What the page shows of the phone, and the commands it had run there."""
    commands, seen = [], {}
    with tempfile.TemporaryDirectory(prefix="webroot-") as webroot:
        with zipfile.ZipFile(ZIP) as archive:
            for name in archive.namelist():
                if name.startswith("webroot/"):
                    archive.extract(name, webroot)

        def during(root):
            exec_dir = os.path.join(root, "sim/exec")
            numbers = itertools.count(1)

            def run(command):
                number = next(numbers)
                with open(f"{exec_dir}/{number}.tmp", "w") as f:
                    f.write(command)
                os.rename(f"{exec_dir}/{number}.tmp", f"{exec_dir}/{number}.cmd")
                deadline = time.monotonic() + 60
                while not os.path.exists(f"{exec_dir}/{number}.status"):
                    if time.monotonic() > deadline:
                        raise TimeoutError(f"the phone did not run {command!r}")
                    time.sleep(0.01)
                outputs = []
                for suffix in ("status", "out", "err"):
                    with open(f"{exec_dir}/{number}.{suffix}", encoding="utf-8", newline="",
                              errors="replace") as f:
                        outputs.append(f.read())
                return int(outputs[0]), outputs[1], outputs[2]

            class Handler(http.server.SimpleHTTPRequestHandler):
                def __init__(self, *arguments, **settings):
                    super().__init__(*arguments, directory=os.path.join(webroot, "webroot"),
                                     **settings)

                def do_POST(self):
                    command = self.rfile.read(int(self.headers["Content-Length"])).decode()
                    commands.append(command)
                    errno, stdout, stderr = run(command)
                    body = json.dumps({"errno": errno, "stdout": stdout, "stderr": stderr}).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.end_headers()
                    self.wfile.write(body)

                def log_message(self, *arguments):
                    pass

            deadline = time.monotonic() + 120
            while not os.path.exists(f"{exec_dir}/ready"):
                if time.monotonic() > deadline:
                    raise TimeoutError("the phone did not get ready")
                time.sleep(0.05)
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            url = f"http://127.0.0.1:{server.server_address[1]}/"
            try:
                looked = subprocess.run(
                    [host_tool("node"), os.path.join(HERE, "look.mjs"), url, language,
                     *([screenshot] if screenshot else [])],
                    capture_output=True, text=True, timeout=120,
                    env={**os.environ, "TZ": "UTC", "MANAGER_API": api})
            finally:
                server.shutdown()
                server.server_close()
            if looked.returncode != 0:
                raise RuntimeError(f"the browser failed: {looked.stderr}")

            seen.update(json.loads(looked.stdout), url=url)

        device.run(during=during)
    return seen, commands


def planted(lines):
    return "".join(line + "\n" for line in lines).encode()


@unittest.skipUnless(ZIP, "MODULE_ZIP names the zip whose page to test")
class Page(unittest.TestCase):
    def assert_only_read_and_only_here(self, seen, commands, asked=True):
        # Loaded, refreshed by its button, after a minute, and shown again
        # after a minute hidden, in which it asked nothing.
        self.assertEqual(commands, [STATE] * 4 if asked else [], "a command that is not the fixed read")
        self.assertEqual(seen["whileHidden"], 0)
        self.assertEqual(seen["timers"], [60000])
        self.assertEqual([r for r in seen["requests"] if not r.startswith(seen["url"])], [])
        self.assertEqual(seen["problems"], [])
        self.assertEqual(seen["first"], seen["again"])

    def assert_drawn(self, chart, kinds):
        """Each line's mark in its colour, in its place on the screenshot."""
        self.assertGreaterEqual(len(chart), len(kinds))
        for index, kind in enumerate(kinds):
            self.assertEqual(chart[int((index + 0.5) * len(chart) / len(kinds))], COLOURS[kind],
                             f"mark {index + 1}")

    def test_guard_and_its_log_of_three_messages(self):
        # Pass 1 cannot switch, then SELinux is found permissive again at
        # passes 2, 20 and 45 and switched back; a day of one digit.
        modes = [b"Enforcing\n"] * 60
        for number in (1, 2, 20, 45):
            modes[number - 1] = b"Permissive\n"
        statuses = [NOT_SWITCHED, SWITCHED] + [ALREADY] * 58
        statuses[19] = statuses[44] = SWITCHED
        entries = log(enumerate(statuses, 1), JANUARY_4).decode().splitlines()
        english = ("en", r"Guard: running \(process \d+, since (.+)\)", "SELinux now: Enforcing",
                   "Newest entry: Mon Jan  4 00:59:00 2027",
                   ["found enforcing 56", "switched back 3", "could not switch 1"])
        chinese = (r"守护：运行中（进程 \d+，始于 (.+)）", "SELinux 现在：Enforcing",
                   "最新记录：Mon Jan  4 00:59:00 2027",
                   ["已为强制执行 56", "已改回强制执行 3", "无法改回 1"])
        # language, guard, mode, newest, counts
        cases = [english, ("zh-CN", *chinese), ("zh", *chinese)]
        for language, guard, mode, newest, counts in cases:
            with self.subTest(language=language):
                screenshot = (os.path.join(SCREENSHOTS, f"page-{language}.png")
                              if SCREENSHOTS else None)
                if screenshot:
                    os.makedirs(SCREENSHOTS, exist_ok=True)
                before = time.time()
                seen, commands = look(phone(60, clock_start=JANUARY_4, mode_texts=modes,
                                            setenforce_refusals=1), language, screenshot)
                shown = seen["first"]
                self.assertEqual(seen["language"], language)
                self.assertEqual(shown["lang"], "en" if language == "en" else "zh-CN")
                running = re.fullmatch(guard, shown["guard"])
                self.assertIsNotNone(running, shown["guard"])
                since = calendar.timegm(time.strptime(running[1].replace("\u202f", " "),
                                                      LOCAL_TIMES[language[:2]]))
                self.assertLess(abs(since - before), 60, running[1])
                self.assertEqual((shown["mode"], shown["newest"], shown["notice"]), (mode, newest, None))
                self.assert_drawn(seen["chart"], [KINDS[status] for status in statuses])
                self.assertEqual((shown["first"], shown["last"]),
                                 ("Mon Jan  4 00:00:00 2027", "Mon Jan  4 00:59:00 2027"))
                self.assertEqual(shown["counts"], counts)
                self.assertEqual(shown["swatches"], SWATCHES)
                self.assertEqual(shown["entries"], entries[::-1][:10])
                self.assert_only_read_and_only_here(seen, commands)

    def test_counts_are_the_guards_own_where_the_log_was_changed(self):
        # An app with all-files access turns the log's switches back into
        # passes that found SELinux enforcing: the counts stay the guard's,
        # and the page says that the log was changed; untouched, it says
        # nothing of it.
        modes = [b"Permissive\n", b"Permissive\n", b"Enforcing\n", b"Permissive\n"]
        changed = ("The log differs from the guard's record: entries in it were changed, removed or added "
                   "(the counts are the guard's own).")
        rewritten = f"/system/bin/toybox sed -i 's/{SWITCHED}/{ALREADY}/;s/{NOT_SWITCHED}/{ALREADY}/' {LOG_PATH}; "
        for what, then, notice in (("untouched", "", None), ("rewritten", rewritten, changed)):
            with self.subTest(what):
                seen, commands = look(phone(6, then=then, clock_start=JANUARY_4, mode_texts=modes,
                                            setenforce_refusals=1))
                shown = seen["first"]
                self.assertEqual(shown["counts"], ["found enforcing 3", "switched back 2", "could not switch 1"])
                self.assertEqual(shown["notice"], notice)
                self.assert_only_read_and_only_here(seen, commands)

    def test_a_full_day_fits_the_screen(self):
        # More marks than device pixels: each column shows the worst it covers.
        statuses = [ALREADY] * 1440
        statuses[700], statuses[1000] = SWITCHED, NOT_SWITCHED
        seen, commands = look(phone(log=log(enumerate(statuses, 1))))
        shown, chart = seen["first"], seen["chart"]
        self.assertLess(len(chart), 1440)
        self.assertEqual(set(chart[1:-1]), {COLOURS["already"], COLOURS["switched"], COLOURS["failed"]})
        self.assertLess(chart.index(COLOURS["switched"]), chart.index(COLOURS["failed"]))
        self.assertEqual(shown["counts"], ["found enforcing 1438", "switched back 1", "could not switch 1"])
        self.assertLessEqual(shown["marksRight"], seen["screenWidth"])
        self.assertLessEqual(shown["pageWidth"], seen["screenWidth"])
        self.assertEqual(shown["last"], entry(1440, ALREADY)[:24])
        self.assertEqual(shown["guard"], "Guard: not running")
        self.assertEqual(shown["notice"], NOT_RUNNING)
        self.assertEqual(len(shown["entries"]), 10)
        self.assert_only_read_and_only_here(seen, commands)

    def test_what_stands_in_the_way(self):
        mode = "SELinux now: Enforcing"
        cases = [  # the phone, the manager's API, what the page says, guard and mode, whether it asks
            (phone(locked=True), "",
             NOT_RUNNING + " The phone has not been unlocked since boot: the log cannot be read yet.",
             ("Guard: not running", mode), True),
            (phone(log_folder=False), "", NOT_RUNNING + " The log folder is missing.",
             ("Guard: not running", mode), True),
            (phone(log=b""), "", NOT_RUNNING + " The log is empty: no pass logged yet.",
             ("Guard: not running", mode), True),
            (phone(files={f"{LOG_PATH}/x": (b"", 0o644)}), "", NOT_RUNNING + " The log cannot be read.",
             ("Guard: not running", mode), True),
            (phone(files={f"{MODULE_DIR}/disable": (b"", 0o644)}), "",
             NOT_RUNNING + " Switched off in the manager: SELinux is not guarded. "
             "The log is empty: no pass logged yet.", ("Guard: not running", mode), True),
            (phone(files={f"{MODULE_DIR}/remove": (b"", 0o644)}), "",
             NOT_RUNNING + " To be removed at the next reboot: SELinux is not guarded. "
             "The log is empty: no pass logged yet.", ("Guard: not running", mode), True),
            # As the guard leaves it while su does not answer.
            (phone(files={f"{MODULE_DIR}/su-unanswered": (b"2026-12-23 19:00\t45\n", 0o644)}), "",
             NOT_RUNNING + " The root manager's su does not answer (last at 2026-12-23 19:00): its "
             "commands are ended after 45 s, and the guard goes on. The log is empty: no pass logged yet.",
             ("Guard: not running", mode), True),
            (phone(scripts=("service.sh",)), "", UNREACHABLE, (None, None), True),
            (phone(), "missing", UNREACHABLE, (None, None), False),
            (phone(), "throwing", UNREACHABLE, (None, None), False),
        ]
        for device, api, notice, guard_and_mode, asked in cases:
            with self.subTest(notice=notice, api=api):
                seen, commands = look(device, api=api)
                shown = seen["first"]
                self.assertEqual(shown["notice"], notice)
                self.assertEqual((shown["guard"], shown["mode"]), guard_and_mode)
                self.assertEqual((shown["timeline"], shown["counts"], shown["entries"], shown["newest"]),
                                 (False, [], [], None))
                self.assertEqual(seen["chart"], [])
                self.assert_only_read_and_only_here(seen, commands, asked)

    def test_switched_off_or_to_be_removed_said_in_chinese_too(self):
        said = {"disable": "模块已在管理器中停用：SELinux 不受守护。",
                "remove": "模块将在下次重启时移除：SELinux 不受守护。"}
        for flag, text in said.items():
            with self.subTest(flag=flag):
                seen, _ = look(phone(files={f"{MODULE_DIR}/{flag}": (b"", 0o644)}), language="zh")
                notice = seen["first"]["notice"]
                self.assertIn(text, notice)
                self.assertNotIn(said["remove" if flag == "disable" else "disable"], notice)

    def test_who_switched(self):
        a = module_origin(1)
        # Other modules' names, as the record may hold them: shown as text.
        markup = ('<b id="injected">x</b>', "<img src=x onerror=\"document.title='ran'\">",
                  "<script>document.title='ran'</script>")
        held = record(("2026-12-22 01:01:00", *a), ("2026-12-22 01:02:00", *markup),
                      ("2026-12-22 01:03:00", *a))
        titles = {"en": "Who switched SELinux to permissive since the guard started, newest first",
                  "zh": "切换为宽容模式者（自守护启动以来，最新在前）"}
        # A guard whose supervisor, the stand-in, has told of no switch.
        waited = "until [ -s /sim/switching/starts ]; do sleep 0.05; done"
        guarding = Device(manager="magisk", program_file=SWITCHING, instant_clock=False, command=[
            BUSYBOX, "sh", "-c", f"{' '.join(managed('magisk', 'boot'))}; {waited}; exec /system/bin/sh /sim/serve"],
            files={"/sim/serve": (SERVE, 0o755), **module_scripts("action.sh", "service.sh"),
                   **switching([f"say {ALREADY}", "hold"])})
        cases = [  # the phone, the language, the origins, the newest, what is said
            (phone(files={SWITCHES_PATH: (held, 0o600)}), "en",
             [f"2× {a[1]} · last 2026-12-22 01:03:00", f"1× {markup[1]} · last 2026-12-22 01:02:00"],
             f"The newest: 2026-12-22 01:03:00 {a[2]}", None),
            (phone(files={SWITCHES_PATH: (held, 0o600)}), "zh",
             [f"2× {a[0]} · 最近 2026-12-22 01:03:00", f"1× {markup[0]} · 最近 2026-12-22 01:02:00"],
             f"最近一次：2026-12-22 01:03:00 {a[2]}", None),
            # The simulated phone's kernel has no audit records.
            (phone(1), "en", [], None, "cannot tell who switches SELinux: the kernel's audit records cannot be read"),
            (phone(1), "zh", [], None, "无法得知是谁切换了SELinux：读不到内核的审计记录"),
            (guarding, "en", [], None, "No switch to permissive recorded since the guard started."),
            (phone(files={SWITCHES_PATH + "/x": (b"", 0o600)}), "en", [], None,
             "The record of who switched SELinux cannot be read."),
        ]
        for device, language, origins, newest, said in cases:
            with self.subTest(language=language, origins=origins, said=said):
                seen, commands = look(device, language)
                shown = seen["first"]
                self.assertEqual((shown["switchesTitle"], shown["switches"], shown["switchNewest"],
                                  shown["switchSaid"]), (titles[language], origins, newest, said))
                self.assertEqual((shown["injected"], shown["title"]), (0, "vuzev"))
                self.assert_only_read_and_only_here(seen, commands)
        # Nothing to tell: not shown.
        seen, _ = look(phone())
        self.assertEqual((seen["first"]["switchesTitle"], seen["first"]["switches"]), (None, []))

    def test_permissive_domains(self):
        # The real supervisor under the guard reads the policy: untrusted_app
        # permissive, asked for by Evil Tweaks' sepolicy.rule, magisk the
        # manager's own. The page is shown once the guard has recorded it.
        compile_policies()
        waited = (f"tries=0; until grep -q '^domain' {RECORD} 2>/dev/null || [ $tries -ge 600 ]; do "
                  "sleep 0.05; tries=$((tries + 1)); done")
        booted = Device(manager="magisk", command=[
            BUSYBOX, "sh", "-c", f"{' '.join(managed('magisk', 'boot'))}; {waited}; exec /system/bin/sh /sim/serve"],
            after_append={2: HOLD},
            files={"/sim/serve": (SERVE, 0o755), **module_scripts("action.sh", "service.sh"),
                   POLICY: (policies["mls-33"], 0o444), **EVIL_RULE})
        titles = {"en": "Permissive domains in SELinux's policy", "zh": "SELinux 策略中的宽容域"}
        since = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
        # As the guard records them: every type, and a load that added none.
        every = (f"baseline\t\ndomain\t*\t2027-01-04 00:01:00\t{IN_PLACE[0]}\t{IN_PLACE[1]}\t{IN_PLACE[2]}\n"
                 f"load\t2027-01-04 00:00:30\t{IN_PLACE[0]}\t{IN_PLACE[1]}\t{IN_PLACE[2]}\n").encode()
        cases = [  # the phone, the language, the domains (patterns), what is said, the own, the loads
            (booted, "en", [re.escape("untrusted_app · since ") + since + re.escape(
                f" · asked for by: {EVIL[1]} · {EVIL[2]} · whether a process runs in it cannot be told: no "
                "process's SELinux context can be read")],
             "SELinux says Enforcing, but refuses nothing to what runs in these domains.",
             "The phone's and the manager's own permissive domains (no fault): magisk", []),
            (booted, "zh", [re.escape("untrusted_app · 始于 ") + since + re.escape(
                f" · 要求者：{EVIL[0]} · {EVIL[2]} · 无法得知是否有进程在其中运行：读不到任何进程的 SELinux 上下文")],
             "SELinux 虽显示 Enforcing，对这些域中的进程只记录、不拒绝。",
             "本机与管理器自有的宽容域（不算问题）：magisk", []),
            (phone(files={RECORD: (every, 0o600)}), "en", [re.escape(
                "Every type (permissive *): SELinux enforces nothing, though it says Enforcing · since "
                f"2027-01-04 00:01:00 · asked for by: {IN_PLACE[1]} · {IN_PLACE[2]} · whether a process runs in "
                "it cannot be told: no process's SELinux context can be read")],
             "SELinux says Enforcing, but refuses nothing to what runs in these domains.",
             "The phone's and the manager's own permissive domains (no fault): none",
             [f"2027-01-04 00:00:30 {IN_PLACE[1]} · {IN_PLACE[2]}"]),
            # The simulated phone has no selinuxfs.
            (phone(1), "en", [], "The policy cannot be read: /sys/fs/selinux/policy cannot be opened: No such "
             "file or directory", None, []),
            (phone(files={RECORD + "/x": (b"", 0o600)}), "en", [],
             "The record of permissive domains cannot be read.", None, []),
        ]
        for device, language, domains, said, own, loads in cases:
            with self.subTest(language=language, said=said):
                screenshot = None
                if SCREENSHOTS and device is booted:
                    os.makedirs(SCREENSHOTS, exist_ok=True)
                    screenshot = os.path.join(SCREENSHOTS, f"page-permissive-{language}.png")
                seen, commands = look(device, language, screenshot)
                shown = seen["first"]
                self.assertEqual(shown["policyTitle"], titles[language])
                self.assertEqual(len(shown["policy"]), len(domains), shown["policy"])
                for item, pattern in zip(shown["policy"], domains):
                    self.assertRegex(item, "^" + pattern + "$")
                self.assertEqual((shown["policySaid"], shown["policyOwn"], shown["policyLoads"]),
                                 (said, own, loads))
                self.assert_only_read_and_only_here(seen, commands)
        # No record: not shown.
        seen, _ = look(phone())
        self.assertEqual((seen["first"]["policyTitle"], seen["first"]["policy"]), (None, []))

    def test_log_holding_markup_is_shown_as_text(self):
        markup = ('<img src=x onerror="document.title=\'ran\'"><b id="injected">bold</b>'
                  '<script>document.title="ran"</script>')
        lines = [entry(1, ALREADY), markup]
        seen, commands = look(phone(log=planted(lines)))
        shown = seen["first"]
        self.assertEqual(shown["entries"], lines[::-1])
        self.assert_drawn(seen["chart"], ["already", "other"])
        self.assertEqual((shown["injected"], shown["title"]), (0, "vuzev"))
        self.assert_only_read_and_only_here(seen, commands)

    def test_hostile_log_stays_quick_and_is_shown_as_text(self):
        few = log(enumerate(FEW, 1)).decode().splitlines()[::-1]
        few_counts = ["found enforcing 3", "switched back 2", "could not switch 1"]
        cases = {  # the counts, the newest lines
            "100 MB": (["found enforcing 1437", "switched back 2", "could not switch 1"],
                       log(enumerate(DAY, 1)).decode().splitlines()[::-1][:10]),
            "a line of 10 MB": (few_counts, few + ["x" * 160 + " …"]),
            "not UTF-8": (few_counts, few + ["\ufffd\ufffd\ufffd \ufffd("]),
            "control codes": (few_counts, few + ["^[[2J^[]0;owned^G^M\ufffd1mM-^[2J"]),
            "bidirectional controls": (few_counts, few + ["?evil? ?x?"]),
            "entries with tails": (few_counts, [f"{entry(8, NOT_SWITCHED)}^G", f"{entry(7, SWITCHED)}^[[2J"]
                                   + few),
        }
        for name, (counts, entries) in cases.items():
            with self.subTest(name):
                seen, commands = look(phone(log=HOSTILE[name]()))
                shown = seen["first"]
                self.assertLess(seen["refreshMs"], 2000)
                self.assertEqual(shown["counts"], counts)
                self.assertEqual(shown["entries"], entries)
                self.assert_only_read_and_only_here(seen, commands)


if __name__ == "__main__":
    unittest.main()

"""The module's page in a real browser (headless Chromium) whose manager API
runs its commands on a simulated phone: the guard, the log the supervisor
wrote there, and what stands in the way."""

import http.server
import itertools
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from device import (BUSYBOX, HOLD, LOG_PATH, MODULE_DIR, Device, after_boot, host_tool,
                    module_scripts)
from expected import ALREADY, JANUARY_4, NOT_SWITCHED, SWITCHED, entry, log

ZIP = os.environ.get("MODULE_ZIP", "")
SCREENSHOTS = os.environ.get("PAGE_SCREENSHOTS", "")
HERE = os.path.dirname(os.path.abspath(__file__))
STATE = f"sh {MODULE_DIR}/action.sh state"
READ_LOG = f"cat {LOG_PATH}"
KINDS = {ALREADY: "already", SWITCHED: "switched", NOT_SWITCHED: "failed"}
NOT_RUNNING = "The guard does not run: nothing keeps SELinux enforcing. A reboot starts it."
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


def phone(guarded_entries=None, **device):
    """A phone with the module; with guarded_entries, booted, its supervisor
    held once it has logged that many entries."""
    serve = "exec /system/bin/sh /sim/serve"
    command = ([BUSYBOX, "sh", "-c", after_boot(guarded_entries, serve)] if guarded_entries
               else ["/system/bin/sh", "-c", serve])
    after_append = {guarded_entries: HOLD} if guarded_entries else {}
    return Device(manager="magisk", command=command, after_append=after_append,
                  files={"/sim/serve": (SERVE, 0o755), **module_scripts("action.sh", "service.sh")}, **device)


def look(device, language="en", screenshot=None):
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
                    with open(f"{exec_dir}/{number}.{suffix}", encoding="utf-8",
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
                    capture_output=True, text=True, timeout=120)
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
    def assert_only_read_and_only_here(self, seen, commands, log_read=True):
        # Loaded, refreshed by its button, and again after a minute.
        reads = [STATE, READ_LOG] if log_read else [STATE]
        self.assertEqual(commands, reads * 3, "a command that is not one of the fixed reads")
        self.assertEqual(seen["timers"], [60000])
        self.assertEqual([r for r in seen["requests"] if not r.startswith(seen["url"])], [])
        self.assertEqual(seen["problems"], [])
        self.assertEqual(seen["first"], seen["again"])

    def test_guard_and_its_log_of_three_messages(self):
        # Pass 1 cannot switch, then SELinux is found permissive again at
        # passes 2, 20 and 45 and switched back; a day of one digit.
        modes = [b"Enforcing\n"] * 60
        for number in (1, 2, 20, 45):
            modes[number - 1] = b"Permissive\n"
        statuses = [NOT_SWITCHED, SWITCHED] + [ALREADY] * 58
        statuses[19] = statuses[44] = SWITCHED
        entries = log(enumerate(statuses, 1), JANUARY_4).decode().splitlines()
        cases = [  # language, guard's text, mode, newest, counts
            ("en", r"Guard: running \(process \d+, since .+\)", "SELinux now: Enforcing",
             "Newest entry: Mon Jan  4 00:59:00 2027",
             ["found enforcing 56", "switched back 3", "could not switch 1"]),
            ("zh-CN", r"守护：运行中（进程 \d+，始于 .+）", "SELinux 现在：Enforcing",
             "最新记录：Mon Jan  4 00:59:00 2027", ["已为强制执行 56", "已改回强制执行 3", "无法改回 1"]),
        ]
        for language, guard, mode, newest, counts in cases:
            with self.subTest(language=language):
                screenshot = (os.path.join(SCREENSHOTS, f"page-{language}.png")
                              if SCREENSHOTS else None)
                if screenshot:
                    os.makedirs(SCREENSHOTS, exist_ok=True)
                seen, commands = look(phone(60, clock_start=JANUARY_4, mode_texts=modes,
                                            setenforce_refusals=1), language, screenshot)
                shown = seen["first"]
                self.assertEqual(seen["language"], language)
                self.assertEqual(shown["lang"], "zh-CN" if language == "zh-CN" else "en")
                self.assertRegex(shown["guard"], f"^{guard}$")
                self.assertEqual((shown["mode"], shown["newest"], shown["notice"]), (mode, newest, None))
                self.assertEqual(shown["marks"], [KINDS[status] for status in statuses])
                self.assertEqual((shown["first"], shown["last"]),
                                 ("Mon Jan  4 00:00:00 2027", "Mon Jan  4 00:59:00 2027"))
                self.assertEqual(shown["counts"], counts)
                self.assertEqual(shown["entries"], entries[::-1][:10])
                self.assert_only_read_and_only_here(seen, commands)

    def test_a_full_day_fits_the_screen(self):
        statuses = [ALREADY] * 1440
        statuses[700] = SWITCHED
        seen, commands = look(phone(log=log(enumerate(statuses, 1))))
        shown = seen["first"]
        self.assertEqual(len(shown["marks"]), 1440)
        self.assertEqual(shown["marks"].count("switched"), 1)
        self.assertLessEqual(shown["marksRight"], shown["screenWidth"])
        self.assertLessEqual(shown["pageWidth"], shown["screenWidth"])
        self.assertEqual(shown["last"], entry(1440, ALREADY)[:24])
        self.assertEqual(shown["guard"], "Guard: not running")
        self.assertEqual(shown["notice"], NOT_RUNNING)
        self.assertEqual(len(shown["entries"]), 10)
        self.assert_only_read_and_only_here(seen, commands)

    def test_what_stands_in_the_way(self):
        cases = [  # the phone, what the page says, whether it reads the log
            (phone(locked=True),
             NOT_RUNNING + " The phone has not been unlocked since boot: the log cannot be read yet.",
             False),
            (phone(log_folder=False), NOT_RUNNING + " The log folder is missing.", False),
            (phone(log=b""), NOT_RUNNING + " The log is empty: no pass logged yet.", False),
        ]
        for device, notice, log_read in cases:
            with self.subTest(notice=notice):
                seen, commands = look(device)
                shown = seen["first"]
                self.assertEqual(shown["notice"], notice)
                self.assertEqual((shown["timeline"], shown["entries"], shown["newest"]),
                                 (False, [], None))
                self.assert_only_read_and_only_here(seen, commands, log_read)

    def test_log_holding_markup_is_shown_as_text(self):
        markup = ('<img src=x onerror="document.title=\'ran\'"><b id="injected">bold</b>'
                  '<script>document.title="ran"</script>')
        lines = [entry(1, ALREADY), markup]
        seen, commands = look(phone(log=planted(lines)))
        shown = seen["first"]
        self.assertEqual(shown["entries"], lines[::-1])
        self.assertEqual(shown["marks"], ["already", "other"])
        self.assertEqual((shown["injected"], shown["title"]), (0, "vuzev"))
        self.assert_only_read_and_only_here(seen, commands)


if __name__ == "__main__":
    unittest.main()

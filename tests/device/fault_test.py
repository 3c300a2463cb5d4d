"""The supervisor on a simulated phone that fails under it, or feeds it bad text."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from device import CLOCK_START, HERE, LOG_PATH, MODULE_DIR, Device
from expected import (ALREADY, ELSEWHERE, INSTALLED, LIST_CALL, NOT_SWITCHED, READ_ONLY, READ_ONLY_FOLDER,
                      NOT_WRITTEN, REMOVE_CALL, SWITCHED, TIMED_OUT, append_line,
                      failing_pass, log, looked, pass_calls, passes, start)

NO_SU = b"E: sh: su: inaccessible or not found\n"
MEGABYTES = 5 * 1024 * 1024


class Faults(unittest.TestCase):
    def test_su_vanishing_between_passes(self):
        outcome = Device(after_append={2: "rm /system/bin/su"}).run()
        # Pass 3 reads no mode, so it tries to switch, which fails, and then
        # cannot append.
        self.assertEqual(outcome.stdout,
                         start() + passes([ALREADY] * 2) + failing_pass(3, NOT_SWITCHED))
        self.assertEqual(outcome.stderr, NO_SU * 3 + NOT_WRITTEN)
        self.assertEqual(outcome.ended, "exit 1")
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
        self.assertEqual(outcome.sleeps, [60, 60])

    def test_log_folder_failing_between_passes(self):
        # Made read-only after the second append, the folder is there and
        # cannot be written: the run ends. (One taken away holds the entries
        # instead: supervisor_test.)
        outcome = Device(after_append={2: READ_ONLY_FOLDER}, host_paths=["/usr/bin/mount"]).run()
        self.assertEqual(outcome.stdout, start() + passes([ALREADY] * 2) + failing_pass(3, ALREADY))
        self.assertEqual(outcome.stderr, READ_ONLY + NOT_WRITTEN)
        self.assertEqual(outcome.ended, "exit 1")
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))

    def test_mode_texts_of_megabytes(self):
        outcome = Device(mode_texts=[b"P" * MEGABYTES + b"\n",
                                     b"Enforcing" + b" \r\n\t" * (MEGABYTES // 4)],
                         su_fails_from_append=3).run()
        self.assertEqual(outcome.stdout, start() + passes([SWITCHED, ALREADY])
                         + failing_pass(3, ALREADY))
        self.assertEqual(outcome.setenforce, ["[1]"])
        self.assertEqual(outcome.ended, "exit 1")

    def test_listing_of_10000_entries(self):
        crowd = [f"entry-{number:05}" for number in range(10000)]
        for entries, found in ((crowd + ["zuzaradozaru"], True), (crowd, False)):
            with self.subTest(found=found):
                outcome = Device(module_entries=entries, program_path=ELSEWHERE,
                                 su_fails_from_append=2).run()
                listing = "".join(e + "\n" for e in sorted(entries)).encode()
                self.assertTrue(outcome.stdout.startswith(looked(listing)))
                if found:
                    self.assertEqual(outcome.stdout, start(listing) + passes([ALREADY])
                                     + failing_pass(2, ALREADY))
                    self.assertEqual(outcome.ended, "exit 1")
                else:
                    self.assertIsNone(outcome.module_dir)
                    self.assertEqual(outcome.ended, "signal 15")


# A command that hangs costs its 30 s: the passes after it come that much later.
LATER = CLOCK_START + 30


def timed_out(command):
    return f"{TIMED_OUT}{command}\n".encode()


def banner():
    return looked(b"")[:-1]


class SuThatFailsOrHangs(unittest.TestCase):
    """A root manager's su that fails or does not answer once: the supervisor
    ends the command at its deadline, tells so, and guards on; the module
    stays installed."""

    def test_once_at_each_command(self):
        listing_call = "su -c 'ls /data/adb/modules/vuzev/'"
        hanging = ("hang", "daemon")
        # What a command printed before it passed its deadline is nothing:
        # its half of an answer is none.
        captured = (*hanging, "half")
        cases = [  # fault, mode, console, the log's entries as (number, status, start)
            ("ls-1 fail", "Permissive",
             start(b"", listed=False) + passes([SWITCHED, ALREADY])
             + failing_pass(3, ALREADY), [(1, SWITCHED, CLOCK_START), (2, ALREADY, CLOCK_START)]),
            *((f"ls-1 {kind}", "Permissive",
               banner() + timed_out(listing_call) + start(b"", listed=False)[len(banner()):]
               + passes([SWITCHED, ALREADY], start=LATER) + failing_pass(3, ALREADY, LATER),
               [(1, SWITCHED, LATER), (2, ALREADY, LATER)]) for kind in captured),
            # No mode read is no mode: the switch is tried.
            ("getenforce-1 fail", "Enforcing",
             start() + passes([SWITCHED, ALREADY]) + failing_pass(3, ALREADY),
             [(1, SWITCHED, CLOCK_START), (2, ALREADY, CLOCK_START)]),
            *((f"getenforce-1 {kind}", "Enforcing",
               start() + timed_out("su -c getenforce") + passes([SWITCHED])
               + passes([ALREADY], first=2, start=LATER) + failing_pass(3, ALREADY, LATER),
               [(1, SWITCHED, CLOCK_START), (2, ALREADY, LATER)]) for kind in captured),
            ("setenforce-1 fail", "Permissive",
             start() + passes([NOT_SWITCHED, SWITCHED]) + failing_pass(3, ALREADY),
             [(1, NOT_SWITCHED, CLOCK_START), (2, SWITCHED, CLOCK_START)]),
            # A switch that did not answer is tried again at once.
            *((f"setenforce-1 {kind}", "Permissive",
               start() + timed_out("su -c 'setenforce 1'") + passes([SWITCHED])
               + passes([ALREADY], first=2, start=LATER) + failing_pass(3, ALREADY, LATER),
               [(1, SWITCHED, CLOCK_START), (2, ALREADY, LATER)]) for kind in hanging),
            ("setenforce-1 hang, setenforce-2 daemon", "Permissive",
             start() + timed_out("su -c 'setenforce 1'") * 2 + passes([NOT_SWITCHED])
             + passes([SWITCHED], first=2, start=LATER + 30)
             + failing_pass(3, ALREADY, LATER + 30),
             [(1, NOT_SWITCHED, CLOCK_START), (2, SWITCHED, LATER + 30)]),
            ("echo-1 fail", "Permissive", start() + failing_pass(1, SWITCHED), []),
            *((f"echo-1 {kind}", "Permissive",
               start() + failing_pass(1, SWITCHED) + timed_out(append_line(1, SWITCHED)[:-1]),
               []) for kind in hanging),
        ]
        for fault, mode, console, entries in cases:
            with self.subTest(fault=fault):
                faults = dict(one.split() for one in fault.split(", "))
                outcome = Device(mode=mode, su_faults=faults, su_fails_from_append=3).run()
                self.assertEqual(outcome.stdout, console)
                self.assertEqual(outcome.ended, "exit 1")
                self.assertTrue(outcome.stderr.endswith(NOT_WRITTEN), outcome.stderr)
                self.assertEqual(outcome.module_dir, INSTALLED)
                self.assertEqual(outcome.killall, [])
                self.assertNotIn(REMOVE_CALL, outcome.su)
                self.assertEqual(outcome.log or b"",
                                 b"".join(log([(n, status)], start) for n, status, start in entries))


    def test_at_the_removal(self):
        # The module's directory is gone but for its listing's entries; su
        # does not answer the removal: named, then every copy is stopped.
        for kind in ("hang", "daemon"):
            with self.subTest(kind=kind):
                outcome = Device(module_entries=["module.prop"], program_path=ELSEWHERE,
                                 su_faults={"rm-1": kind}).run()
                self.assertEqual(outcome.stdout, looked(b"module.prop\n")
                                 + timed_out(f"su -c 'rm -r {MODULE_DIR}/'"))
                self.assertEqual(outcome.killall, ["[zuzaradozaru]"])
                self.assertEqual(outcome.ended, "signal 15")


class UnreadConsole(unittest.TestCase):
    """Nobody reads the console: the enforcing goes on all the same."""

    def test_console_closed_or_its_reader_gone(self):
        for console in ("closed", "reader-gone"):
            with self.subTest(console=console):
                outcome = Device(mode="Permissive", console=console, su_fails_from_append=4).run()
                self.assertEqual(outcome.stdout, b"")
                self.assertEqual(outcome.stderr, NOT_WRITTEN)
                self.assertEqual(outcome.ended, "exit 1")
                self.assertEqual(outcome.log, log([(1, SWITCHED), (2, ALREADY), (3, ALREADY)]))
                self.assertEqual(outcome.setenforce, ["[1]"])
                self.assertEqual(outcome.sleeps, [60, 60, 60])


    def test_commands_start_with_broken_pipes_at_their_default(self):
        # A command that the supervisor starts reports which signals it
        # ignores: an ignored SIGPIPE would be handed down to every command,
        # and a writer into a closed pipe would go on writing.
        outcome = Device(after_getenforce={1: "grep SigIgn /proc/self/status >&2"},
                         su_fails_from_append=2).run()
        ignored = re.search(rb"SigIgn:\t([0-9a-f]+)\n", outcome.stderr)
        self.assertIsNotNone(ignored, outcome.stderr)
        self.assertFalse(int(ignored[1], 16) & 1 << (signal.SIGPIPE - 1), ignored[0])


class InheritedSignals(unittest.TestCase):
    """What the process that starts the supervisor leaves it of its signals."""

    def test_started_with_child_signals_ignored(self):
        # The kernel would reap every command before its status could be
        # had, and each append would count as failed.
        program = f"{MODULE_DIR}/zuzaradozaru"
        outcome = Device(command=["/system/bin/sh", "-c", f"trap '' CHLD; exec {program}"],
                         mode="Permissive", su_fails_from_append=3).run()
        self.assertEqual(outcome.stdout, start() + passes([SWITCHED, ALREADY]) + failing_pass(3, ALREADY))
        self.assertEqual(outcome.ended, "exit 1")
        self.assertEqual(outcome.log, log([(1, SWITCHED), (2, ALREADY)]))


class OutsideText(unittest.TestCase):
    """What getenforce and the listing print never becomes part of a command."""

    def test_shell_syntax_in_what_the_commands_print(self):
        tricks = ['"; touch /data/ran-1; "', "$(touch /data/ran-2)", "`touch /data/ran-3`",
                  "; touch /data/ran-4", "\ntouch /data/ran-5\n"]
        # Names cannot hold a slash: these would touch files in the working directory.
        entries = ["zuzaradozaru", '"$(touch ran-6)"', "; touch ran-7", "`touch ran-8`",
                   "line\ntouch ran-9"]
        outcome = Device(mode_texts=["Enforcing".join(tricks).encode() + b"\n"] * 2,
                         module_entries=entries, su_fails_from_append=2).run()
        ran = [path for path in [*outcome.data, *("/" + name for name in outcome.top)]
               if re.search(r"^/(data/)?ran-\d$", path)]
        self.assertEqual(ran, [])
        self.assertEqual(outcome.su, [LIST_CALL, *pass_calls(1, SWITCHED), *pass_calls(2, SWITCHED)])
        self.assertEqual(outcome.setenforce, ["[1]", "[1]"])
        self.assertEqual(outcome.killall, [])
        self.assertEqual(outcome.log, log([(1, SWITCHED)]))
        self.assertEqual(outcome.module_dir, sorted(entries))


def running_with(text):
    """The host's processes whose command line holds text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue  # ended meanwhile
    return found


class HungDevice(unittest.TestCase):
    """A run that never ends fails at its deadline, and leaves nothing running."""

    def test_stopped_at_its_deadline(self):
        # A sleep of its own, and one in the background; the console shows
        # that both had started before the deadline. Their length is this
        # run's own, so that no other run of the case counts.
        forever = f"86400.{os.getpid():010}"
        device = Device(instant_clock=False, command=[
            "/system/bin/sh", "-c", f"sleep {forever} & echo started; exec sleep {forever}"])
        with self.assertRaisesRegex(TimeoutError, r"(?s)more than 3 s, and was stopped .*\nstarted\n$"):
            device.run(timeout=3)
        self.assertEqual(running_with(forever), [])


class NoUserNamespace(unittest.TestCase):
    """Where no user namespace can be made, the device says why at once."""

    def test_in_a_chroot(self):
        # A chrooted process is refused new user namespaces: the device is
        # entered from the host's / bound again, in a private mount namespace.
        # chroot lives in /usr/sbin, which is not on a user's PATH.
        chroot = shutil.which("chroot", path=os.pathsep.join((os.environ.get("PATH", ""), "/usr/sbin",
                                                             "/sbin")))
        top = tempfile.mkdtemp(prefix="chroot-")
        try:
            run = subprocess.run(
                ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private",
                 "sh", "-c", 'mount --rbind / "$1" && exec "$0" "$@"', chroot, top,
                 sys.executable, os.path.join(HERE, "device.py"), "{}"],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        finally:
            os.rmdir(top)  # never rmtree: had the bind been left, below it is the host's /
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(b"the device's user namespace could not be made (Operation not permitted);"
                      b" as root, most likely this runs in a chroot", run.stderr)


if __name__ == "__main__":
    unittest.main()

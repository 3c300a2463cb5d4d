"""A simulated phone for the supervisor, made fresh for each run.

The supervisor runs in private user, mount and PID namespaces, chrooted into
a tree that looks like the phone where it matters: mksh as /system/bin/sh and
/bin/sh, toybox for the usual commands and killall, PATH=/system/bin, a root
manager's BusyBox, and stand-ins for su (of the three kinds that phones have),
getenforce, setenforce, chcon, getprop, date, cmd, and KernelSU's and
APatch's ksud and apd, that work on state files under /sim; where a case
asks, SELinux's mode in the device's own /sys/fs/selinux/enforce and a
stand-in of the kernel that tells the supervisor of each switch as a
phone's does (Device.selinux_kernel). The host's
libraries are bind-mounted read-only. An instant clock is preloaded into
the supervisor process only; where a case asks, every other sleep on the
device returns at once too, recorded with its length.

Run as root, every user and group id up to 65535 exists on the device (the
phone's media_rw is 1023); otherwise only root does, and a chown to another
id fails (where a manager's BusyBox runs it, no stand-in can take its place).

With SUPERVISOR_ARCH=aarch64 the programs to test are arm64 code: the
namespace's own binfmt_misc runs them under qemu-aarch64-static, with the
cross libraries of /usr/aarch64-linux-gnu for a dynamically linked one.

Run as a script, this file makes the namespaces and is the waiting parent
inside them: it mounts, starts the first process chrooted and records how it
ended.
"""

import calendar
import ctypes
import json
import os
import platform
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))

MODULE_DIR = "/data/adb/modules/vuzev"
LOG_FOLDER = "/data/media/0/Android/vuzev"
LOG_PATH = LOG_FOLDER + "/日志.log"
# Tue Dec 22 01:00:00 2026 UTC; the device has no time zone, so this is local time too.
CLOCK_START = calendar.timegm((2026, 12, 22, 1, 0, 0))
TOYBOX_COMMANDS = ("ls", "rm", "echo", "cat", "printf", "mkdir", "mv", "chmod", "chown", "find",
                   "setsid", "sleep", "flock", "od", "head", "tail", "cut", "grep", "sed",
                   "stat", "pgrep", "pidof", "wc")
STAND_INS = ("su", "getenforce", "setenforce", "chcon", "killall", "getprop", "date", "cmd",
             "ksud", "apd")
SU_KINDS = ("joining", "pass-through", "getopt")
BUSYBOX = "/sim/bin/busybox"
# Where each root manager keeps its BusyBox.
MANAGER_BUSYBOX = {"magisk": "/data/adb/magisk/busybox", "kernelsu": "/data/adb/ksu/bin/busybox",
                   "apatch": "/data/adb/ap/bin/busybox"}
# The root managers' installer and boot, as the managers do them (module-manager).
MODULE_MANAGER = "/sim/module-manager"
# Before the owner's first unlock, shared storage shows its entries under
# encoded names and takes no new ones.
SHARED_STORAGE = "/data/media/0"
ENCODED_ANDROID = "CAPsjr2Ls4VJrBQbIzBUZD"
UNLOCK = (f"/system/bin/toybox umount {SHARED_STORAGE} && "
          f"mv {SHARED_STORAGE}/{ENCODED_ANDROID} {SHARED_STORAGE}/Android")
HOST_LIBRARY_DIRS = ("lib", "lib32", "lib64", "usr/lib", "usr/lib32", "usr/lib64")
ARM64_LIBRARIES = "usr/aarch64-linux-gnu"
# Settings of the test run that reach the programs on the device.
PASSED_ON = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
# Registered in the namespace's own binfmt_misc (F: qemu is opened at once, so
# it need not be inside the chroot). Matches arm64 ELF executables and PIEs.
ARM64_BINFMT = (r":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                r"\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff"
                r"\xff\xff\xff\xff\xfe\xff\xff\xff:{qemu}:F")


# The device's kernel stand-in: the sockets it sends to, and the pipe that
# setenforce tells it of each write on (Device.selinux_kernel).
KERNEL_FOLDER = "/sim/kernel"
# The policy that the stand-in's in-place change puts in place
# (Device.load_in_wait): beside /sys/fs/selinux/policy, to be renamed there.
LOADED_POLICY = "/sys/fs/selinux/policy.loaded"
# Of linux/netlink.h, linux/selinux_netlink.h and linux/audit.h.
SELNL_MSG_SETENFORCE, AUDIT_AVC, AUDIT_MAC_STATUS = 0x10, 1400, 1404

# Seconds after which a run counts as hung. The slowest runs, 1,500 passes,
# take 17 s as arm64 code under qemu-user, and 34 s with three of them at once
# on two cores: well below this. A run that hangs costs its suite this much,
# then fails, where ctest would stop the whole suite at its own bound.
RUN_DEADLINE = 120

# Run as root, the device has every user and group of the phone; otherwise
# root only, and the cases that need the others are skipped.
ALL_IDS = os.geteuid() == 0
needs_all_ids = unittest.skipUnless(ALL_IDS, "needs the phone's users besides root: run as root")


def host_tool(name):
    path = shutil.which(name)
    if path is None:
        raise RuntimeError(f"{name} is not installed (tests/install-deps installs it)")
    return path


def arm64():
    return os.environ.get("SUPERVISOR_ARCH") == "aarch64"


@dataclass
class Outcome:
    stdout: bytes
    stderr: bytes
    ended: str  # "exit N" or "signal N"
    log: bytes | None  # None: no log file
    su: list[str]
    setenforce: list[str]
    killall: list[str]
    chcon: list[str]
    cmd: list[str]  # each call: "[uid N]" and its words
    sleeps: list[int]  # the supervisor's, on its instant clock
    # With instant_sleeps, every other sleep on the device: the process's name, seconds.
    other_sleeps: list[tuple[str, float]]
    module_dir: list[str] | None  # entries left, None: no directory
    module_prop: bytes | None  # None: no module.prop
    data: dict[str, os.stat_result]  # every path under /data
    top: list[str]  # the entries of /
    cpu_self: float  # seconds on a CPU of the first process
    cpu_total: float  # of it and of every process it waited for
    # Per look: the device's processes, and the number of lines in the log.
    samples: list[dict]
    # What Device.read_files held once the device had ended; None: no such file.
    files: dict[str, bytes | None] = field(default_factory=dict)


@dataclass
class Device:
    """A phone, made fresh for each run: what it holds when the supervisor
    starts, the faults it meets while it runs, and how the run is started
    and watched. Each is a keyword of its own, so that a case names only
    what it changes."""

    # What the phone holds.
    mode: str = "Enforcing"
    # getenforce's output for call 1, 2, ...; calls past the list print the mode.
    mode_texts: list[bytes] = field(default_factory=list)
    # Entries of the module directory; None leaves the directory out.
    module_entries: list[str] | None = field(
        default_factory=lambda: ["module.prop", "service.sh", "zuzaradozaru"])
    log_folder: bool = True
    log: bytes | None = None  # a log file left from an earlier run
    su: bool = True
    su_kind: str = "joining"  # one of SU_KINDS
    # Shared storage as before the owner's first unlock after boot.
    locked: bool = False
    # What /proc/uptime reads: /sim/uptime, which a case's commands may
    # rewrite to let time since boot pass at once.
    uptime: str | None = None
    # Where the supervisor is installed and started from; None: not installed.
    program_path: str | None = MODULE_DIR + "/zuzaradozaru"
    # The program to install there, from the host.
    program_file: str = field(default_factory=lambda: os.environ.get("SUPERVISOR", ""))
    # Without /bin/sh: the layout of Android 9 and earlier, where the system
    # shell is only /system/bin/sh. DEVICE_BIN_SH=no runs a suite that way.
    bin_sh: bool = field(default_factory=lambda: os.environ.get("DEVICE_BIN_SH") != "no")
    # Commands of TOYBOX_COMMANDS and STAND_INS that this phone lacks, and
    # "sh" for a phone without /system/bin/sh.
    missing: tuple[str, ...] = ()
    properties: dict[str, str] = field(default_factory=dict)  # for getprop
    utc_offset: str = "+0000"  # what date +%z prints
    # More files: path inside -> (content, mode).
    files: dict[str, tuple[bytes, int]] = field(default_factory=dict)
    # The manager whose BusyBox is in place: a key of MANAGER_BUSYBOX.
    manager: str | None = None

    # The faults it meets.
    su_fails_from_append: int | None = None
    # Faults of su, as "WORD-N": "KIND" for the Nth su call whose command
    # begins with WORD ("ls", "getenforce", "setenforce", "echo"): "fail"
    # (exit 1, nothing run), "hang" (never answers), "daemon" (never answers,
    # while a process of another session holds its output, as Magisk's
    # daemon's shell does), "half" (prints "Enforcing", then never answers).
    # A command that hangs passes the supervisor's deadline at once on its
    # instant clock.
    su_faults: dict[str, str] = field(default_factory=dict)
    # setenforce is refused this many times first (SELinux's own policy).
    setenforce_refusals: int = 0
    # The phone shuts down (SIGTERM) in this sleep of the supervisor's.
    shut_down_in_sleep: int | None = None
    # (N, path): the file at path is removed in the supervisor's Nth sleep,
    # as by the owner while it waits.
    remove_after_sleep: tuple[int, str] | None = None
    # Shell commands that su runs right after the Nth append has run (or
    # failed, from su_fails_from_append on), and
    # that getenforce runs right after its Nth call.
    after_append: dict[int, str] = field(default_factory=dict)
    after_getenforce: dict[int, str] = field(default_factory=dict)

    # How the run is started and watched.
    # What to start instead of the program at program_path.
    command: list[str] | None = None
    environment: dict[str, str] = field(default_factory=dict)
    # Where the program's stdout goes: "file", "closed", or a pipe whose
    # reader has gone ("reader-gone").
    console: str = "file"
    # Preloaded into processes of the program's name, its wall clock from
    # clock_start.
    instant_clock: bool = True
    clock_start: int = CLOCK_START
    # The supervisor's wall clock is the machine's, as every other program's
    # on the device is, not the instant one from clock_start: the log's times
    # and the guard's (the notifications, the list, the Action button) read
    # one clock. Its monotonic clock still skips each sleep.
    machine_clock: bool = False
    # Every sleep of the device's other processes returns at once (other_sleeps).
    instant_sleeps: bool = False
    # The device runs until all its processes have ended, not only the first.
    wait_for_all: bool = False
    # The supervisor may open the kernel's audit records, as root may on a
    # phone: the kernel lets only the host's root read them, so the device
    # is made without a user namespace of its own, its root the host's (run
    # as root only), and with a network namespace of its own, which no record
    # reaches.
    audit_records: bool = False
    # The supervisor's kernel sockets are the device's (below, with or
    # without the rest of its kernel), and the instant clock announces that
    # SELinux went permissive in the supervisor's Nth wait between passes,
    # the records of the switch sent as it next waits on those sockets alone.
    switch_in_wait: int | None = None
    # (N, policy): in the supervisor's Nth wait between passes, its kernel
    # sockets the device's, the instant clock puts the policy (bytes) in
    # place of /sys/fs/selinux/policy and announces it as KernelSU does its
    # in-place changes (a load of seqno 0).
    load_in_wait: tuple[int, bytes] | None = None
    # (N, policy): with load_in_wait, a real load (seqno 1) of the policy in
    # the Nth wait, its record lost.
    load_again: tuple[int, bytes] | None = None
    # The device's kernel: SELinux's mode in /sys/fs/selinux/enforce (of the
    # device's own tree, never the host's), as on a phone, and what a
    # phone's kernel sends on each switch, an announcement and the audit
    # records that name the writer, sent to the supervisor's sockets by a
    # stand-in (kernel_stand_in) as setenforce writes; the writer's context
    # is /sim/context. Off, the supervisor's kernel sockets hear nothing.
    selinux_kernel: bool = False
    # su runs what it is asked to run as another user as root: run by a user
    # who is not root, the device has no one else (the demo's notification).
    other_users_as_root: bool = False
    # Run from the host, bound read-only at the same path (valgrind, say).
    host_paths: list[str] = field(default_factory=list)
    # Files whose contents the outcome gives once the device has ended (Outcome.files).
    read_files: tuple[str, ...] = ()

    def kernel_sockets(self):
        """Whether the supervisor's kernel sockets are the device's."""
        return (self.selinux_kernel or self.switch_in_wait is not None
                or self.load_in_wait is not None)

    def run(self, one_stream=False, timeout=RUN_DEADLINE, sample_every=None, stop_after=None,
            during=None):
        """Starts the device and waits until its first process has ended.

        timeout: seconds after which the run counts as hung: the whole
        device is stopped, and TimeoutError raised. one_stream: stderr goes
        where stdout goes. sample_every: seconds
        between looks at the device's processes (Outcome.samples).
        stop_after: seconds after which the whole device is stopped.
        during: called with the device's root (on the host) once it has
        started; the whole device is stopped when it returns.
        """
        with tempfile.TemporaryDirectory(prefix="device-") as scratch:
            root = os.path.join(scratch, "root")
            self._build(root)
            out_path = os.path.join(scratch, "stdout")
            err_path = os.path.join(scratch, "stderr")
            ended_path = os.path.join(scratch, "ended")
            environment = {"PATH": "/system/bin", **self.environment}
            for name in PASSED_ON:
                if name in os.environ:
                    environment[name] = os.environ[name]
            if arm64():
                environment["QEMU_LD_PREFIX"] = "/" + ARM64_LIBRARIES
            if self.instant_clock:
                environment |= {
                    "LD_PRELOAD": "/sim/lib/instant_clock.so",
                    "INSTANT_CLOCK_PROGRAM": os.path.basename(self.program_path),
                    "INSTANT_CLOCK_START": "machine" if self.machine_clock else str(self.clock_start),
                    "INSTANT_CLOCK_SLEEPS": "/sim/calls/sleep",
                    "INSTANT_CLOCK_HANG": "/sim/hung",
                }
                if self.shut_down_in_sleep:
                    environment["INSTANT_CLOCK_LAST"] = str(self.shut_down_in_sleep)
                if self.remove_after_sleep:
                    environment["INSTANT_CLOCK_REMOVE"] = "{} {}".format(*self.remove_after_sleep)
                if self.kernel_sockets():
                    environment["INSTANT_CLOCK_KERNEL"] = KERNEL_FOLDER
                if self.switch_in_wait is not None:
                    environment["INSTANT_CLOCK_KERNEL_SWITCH"] = str(self.switch_in_wait)
                if self.load_in_wait is not None:
                    environment["INSTANT_CLOCK_KERNEL_LOAD"] = f"{self.load_in_wait[0]} {LOADED_POLICY}"
                if self.load_again is not None:
                    environment["INSTANT_CLOCK_KERNEL_LOAD_AGAIN"] = str(self.load_again[0])
            settings = {
                "root": root, "ended": ended_path, "environment": environment,
                "command": self.command or [self.program_path],
                "host_paths": self.host_paths, "console": self.console,
                "locked": self.locked, "uptime": self.uptime is not None,
                "instant_sleeps": self.instant_sleeps,
                "wait_for_all": self.wait_for_all,
                "audit_records": self.audit_records,
                "selinux_kernel": self.selinux_kernel,
            }
            console = out = open(out_path, "wb")
            if self.console == "reader-gone":
                reader, console = os.pipe()
                os.close(reader)
            with out:
                err = out if one_stream else open(err_path, "wb")
                with err:
                    device = subprocess.Popen(
                        [sys.executable, os.path.abspath(__file__), json.dumps(settings)],
                        stdin=subprocess.DEVNULL, stdout=console, stderr=err)
                    if console is not out:
                        os.close(console)
                    if during is not None:
                        try:
                            during(root)
                        finally:
                            device.kill()
                    try:
                        samples = watch(device, root, timeout, sample_every, stop_after)
                    except TimeoutError as hung:
                        with open(out_path, "rb") as f:
                            console = f.read()[-2000:].decode(errors="replace")
                        raise TimeoutError(f"{hung}, and was stopped with all it ran: a program on it "
                                           f"hangs. The end of its console:\n{console}") from None
                    finally:
                        # A device stopped from outside ends its other
                        # processes a moment after its first: none may write
                        # into its files while they are read and removed.
                        deadline = time.monotonic() + 10
                        while processes_in(root) and time.monotonic() < deadline:
                            time.sleep(0.01)
            if device.returncode != 0 and stop_after is None and during is None:
                with open(err_path if not one_stream else out_path, "rb") as f:
                    raise RuntimeError(f"the device itself failed: {f.read().decode(errors='replace')}")
            outcome = self._outcome(root, out_path, None if one_stream else err_path, ended_path,
                                    samples)
            outcome.files = {path: read_inside(root, path) for path in self.read_files}
            return outcome

    def _build(self, root):
        def path(inside):
            return os.path.join(root, inside.lstrip("/"))

        def write(inside, data, mode=0o644):
            os.makedirs(os.path.dirname(path(inside)), exist_ok=True)
            with open(path(inside), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
            os.chmod(path(inside), mode)

        for d in ("bin", "system/bin", "proc", "dev", "sim/bin", "sim/calls", "sim/getenforce",
                  "sim/lib", "data/adb/modules"):
            os.makedirs(path(d))
        if self.bin_sh:
            os.symlink("/system/bin/sh", path("bin/sh"))
        if "sh" not in self.missing:
            shutil.copy(host_tool("mksh"), path("system/bin/sh"))
        shutil.copy(host_tool("toybox"), path("system/bin/toybox"))
        for name in TOYBOX_COMMANDS:
            if name not in self.missing:
                os.symlink("toybox", path(f"system/bin/{name}"))
        for name in STAND_INS:
            if (name != "su" or self.su) and name not in self.missing:
                shutil.copy(os.path.join(HERE, "bin", name), path(f"system/bin/{name}"))
        shutil.copy(host_tool("busybox"), path(BUSYBOX))
        shutil.copy(os.path.join(HERE, "module-manager"), path(MODULE_MANAGER))
        if self.manager is not None:
            # A file of its own, as the manager's is: a link would make it
            # the rig's BusyBox, not the manager's, to whoever reads /proc.
            os.makedirs(os.path.dirname(path(MANAGER_BUSYBOX[self.manager])))
            os.link(path(BUSYBOX), path(MANAGER_BUSYBOX[self.manager]))
        for name in ("null", "zero"):
            open(path(f"dev/{name}"), "w").close()

        # State and records that stand-ins write are everybody's: su may run
        # them as another user.
        for state, value in (("mode", self.mode), ("appends", 0), ("getenforce-calls", 0),
                             ("setenforce-refusals", self.setenforce_refusals)):
            write(f"/sim/{state}", f"{value}\n", 0o666)
        write("/sim/su-kind", self.su_kind + "\n")
        write("/sim/utc-offset", self.utc_offset + "\n")
        os.makedirs(path("/sim/properties"))
        for name, value in self.properties.items():
            write(f"/sim/properties/{name}", value + "\n")
        if self.su_fails_from_append is not None:
            write("/sim/su-fails-from-append", f"{self.su_fails_from_append}\n")
        # What a command that never answers waits on.
        os.mkfifo(path("/sim/never"))
        if self.su_faults:
            os.makedirs(path("/sim/su-count"))
            for name, kind in self.su_faults.items():
                write(f"/sim/su-faults/{name}", kind + "\n")
        for number, text in enumerate(self.mode_texts, 1):
            write(f"/sim/getenforce/{number}", text)
        for record in ("su", "setenforce", "chcon", "killall", "cmd", "ksud", "apd", "sleep",
                       "other-sleeps"):
            write(f"/sim/calls/{record}", b"", 0o666)
        if self.instant_clock:
            shutil.copy(os.environ["INSTANT_CLOCK"], path("sim/lib/instant_clock.so"))
        for number, command in self.after_append.items():
            write(f"/sim/after-append/{number}", command + "\n")
        for number, command in self.after_getenforce.items():
            write(f"/sim/after-getenforce/{number}", command + "\n")

        if self.module_entries is not None:
            os.makedirs(path(MODULE_DIR))
            for entry in self.module_entries:
                write(f"{MODULE_DIR}/{entry}", "")
        os.makedirs(path(SHARED_STORAGE + "/Android"))
        if self.log_folder:
            os.makedirs(path(LOG_FOLDER))
            if self.log is not None:
                write(LOG_PATH, self.log)
        if self.program_path is not None:
            os.makedirs(os.path.dirname(path(self.program_path)), exist_ok=True)
            shutil.copy(self.program_file, path(self.program_path))
        for inside, (content, mode) in self.files.items():
            write(inside, content, mode)
        if self.uptime is not None:
            write("/sim/uptime", self.uptime + "\n", 0o666)
        if self.kernel_sockets():
            os.makedirs(path(KERNEL_FOLDER))
            os.chmod(path(KERNEL_FOLDER), 0o777)
        if self.load_in_wait is not None:
            write(LOADED_POLICY, self.load_in_wait[1])
            if self.load_again is not None:
                write(LOADED_POLICY + ".again", self.load_again[1])
        if self.selinux_kernel:
            os.mkfifo(path(KERNEL_FOLDER + "/writes"), 0o666)
            if not os.path.exists(path("/sim/context")):
                write("/sim/context", "u:r:magisk:s0\n")
            if self.mode != "Disabled":
                write("/sys/fs/selinux/enforce", "1\n" if self.mode == "Enforcing" else "0\n")
        if self.other_users_as_root:
            write("/sim/su-other-users-as-root", "")
        if self.locked:
            os.rename(path(SHARED_STORAGE + "/Android"), path(f"{SHARED_STORAGE}/{ENCODED_ANDROID}"))

    @staticmethod
    def _outcome(root, out_path, err_path, ended_path, samples):
        def calls(record):
            return read_inside(root, f"/sim/calls/{record}").decode().splitlines()

        module_dir = os.path.join(root, MODULE_DIR.lstrip("/"))
        data = {}
        for top, dirs, files in os.walk(os.path.join(root, "data")):
            for name in dirs + files:
                full = os.path.join(top, name)
                data["/" + os.path.relpath(full, root)] = os.lstat(full)
        with open(out_path, "rb") as f:
            stdout = f.read()
        stderr = b""
        if err_path is not None:
            with open(err_path, "rb") as f:
                stderr = f.read()
        try:
            with open(ended_path) as f:
                ended = json.load(f)
        except FileNotFoundError:  # stopped
            ended = {"ended": "stopped", "cpu_self": 0.0, "cpu_total": 0.0}
        return Outcome(
            stdout=stdout, stderr=stderr, ended=ended["ended"], log=read_inside(root, LOG_PATH),
            cpu_self=ended["cpu_self"], cpu_total=ended["cpu_total"], samples=samples,
            su=calls("su"), setenforce=calls("setenforce"), chcon=calls("chcon"),
            killall=calls("killall"), cmd=calls("cmd"),
            sleeps=[int(s) for s in calls("sleep")],
            other_sleeps=[(name, float(seconds)) for name, seconds in
                          (line.rsplit(" ", 1) for line in calls("other-sleeps"))],
            module_dir=sorted(os.listdir(module_dir)) if os.path.isdir(module_dir) else None,
            module_prop=read_inside(root, MODULE_DIR + "/module.prop"),
            data=data, top=sorted(os.listdir(root)))


# The files that service.sh sources.
GUARD_PARTS = ("time-zone.sh", "tell-owner.sh")


def module_scripts(*names):
    """The module's scripts from the source tree, as Device.files installed in
    the module, with the facts that they source; service.sh with the files
    it sources."""
    scripts = {}
    for name in [*names, "facts.sh", *(GUARD_PARTS if "service.sh" in names else ())]:
        with open(os.path.join(HERE, "..", "..", "module", name), "rb") as f:
            scripts[f"{MODULE_DIR}/{name}"] = (f.read(), 0o644)
    return scripts


def managed(kind, *action):
    """The command line of a root manager of that kind doing action (see module-manager)."""
    return [MANAGER_BUSYBOX[kind], "sh", MODULE_MANAGER, kind, *action]


# Until the guard has taken in all that the supervisor has said: every
# process that holds the read end of the supervisor's console (the guard's
# reader, which may have moved it away from its standard input for a
# moment, as the shells do for a redirection, and its children) waits for
# the next line, in a poll (BusyBox's read) or in a read of its standard
# input, or has gone. A read of another pipe is the guard reading what a
# command of its own prints, in the midst of a line; a process held in the
# seccomp filter is on its way into a poll that the device's sleep listener
# lets go on, whatever the console holds.
GUARD_CAUGHT_UP = ("console=$(/system/bin/toybox readlink "
                   "/proc/$(/system/bin/toybox pgrep -x zuzaradozaru)/fd/1); "
                   "readers=$([ -z \"$console\" ] || /system/bin/toybox ls -l /proc/[0-9]*/fd/ 2>/dev/null | "
                   "while IFS= read -r line; do case $line in /proc/*/fd:) process=${line%/fd:} ;; "
                   "lr*\" -> $console\") echo $process ;; esac; done); "
                   "for process in $readers; do "
                   "until case $(cat $process/wchan 2>/dev/null || echo gone) in "
                   "*poll*|*select*|gone) true ;; "
                   "*pipe_read*|*pipe_wait*) { read -r _ descriptor _ <$process/syscall; } 2>/dev/null && "
                   "[ \"$descriptor\" = 0x0 ] ;; "
                   "*) false ;; esac; do :; done; done")


# su runs this after an append to hold the supervisor there, alive, with its
# log as it is (Device.after_append).
HOLD = "exec sleep 100000"


def after_boot(entries, then):
    """A shell line: Magisk boots the phone; once the log holds that many
    entries and the guard has taken in all that the supervisor said (with
    entries=0: once the supervisor has called su and gone), then runs. Its
    waiting does without the pgrep that a case may leave out."""
    waiting = (f'[ "$(grep -c \'\' {LOG_PATH} 2>/dev/null)" -ge {entries} ]' if entries
               else '[ -s /sim/calls/su ] && ! /system/bin/toybox pgrep -x zuzaradozaru >/dev/null')
    caught_up = f"{GUARD_CAUGHT_UP}; " if entries else ""
    return (f"{' '.join(managed('magisk', 'boot'))}; tries=0; "
            f"until {waiting} || [ $tries -ge 600 ]; do sleep 0.05; tries=$((tries + 1)); done; {caught_up}{then}")


def read_inside(root, inside):
    try:
        with open(os.path.join(root, inside.lstrip("/")), "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None


def ctime(seconds):
    """The supervisor's timestamp for a moment, as ctime gives it without the line feed."""
    return time.asctime(time.gmtime(seconds))


def watch(device, root, timeout, sample_every, stop_after):
    """Waits for the device to end, looking at its processes now and then."""
    samples = []
    deadline = time.monotonic() + (stop_after or timeout)
    while True:
        try:
            device.wait(timeout=sample_every or max(0.0, deadline - time.monotonic()))
            return samples
        except subprocess.TimeoutExpired:
            pass
        if time.monotonic() >= deadline:
            device.kill()
            device.wait()
            if stop_after is None:
                raise TimeoutError(f"the device ran for more than {timeout} s")
            return samples
        log = read_inside(root, LOG_PATH) or b""
        samples.append({"processes": processes_in(root), "log_entries": log.count(b"\n")})


def processes_in(root):
    """The processes chrooted into root: name, resident memory (all, anonymous), descriptors."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/root") != root:
                continue
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
            found.append({"pid": int(pid), "name": status["Name"].strip(),
                          "rss_kb": int(status.get("VmRSS", "0 kB").split()[0]),
                          "rss_anon_kb": int(status.get("RssAnon", "0 kB").split()[0]),
                          "fds": len(os.listdir(f"/proc/{pid}/fd"))})
        except (FileNotFoundError, ProcessLookupError, PermissionError, KeyError):
            continue  # ended meanwhile, a zombie, or not ours to look at
    return found


CLONE_NEWNS, CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET = (0x00020000, 0x10000000, 0x20000000,
                                                          0x40000000)
PR_SET_PDEATHSIG = 1
libc = ctypes.CDLL(None, use_errno=True)


def checked(result):
    if result == -1:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    return result


def enter_namespaces(settings):
    """Makes the device's user, mount and PID namespaces and runs launch() as PID 1 there.

    Run as root, the host's ids 0 to 65535 are the device's; otherwise the
    caller is the device's root, the only id there. Where the device may
    read the audit records, its namespaces are mount, PID and network ones,
    its ids the host's.
    """
    if settings.get("audit_records"):
        if not ALL_IDS:
            sys.exit("device.py: only the host's root may read the kernel's audit records: run as root")

        def with_the_hosts_ids():
            checked(libc.unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET))
            return wait_for(forked(lambda: launch(settings)))

        sys.exit(wait_for(forked(with_the_hosts_ids)))
    ready, mapped = os.pipe(), os.pipe()

    def in_namespaces():
        # Each side closes the ends it does not use, so that the other reads
        # end of file, not a wait for ever, once this one has gone.
        os.close(ready[0])
        os.close(mapped[1])
        if libc.unshare(CLONE_NEWUSER) == -1:
            return ctypes.get_errno()  # the parent tells why from it
        os.write(ready[1], b"x")
        os.close(ready[1])
        if not os.read(mapped[0], 1):
            return 1  # the parent could not map the ids, and has said so
        os.close(mapped[0])
        checked(libc.unshare(CLONE_NEWNS | CLONE_NEWPID))
        return wait_for(forked(lambda: launch(settings)))

    child = forked(in_namespaces)
    os.close(ready[1])
    os.close(mapped[0])
    if not os.read(ready[0], 1):
        sys.exit(no_user_namespace(wait_for(child)))
    if ALL_IDS:
        users = groups = "0 0 65536\n"
    else:
        with open(f"/proc/{child}/setgroups", "w") as f:
            f.write("deny")
        users, groups = f"0 {os.geteuid()} 1\n", f"0 {os.getegid()} 1\n"
    with open(f"/proc/{child}/uid_map", "w") as f:
        f.write(users)
    with open(f"/proc/{child}/gid_map", "w") as f:
        f.write(groups)
    os.write(mapped[1], b"x")
    sys.exit(wait_for(child))


def no_user_namespace(error):
    """What to tell when the device's user namespace could not be made, errno error."""
    # Of the settings that keep user namespaces from this user, those that
    # this kernel has, and that are off (as tests/device/check-namespaces).
    settings = [("user.max_user_namespaces", "0", "10000")]
    if not ALL_IDS:
        settings += [("kernel.unprivileged_userns_clone", "0", "1"),
                     ("kernel.apparmor_restrict_unprivileged_userns", "1", "0")]
    turned_off = []
    for name, off, on in settings:
        try:
            with open("/proc/sys/" + name.replace(".", "/")) as f:
                if f.read().strip() == off:
                    turned_off.append(f"{name}={on}")
        except OSError:
            continue  # not a setting of this kernel
    if turned_off:
        likely = ("this kernel's settings keep them from this user: turn them on "
                  f"(sysctl {' '.join(turned_off)})")
    else:
        likely = (("as root, " if ALL_IDS else "") + "most likely this runs in a chroot, or in a "
                  "container that does not allow new user namespaces: run the tests outside it")
    return (f"device.py: the device's user namespace could not be made ({os.strerror(error)});"
            f" {likely}")


def forked(function):
    """Runs function in a child that dies with this process; the child's pid."""
    child = os.fork()
    if child == 0:
        try:
            checked(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL))
            os._exit(function() or 0)
        except BaseException:  # whatever it was, the child must not return into the caller
            traceback.print_exc()
            os._exit(1)
    return child


def wait_for(child):
    """Its exit status; 1 when a signal ended it."""
    status = os.waitpid(child, 0)[1]
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else 1


# Sleeps made instant: a seccomp filter hands nanosleep and clock_nanosleep,
# and poll and ppoll (a wait with a timeout is a sleep too), to this process,
# which records them and lets them return at once, done: a poll as timed
# out. A poll without a timeout, or of none, goes on as it is.
SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER = 1, 8
SECCOMP_RET_ALLOW, SECCOMP_RET_USER_NOTIF = 0x7FFF0000, 0x7FC00000
SECCOMP_IOCTL_NOTIF_RECV, SECCOMP_IOCTL_NOTIF_SEND = 0xC0502100, 0xC0182101
SECCOMP_USER_NOTIF_FLAG_CONTINUE = 1
# The host's: audit arch, seccomp, nanosleep, clock_nanosleep, poll (arm64
# has only ppoll), ppoll.
SYSCALLS = {"x86_64": (0xC000003E, 317, 35, 230, 7, 271),
            "aarch64": (0xC00000B7, 277, 101, 115, 73, 73)}


def sleep_listener():
    """Installs the filter in this process; returns the descriptor its sleeps are reported on."""
    arch, seccomp, nanosleep, clock_nanosleep, poll, ppoll = SYSCALLS[platform.machine()]
    load, jump_if_equal, give = 0x20, 0x15, 0x06
    program = [
        (load, 0, 0, 4),  # arch
        (jump_if_equal, 0, 5, arch),
        (load, 0, 0, 0),  # syscall number
        (jump_if_equal, 4, 0, nanosleep),
        (jump_if_equal, 3, 0, clock_nanosleep),
        (jump_if_equal, 2, 0, poll),
        (jump_if_equal, 1, 0, ppoll),
        (give, 0, 0, SECCOMP_RET_ALLOW),
        (give, 0, 0, SECCOMP_RET_USER_NOTIF),
    ]
    filters = ctypes.create_string_buffer(b"".join(struct.pack("=HBBI", *f) for f in program))
    fprog = struct.pack("=HxxxxxxQ", len(program), ctypes.addressof(filters))
    libc.syscall.restype = ctypes.c_long
    return checked(libc.syscall(ctypes.c_long(seccomp), SECCOMP_SET_MODE_FILTER,
                                SECCOMP_FILTER_FLAG_NEW_LISTENER, ctypes.c_char_p(fprog)))


def answer_sleeps(listener, root):
    """Answers every sleep reported on listener at once, recording who slept how long."""
    _, _, nanosleep, _, poll, ppoll = SYSCALLS[platform.machine()]
    record = os.path.join(root, "sim/calls/other-sleeps")
    notification = ctypes.create_string_buffer(80)
    while True:
        ctypes.memset(notification, 0, 80)
        if libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notification) != 0:
            if ctypes.get_errno() in (4, 2):  # EINTR, ENOENT: the sleeper has gone
                continue
            return
        ident, pid, _, number, _, _, *args = struct.unpack_from("=QIIiIQ6Q", notification)
        request = args[0] if number == nanosleep else args[2]
        milliseconds = ctypes.c_int(args[2]).value if number == poll and poll != ppoll else None
        if (milliseconds is not None and milliseconds <= 0 or number == ppoll and not request
                or number in (poll, ppoll) and not polls_sockets_only(root, pid, args[0], args[1])):
            libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND,
                       struct.pack("=QqiI", ident, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE))
            continue
        try:
            process = os.path.join(root, "proc", str(pid))
            with open(f"{process}/status") as status:
                fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
            # Only a program's own: qemu's threads of its own sleep too.
            if int(fields["Tgid"]) == pid:
                if milliseconds is not None:
                    seconds, nanoseconds = divmod(milliseconds, 1000)
                    nanoseconds *= 1_000_000
                else:
                    with open(f"{process}/mem", "rb") as memory:
                        memory.seek(request)
                        seconds, nanoseconds = struct.unpack("=qq", memory.read(16))
                with open(record, "a") as f:
                    f.write(f"{fields['Name'].strip()} {seconds + nanoseconds / 1e9:g}\n")
        except (OSError, KeyError, ValueError, struct.error):
            pass  # ended meanwhile
        libc.ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, struct.pack("=QqiI", ident, 0, 0, 0))


def polls_sockets_only(root, pid, fds, count):
    """Whether a poll waits on sockets only (the kernel's announcements): a
    wait on anything else (a command's output, its end) is no sleep."""
    process = os.path.join(root, "proc", str(pid))
    try:
        with open(f"{process}/mem", "rb") as memory:
            memory.seek(fds)
            polled = memory.read(8 * count)
        return all(fd < 0 or stat.S_ISSOCK(os.stat(f"{process}/fd/{fd}").st_mode)
                   for fd, _, _ in struct.iter_unpack("=ihh", polled))
    except (OSError, struct.error):
        return False  # ended meanwhile: let it go on as it is


def kernel_stand_in(root):
    """What a phone's kernel does on each write of SELinux's mode that
    changes it, told by setenforce ("PID OLD NEW" on KERNEL_FOLDER/writes):
    announces the new mode on every socket of the supervisor's announcements
    (selinux.*), then sends the records of the write, the AVC record that
    names the writer by pid, program name and context, and the record of the
    new mode, on every socket of its audit records (audit.*), each record a
    datagram of its own; then lets the write return, once the supervisors
    have taken the records (KERNEL_FOLDER/taken counts them), or after a
    second: the writer of a phone's switch may end at once, before any
    reader came, but here it is there to be read whatever the machine's
    speed."""
    folder = os.path.join(root, KERNEL_FOLDER.lstrip("/"))
    writes = os.fdopen(os.open(os.path.join(folder, "writes"), os.O_RDWR), "rb", buffering=0)
    sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    serial = 100

    def send(kind, message_type, payload):
        """To each listener of that kind; how many took it."""
        message = struct.pack("=IHHII", 16 + len(payload), message_type, 0, 0, 0) + payload
        sent = 0
        for name in os.listdir(folder):
            if name.startswith(kind + "."):
                try:
                    sender.sendto(message, os.path.join(folder, name))
                    sent += 1
                except (ConnectionRefusedError, FileNotFoundError):
                    pass  # a listener that has ended
        return sent

    def taken():
        try:
            return os.path.getsize(os.path.join(folder, "taken"))
        except FileNotFoundError:
            return 0

    while True:
        line = writes.readline()
        try:
            pid, was, enforcing = line.split()
        except ValueError:
            continue  # not a write told as it should be
        try:
            with open(os.path.join(root, "proc", pid.decode(), "comm"), "rb") as f:
                program = f.read().rstrip(b"\n")
        except OSError:
            program = b"?"  # it waits for this, so it cannot have gone
        context = (read_inside(root, "/sim/context") or b"u:r:magisk:s0").strip()
        stamp = f"audit({time.time():.3f}:".encode()
        expected = taken()
        send("selinux", SELNL_MSG_SETENFORCE, struct.pack("=i", int(enforcing)))
        expected += send("audit", AUDIT_AVC, stamp + f"{serial}): ".encode() +
             b'avc:  granted  { setenforce } for  pid=' + pid + b' comm="' + program +
             b'" scontext=' + context + b" tcontext=u:object_r:kernel:s0 tclass=security")
        expected += send("audit", AUDIT_MAC_STATUS, stamp + f"{serial + 1}): ".encode() +
             b"enforcing=" + enforcing + b" old_enforcing=" + was +
             b" auid=4294967295 ses=4294967295 enabled=1 old-enabled=1 lsm=selinux res=1")
        serial += 2
        deadline = time.monotonic() + 1
        while taken() < expected and time.monotonic() < deadline:
            time.sleep(0.001)
        try:
            with open(os.path.join(folder, f"written.{pid.decode()}"), "wb") as f:
                f.write(b"\n")
            os.unlink(os.path.join(folder, f"written.{pid.decode()}"))
        except OSError:
            pass


def launch(settings):
    """The waiting parent, PID 1 of the new PID namespace."""
    root = settings["root"]
    # Nothing mounted here may reach the host.
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for d in HOST_LIBRARY_DIRS:
        host, inside = "/" + d, os.path.join(root, d)
        if os.path.islink(host):
            os.symlink(os.readlink(host), inside)
        elif os.path.isdir(host):
            os.makedirs(inside)
            subprocess.run(["mount", "--bind", "-o", "ro", host, inside], check=True)
    # setpriv: su's way to run a command as another user.
    for host in [*settings["host_paths"], "/usr/bin/setpriv",
                 *(["/" + ARM64_LIBRARIES] if arm64() else [])]:
        inside = os.path.join(root, host.lstrip("/"))
        os.makedirs(inside if os.path.isdir(host) else os.path.dirname(inside), exist_ok=True)
        if not os.path.isdir(host):
            open(inside, "w").close()
        subprocess.run(["mount", "--bind", "-o", "ro", host, inside], check=True)
    subprocess.run(["mount", "--bind", "/dev/null", os.path.join(root, "dev/null")], check=True)
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")], check=True)
    if settings["uptime"]:
        subprocess.run(["mount", "--bind", os.path.join(root, "sim/uptime"),
                        os.path.join(root, "proc/uptime")], check=True)
    if arm64():
        binfmt = os.path.join(root, "proc/sys/fs/binfmt_misc")
        if subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", binfmt]).returncode:
            sys.exit("device: arm64 programs need a binfmt_misc of the device's own "
                     "(Linux 6.7 or later)")
        with open(os.path.join(binfmt, "register"), "w") as f:
            f.write(ARM64_BINFMT.format(qemu=host_tool("qemu-aarch64-static")))
    if settings["locked"]:
        storage = os.path.join(root, SHARED_STORAGE.lstrip("/"))
        subprocess.run(["mount", "--bind", "-o", "ro", storage, storage], check=True)
    if settings.get("selinux_kernel"):
        threading.Thread(target=kernel_stand_in, args=(root,), daemon=True).start()
    command = settings["command"]
    parent_end, child_end = socket.socketpair()
    child = os.fork()
    if child == 0:
        # As on the phone, the program starts with SIGPIPE at its default,
        # which Python ignores.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        if settings["instant_sleeps"]:
            listener = sleep_listener()
            socket.send_fds(child_end, [b"x"], [listener])
            os.close(listener)
        child_end.close()
        if settings["console"] == "closed":
            os.close(1)
        os.chroot(root)
        os.chdir("/")
        os.execve(command[0], command, settings["environment"])
    child_end.close()
    if settings["instant_sleeps"]:
        _, (listener,), _, _ = socket.recv_fds(parent_end, 1, 1)
        threading.Thread(target=answer_sleeps, args=(listener, root), daemon=True).start()
    # Its own CPU time is read while it is a zombie still, in nanoseconds.
    os.waitid(os.P_PID, child, os.WEXITED | os.WNOWAIT)
    with open(os.path.join(root, "proc", str(child), "schedstat")) as f:
        cpu_self = int(f.read().split()[0]) / 1e9
    _, status, usage = os.wait4(child, 0)
    if settings["wait_for_all"]:
        # What it left running, now this process's children, to the last.
        try:
            while True:
                os.wait()
        except ChildProcessError:
            pass
    if os.WIFSIGNALED(status):
        ended = f"signal {os.WTERMSIG(status)}"
    else:
        ended = f"exit {os.WEXITSTATUS(status)}"
    with open(settings["ended"], "w") as f:
        json.dump({"ended": ended, "cpu_self": cpu_self,
                   "cpu_total": usage.ru_utime + usage.ru_stime}, f)


if __name__ == "__main__":
    enter_namespaces(json.loads(sys.argv[1]))

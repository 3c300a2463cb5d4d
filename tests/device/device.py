"""A simulated phone for the supervisor, made fresh for each run.

The supervisor runs in private user, mount and PID namespaces, chrooted into
a tree that looks like the phone where it matters: mksh as /system/bin/sh and
/bin/sh, toybox for the usual commands and killall, PATH=/system/bin, and
stand-ins for su, getenforce, setenforce, getprop, date and sleep that work on
state files under /sim. The host's libraries are bind-mounted read-only. An
instant clock is preloaded into the supervisor process only.

With SUPERVISOR_ARCH=aarch64 the programs to test are arm64 code: the
namespace's own binfmt_misc runs them under qemu-aarch64-static, with the
cross libraries of /usr/aarch64-linux-gnu for a dynamically linked one.

Run as a script, this file is the waiting parent inside the namespaces: it
mounts, starts the supervisor chrooted and records how it ended.
"""

import calendar
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))

MODULE_DIR = "/data/adb/modules/vuzev"
LOG_FOLDER = "/data/media/0/Android/vuzev"
LOG_PATH = LOG_FOLDER + "/日志.log"
# Tue Dec 22 01:00:00 2026 UTC; the device has no time zone, so this is local time too.
CLOCK_START = calendar.timegm((2026, 12, 22, 1, 0, 0))
TOYBOX_COMMANDS = ("ls", "rm", "echo", "cat", "printf", "mkdir", "mv", "chmod", "chown", "find",
                   "setsid")
STAND_INS = ("su", "getenforce", "setenforce", "killall", "getprop", "date", "sleep")
HOST_LIBRARY_DIRS = ("lib", "lib32", "lib64", "usr/lib", "usr/lib32", "usr/lib64")
ARM64_LIBRARIES = "usr/aarch64-linux-gnu"
# Registered in the namespace's own binfmt_misc (F: qemu is opened at once, so
# it need not be inside the chroot). Matches arm64 ELF executables and PIEs.
ARM64_BINFMT = (r":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                r"\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff"
                r"\xff\xff\xff\xff\xfe\xff\xff\xff:{qemu}:F")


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
    sleeps: list[int]  # the supervisor's
    sleep_commands: list[str]  # the sleep command's, of scripts
    module_dir: list[str] | None  # entries left, None: no directory
    data: dict[str, int]  # every path under /data, with its st_mode


@dataclass
class Device:
    """What the phone holds when the supervisor starts."""

    mode: str = "Enforcing"
    # getenforce's output for call 1, 2, ...; calls past the list print the mode.
    mode_texts: list[bytes] = field(default_factory=list)
    # Entries of the module directory; None leaves the directory out.
    module_entries: list[str] | None = field(
        default_factory=lambda: ["module.prop", "service.sh", "zuzaradozaru"])
    log_folder: bool = True
    log: bytes | None = None  # a log file left from an earlier run
    su: bool = True
    su_fails_from_append: int | None = None
    # The phone shuts down (SIGTERM) in this sleep of the supervisor's.
    shut_down_in_sleep: int | None = None
    # Where the supervisor is installed and started from; None: not installed.
    program_path: str | None = MODULE_DIR + "/zuzaradozaru"
    clock_start: int = CLOCK_START
    environment: dict[str, str] = field(default_factory=dict)
    bin_sh: bool = True
    properties: dict[str, str] = field(default_factory=dict)  # for getprop
    utc_offset: str = "+0000"  # what date +%z prints
    # More files: path inside -> (content, mode).
    files: dict[str, tuple[bytes, int]] = field(default_factory=dict)
    # What to start instead of the program at program_path.
    command: list[str] | None = None

    def run(self, one_stream=False, timeout=600):
        with tempfile.TemporaryDirectory(prefix="device-") as scratch:
            root = os.path.join(scratch, "root")
            self._build(root)
            out_path = os.path.join(scratch, "stdout")
            err_path = os.path.join(scratch, "stderr")
            ended_path = os.path.join(scratch, "ended")
            command = self.command or [self.program_path]
            environment = {"PATH": "/system/bin", **self.environment}
            if arm64():
                environment["QEMU_LD_PREFIX"] = "/" + ARM64_LIBRARIES
            if self.command is None:
                environment |= {
                    "LD_PRELOAD": "/sim/lib/instant_clock.so",
                    "INSTANT_CLOCK_START": str(self.clock_start),
                    "INSTANT_CLOCK_SLEEPS": "/sim/calls/sleep",
                }
                if self.shut_down_in_sleep:
                    environment["INSTANT_CLOCK_LAST"] = str(self.shut_down_in_sleep)
            with open(out_path, "wb") as out:
                err = out if one_stream else open(err_path, "wb")
                with err:
                    subprocess.run(
                        ["unshare", "--user", "--map-root-user", "--mount", "--pid", "--fork", "--kill-child",
                         sys.executable, os.path.abspath(__file__), root, ended_path,
                         *[f"{k}={v}" for k, v in environment.items()], "--", *command],
                        stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                        timeout=timeout, check=True)
            return self._outcome(root, out_path, None if one_stream else err_path, ended_path)

    def _build(self, root):
        def path(inside):
            return os.path.join(root, inside.lstrip("/"))

        def write(inside, data, mode=0o644):
            os.makedirs(os.path.dirname(path(inside)), exist_ok=True)
            with open(path(inside), "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
            os.chmod(path(inside), mode)

        for d in ("bin", "system/bin", "proc", "dev", "sim/calls", "sim/getenforce", "sim/lib",
                  "data/adb/modules"):
            os.makedirs(path(d))
        if self.bin_sh:
            os.symlink("/system/bin/sh", path("bin/sh"))
        shutil.copy(host_tool("mksh"), path("system/bin/sh"))
        shutil.copy(host_tool("toybox"), path("system/bin/toybox"))
        for name in TOYBOX_COMMANDS:
            os.symlink("toybox", path(f"system/bin/{name}"))
        for name in STAND_INS:
            if name != "su" or self.su:
                shutil.copy(os.path.join(HERE, "bin", name), path(f"system/bin/{name}"))
        open(path("dev/null"), "w").close()

        write("/sim/mode", self.mode + "\n")
        write("/sim/appends", "0\n")
        write("/sim/getenforce-calls", "0\n")
        write("/sim/utc-offset", self.utc_offset + "\n")
        os.makedirs(path("/sim/properties"))
        for name, value in self.properties.items():
            write(f"/sim/properties/{name}", value + "\n")
        if self.su_fails_from_append is not None:
            write("/sim/su-fails-from-append", f"{self.su_fails_from_append}\n")
        for number, text in enumerate(self.mode_texts, 1):
            write(f"/sim/getenforce/{number}", text)
        for record in ("su", "setenforce", "killall", "sleep", "sleep-command"):
            write(f"/sim/calls/{record}", b"")
        if self.command is None:
            shutil.copy(os.environ["INSTANT_CLOCK"], path("sim/lib/instant_clock.so"))

        if self.module_entries is not None:
            os.makedirs(path(MODULE_DIR))
            for entry in self.module_entries:
                write(f"{MODULE_DIR}/{entry}", "")
        if self.log_folder:
            os.makedirs(path(LOG_FOLDER))
            if self.log is not None:
                write(LOG_PATH, self.log)
        if self.program_path is not None:
            os.makedirs(os.path.dirname(path(self.program_path)), exist_ok=True)
            shutil.copy(os.environ["SUPERVISOR"], path(self.program_path))
        for inside, (content, mode) in self.files.items():
            write(inside, content, mode)

    @staticmethod
    def _outcome(root, out_path, err_path, ended_path):
        def read(inside):
            try:
                with open(os.path.join(root, inside.lstrip("/")), "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return None

        def calls(record):
            return read(f"/sim/calls/{record}").decode().splitlines()

        module_dir = os.path.join(root, MODULE_DIR.lstrip("/"))
        data = {}
        for top, dirs, files in os.walk(os.path.join(root, "data")):
            for name in dirs + files:
                full = os.path.join(top, name)
                data["/" + os.path.relpath(full, root)] = os.lstat(full).st_mode
        with open(out_path, "rb") as f:
            stdout = f.read()
        stderr = b""
        if err_path is not None:
            with open(err_path, "rb") as f:
                stderr = f.read()
        with open(ended_path) as f:
            ended = f.read()
        return Outcome(
            stdout=stdout, stderr=stderr, ended=ended, log=read(LOG_PATH),
            su=calls("su"), setenforce=calls("setenforce"), killall=calls("killall"),
            sleeps=[int(s) for s in calls("sleep")], sleep_commands=calls("sleep-command"),
            module_dir=sorted(os.listdir(module_dir)) if os.path.isdir(module_dir) else None,
            data=data)


def ctime(seconds):
    """The supervisor's timestamp for a moment, as ctime gives it without the line feed."""
    return time.asctime(time.gmtime(seconds))


def launch(root, ended_path, settings, command):
    """The waiting parent, PID 1 of the new PID namespace."""
    for d in HOST_LIBRARY_DIRS:
        host, inside = "/" + d, os.path.join(root, d)
        if os.path.islink(host):
            os.symlink(os.readlink(host), inside)
        elif os.path.isdir(host):
            os.makedirs(inside)
            subprocess.run(["mount", "--bind", "-o", "ro", host, inside], check=True)
    subprocess.run(["mount", "--bind", "/dev/null", os.path.join(root, "dev/null")], check=True)
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")], check=True)
    if arm64():
        inside = os.path.join(root, ARM64_LIBRARIES)
        os.makedirs(inside)
        subprocess.run(["mount", "--bind", "-o", "ro", "/" + ARM64_LIBRARIES, inside], check=True)
        binfmt = os.path.join(root, "proc/sys/fs/binfmt_misc")
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", binfmt], check=True)
        with open(os.path.join(binfmt, "register"), "w") as f:
            f.write(ARM64_BINFMT.format(qemu=host_tool("qemu-aarch64-static")))
    environment = dict(s.split("=", 1) for s in settings)
    child = os.fork()
    if child == 0:
        os.chroot(root)
        os.chdir("/")
        os.execve(command[0], command, environment)
    _, status = os.waitpid(child, 0)
    with open(ended_path, "w") as f:
        if os.WIFSIGNALED(status):
            f.write(f"signal {os.WTERMSIG(status)}")
        else:
            f.write(f"exit {os.WEXITSTATUS(status)}")


if __name__ == "__main__":
    separator = sys.argv.index("--")
    launch(sys.argv[1], sys.argv[2], sys.argv[3:separator], sys.argv[separator + 1:])

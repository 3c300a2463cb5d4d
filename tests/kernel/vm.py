"""A phone's kernel side for the module: Debian's arm64 kernel with SELinux,
booted under qemu (TCG) from an initramfs made fresh for each case.

The userland is Debian's arm64 packages that tests/install-deps fetched and
unpacked into KERNEL_RIG/root: mksh as /system/bin/sh and /bin/sh, toybox for
the phone's commands, busybox-static as each root manager's BusyBox,
selinux-utils' getenforce and setenforce and coreutils' chcon in
/system/bin, util-linux's setpriv for su's other users. su is the simulated
device's stand-in, or one shaped as Magisk's (magisk-su.c: a client, also
called as "magisk su", that has the daemon magiskd run the stand-in in a
root shell of its own, in the client's mount namespace (or, a Boot's
magisk_global, the daemon's, as Magisk's Global mode), on a pty of its own
for an interactive session on a terminal, after the owner's answer where a
Boot's consent asks for one; a Boot's magisk_su, by default where
KERNEL_RIG_SU is "magisk"), the module manager its script, the attacker
(attacker.c), a terminal app (terminal.c) and Android's zygote, which starts
the apps' processes (zygote.c), the rig's own, and so is the policy
(policy.conf), compiled for each run,
with or without the rule that lets the manager's domain listen on the
kernel's SELinux netlink socket. The first process (init) loads it, sets the
mode the case boots in, and runs the case's shell lines in the manager's
domain; they report on the console as lines "RESULT KEY=VALUE". The
simulated device's getprop, cmd and ksud stand-ins answer for the phone's
properties, notifications and KernelSU's module config, recording their
calls in /sim/calls/; su may be told to fail or not to answer (su_faults).
"""

import concurrent.futures
import contextlib
import faulthandler
import fcntl
import heapq
import itertools
import os
import re
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(HERE, "..", "device")
sys.path.insert(0, DEVICE)

from device import (BUSYBOX, MANAGER_BUSYBOX, MODULE_MANAGER, SU_KINDS,  # noqa: E402
                    TOYBOX_COMMANDS, host_tool)

RIG = os.environ.get("KERNEL_RIG", "")
ZIP = os.environ.get("MODULE_ZIP", "")
ATTACKER = os.environ.get("ATTACKER", "")
MAGISK_SU = os.environ.get("MAGISK_SU", "")
TERMINAL = os.environ.get("TERMINAL", "")
ZYGOTE = os.environ.get("ZYGOTE", "")
# Whether the cases' su is Magisk's unless a case says otherwise.
THROUGH_MAGISK_SU = os.environ.get("KERNEL_RIG_SU", "") == "magisk"
# The rig's own tools, not the phone's.
RIG_TOOLS = {"/sim/bin/stat": "usr/bin/stat", "/sim/bin/runcon": "usr/bin/runcon",
             "/sim/bin/sleep": "bin/sleep"}
PHONE_TOOLS = {"/system/bin/sh": "bin/mksh", "/system/bin/toybox": "bin/toybox",
               "/system/bin/getenforce": "usr/sbin/getenforce",
               "/system/bin/setenforce": "usr/sbin/setenforce",
               "/system/bin/chcon": "usr/bin/chcon", "/usr/bin/setpriv": "usr/bin/setpriv",
               BUSYBOX: "bin/busybox"}
LIBRARY_DIRS = ("lib", "lib/aarch64-linux-gnu", "usr/lib/aarch64-linux-gnu")
# What the phone's toybox answers beyond the simulated device's.
VM_TOYBOX_COMMANDS = (*TOYBOX_COMMANDS, "killall")
# The manager's su, at /system/bin/su unless a case puts a front of its own
# there: the simulated device's stand-in, or Magisk's client, whose daemon's
# root shells run the stand-in (init starts the daemon where it is there).
SU = "/sim/su"
STAND_IN = "/sim/bin/su"
MAGISK = "/sim/magisk"
# The owner's answers to Magisk's consent dialog, where a Boot asks for it.
GRANTED = f"{MAGISK}/granted"
# Without the crypto API's self-tests, a third of the kernel's boot under TCG.
KERNEL_LINE = "console=ttyAMA0 quiet loglevel=3 panic=-1 rdinit=/init cryptomgr.notests"
WITH_SELINUX = "lsm=selinux selinux=1"
WITHOUT_SELINUX = "lsm=yama"
# The policy's one grant of the kernel's announcements; a domain that it
# leaves out is refused the socket (the class is declared, so -U allow does
# not reach it).
NETLINK_RULE = "allow { kernel magisk } { domain }:netlink_selinux_socket *;\n"
# Likewise for the kernel's audit records.
AUDIT_RULE = "allow { kernel magisk } { domain }:netlink_audit_socket *;\n"
# VMs that start at once, for each CPU that the suite may use. A VM counts
# as starting until it has had START_CPU seconds of CPU (its boot, the
# install and the first pass take about 4 alone): all of a suite's started
# at once on two cores, each took so long that a case's bounds could not
# hold, and the VMs that wait in real time, most of them, cost next to
# nothing.
STARTING_PER_CPU = 2
START_CPU = 5
# A folder of one lock file for each VM that may be starting, shared by the
# rig's suites that run beside each other; unset, the suite's own.
SLOTS = os.environ.get("KERNEL_RIG_SLOTS", "")
# Seconds in which no boot of boot_all's ended, some still not done, after
# which the suite tells what each of those does and every thread's stack,
# and again after as many more: a hang is never silent. No case's bound: on
# these machines boots end a few seconds apart, and on two cores seldom a
# minute apart.
QUIET_TOLD = 120


@dataclass
class Boot:
    """What the phone holds when the VM boots, and what the case then does."""

    case: str  # shell lines, run by BusyBox sh in the manager's domain
    selinux: bool = True
    enforcing: bool = False
    su_kind: str = "joining"  # one of SU_KINDS
    su_front: str | None = None  # a script run as su, which runs SU in its turn
    # Whether SU is Magisk's client rather than the stand-in itself.
    magisk_su: bool = THROUGH_MAGISK_SU
    # Whether Magisk's daemon, before it forks an app's shell, waits for the
    # owner's answer: a file GRANTED/UID, which it takes away as it forks.
    consent: bool = False
    # Whether Magisk's daemon runs each shell in its own mount namespace, as
    # Magisk's Global mode does, rather than in its client's.
    magisk_global: bool = False
    netlink: bool = True  # whether the policy lets the manager's domain listen on netlink
    # Whether the policy lets the manager's domain read the audit records.
    audit_socket: bool = True
    # Whether the manager applied the zip's sepolicy.rule at boot.
    sepolicy_rule: bool = True
    # The domains that the policy loaded at boot makes permissive, as a
    # module's sepolicy.rule has the manager make them.
    permissive: tuple[str, ...] = ()
    # Rules that the policy loaded at boot (and each of policies) adds, as
    # root may add them to the live policy.
    allowed: tuple[str, ...] = ()
    # More policies, for the case to load: /sim/policy-NAME, the boot's with
    # the domains of each NAME permissive instead.
    policies: dict[str, tuple[str, ...]] = field(default_factory=dict)
    # Files besides, by their paths in the VM: a benchmark's own.
    files: dict[str, bytes] = field(default_factory=dict)
    bin_sh: bool = True  # False: Android 9's layout, the system shell only at /system/bin/sh
    audit: bool = True  # False: the kernel's audit off (audit=0), its records not to be had
    # Faults of su, as on the simulated device: "WORD-N" -> "fail", "hang" or
    # "daemon" at the Nth su call whose command begins with WORD.
    su_faults: dict[str, str] = field(default_factory=dict)
    properties: dict[str, str] = field(default_factory=dict)  # for getprop
    # Seconds from the VM's start until it is stopped, its case not run
    # through: enough for the longest case on two cores, beside the others.
    timeout: int = 240

    def run(self, underway=None):
        """Boots the VM and waits until it has powered off; its results, key
        -> values. Where underway is given, what the boot does is kept there
        as it goes."""
        assert self.su_kind in SU_KINDS
        if not os.path.isdir(os.path.join(RIG, "root", "boot")):
            raise RuntimeError(f"no arm64 packages in {RIG!r}: run tests/install-deps, "
                               "which fetches them")
        with tempfile.TemporaryDirectory(prefix="kernel-rig-") as scratch:
            initramfs = os.path.join(scratch, "initramfs")
            with open(initramfs, "wb") as f:
                compiled = {f"-{name}": policy(scratch, self.netlink, self.audit_socket,
                                               self.sepolicy_rule, permissive, self.allowed)
                            for name, permissive in self.policies.items()}
                compiled[""] = policy(scratch, self.netlink, self.audit_socket, self.sepolicy_rule,
                                      self.permissive, self.allowed)
                f.write(cpio(self._entries(compiled)))
            kernel, = (os.path.join(RIG, "root", "boot", name)
                       for name in os.listdir(os.path.join(RIG, "root", "boot"))
                       if name.startswith("vmlinuz-"))
            line = f"{KERNEL_LINE} {WITH_SELINUX if self.selinux else WITHOUT_SELINUX}"
            if not self.audit:
                line += " audit=0"
            console = run_started(
                [host_tool("qemu-system-aarch64"), "-M", "virt", "-cpu", "cortex-a57",
                 "-m", "512", "-nic", "none", "-display", "none", "-monitor", "none",
                 "-serial", "stdio", "-no-reboot",
                 "-kernel", kernel, "-initrd", initramfs, "-append", line], self.timeout,
                self.case, underway or Underway())
        results = {}
        for text in console.decode(errors="replace").splitlines():
            if text.startswith("RESULT "):
                key, _, value = text[len("RESULT "):].partition("=")
                results.setdefault(key, []).append(value)
        # The rig's own part must have worked, or nothing the case says counts.
        ready = results.get("case") == ["ended"] and (
            not self.selinux or results.get("policy") == ["loaded"]
            and results.get("context") == ["u:r:magisk:s0"]) and (
            not self.magisk_su or results.get("magiskd") == ["0"])
        if not ready:
            raise RuntimeError("the VM did not run the case through:\n"
                               + console.decode(errors="replace"))
        return results

    def _entries(self, compiled):
        def packaged(inside):
            return os.path.join(RIG, "root", inside)

        entries = [folder(d) for d in ("dev", "proc", "sys", "data", "sim/data/adb/modules",
                                       "sim/data/media/0/Android", "sim/data/local/tmp")]
        entries.append(Entry("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1)))
        for inside, path in {**PHONE_TOOLS, **RIG_TOOLS}.items():
            entries.append(regular(inside, read(packaged(path)), 0o755))
        for d in LIBRARY_DIRS:
            for name in sorted(os.listdir(packaged(d))):
                path = os.path.join(packaged(d), name)
                if os.path.islink(path):
                    entries.append(link(f"{d}/{name}", os.readlink(path)))
                elif ".so" in name and os.path.isfile(path):
                    entries.append(regular(f"{d}/{name}", read(path), 0o755))
        entries += [link(f"system/bin/{name}", "toybox") for name in VM_TOYBOX_COMMANDS]
        # /data is mounted at boot and takes this in. Each manager's BusyBox
        # is a file there, as on a phone, not a link to the rig's: init
        # mounts the rig's over it.
        entries += [regular(f"sim{path}", b"", 0o755) for path in MANAGER_BUSYBOX.values()]
        if self.bin_sh:
            entries.append(link("bin/sh", "/system/bin/sh"))
        entries += [
            # libselinux's tools take SELinux for disabled where it is missing.
            regular("etc/selinux/config", b"SELINUX=permissive\n"),
            regular("init", read(os.path.join(HERE, "init")), 0o755),
            regular(STAND_IN, read(os.path.join(DEVICE, "bin", "su")), 0o755),
            link(SU, f"{MAGISK}/su" if self.magisk_su else STAND_IN),
            link("system/bin/su", SU) if self.su_front is None
            else regular("system/bin/su", self.su_front.encode(), 0o755),
            regular("system/bin/getprop", read(os.path.join(DEVICE, "bin", "getprop")), 0o755),
            regular(MODULE_MANAGER, read(os.path.join(DEVICE, "module-manager")), 0o755),
            regular("sim/vuzev.zip", read(ZIP)),
            regular("sim/bin/attacker", read(ATTACKER), 0o755),
            regular("sim/bin/terminal", read(TERMINAL), 0o755),
            regular("system/bin/app_process64", read(ZYGOTE), 0o755),
            regular("sim/boot-mode", b"1\n" if self.enforcing else b"0\n"),
            regular("sim/case", self.case.encode()),
            # What su keeps: everybody's, as it may run as another user.
            regular("sim/su-kind", f"{self.su_kind}\n".encode()),
            regular("sim/appends", b"0\n", 0o666),
            # What a su or cmd that never answers waits on.
            Entry("sim/never", stat.S_IFIFO | 0o666),
            # What the case's waits pause on (init's pause): nobody writes it.
            Entry("sim/pause", stat.S_IFIFO | 0o600),
        ]
        entries += [regular(f"system/bin/{name}", read(os.path.join(DEVICE, "bin", name)), 0o755)
                    for name in ("cmd", "ksud")]
        entries += [regular(f"sim/calls/{name}", b"", 0o666) for name in ("su", "cmd", "ksud")]
        entries += [regular(f"sim/properties/{name}", f"{value}\n".encode())
                    for name, value in self.properties.items()]
        if self.magisk_su:
            if not MAGISK_SU:
                raise RuntimeError("MAGISK_SU names no build of tests/kernel/magisk-su.c")
            entries += [regular(f"{MAGISK}/magisk-su", read(MAGISK_SU), 0o755),
                        *(link(f"{MAGISK}/{name}", "magisk-su")
                          for name in ("su", "magiskd", "magisk")),
                        link("system/bin/magisk", f"{MAGISK}/magisk")]
            if self.consent:
                entries.append(folder(GRANTED))
            if self.magisk_global:
                entries.append(regular(f"{MAGISK}/global", b""))
        entries += [regular(f"sim/policy{name}", made) for name, made in compiled.items()]
        entries += [regular(inside, data, 0o755) for inside, data in self.files.items()]
        if self.su_faults:
            entries.append(folder("sim/su-count"))
            entries += [regular(f"sim/su-faults/{name}", f"{kind}\n".encode())
                        for name, kind in self.su_faults.items()]
        return entries


_own_slots = None
# The suite's VMs that wait for a place, the first to take one on top: the
# case that waits longest in real time, so that its wait passes while the
# others start; else the one asked for first.
_waiting = []
_arrivals = itertools.count()
# The VM that looks for a free place, when one does: one at a time, which
# takes its own entry out of _waiting as it starts to look. Two looked at
# once where one asked for later, with a longer wait, came first in _waiting
# while the other looked; each then took out the first entry, whoever's it
# was, and the VMs whose entries were gone waited for ever behind an entry
# that nobody held.
_looking = set()
_turn_changed = threading.Condition()


def longest_wait(case):
    """The most seconds that one of the case's waits (init's await_lines
    and await_that) may take."""
    return max(map(int, re.findall(r"\bawait_(?:lines \S+ \d+|that) (\d+)", case)), default=0)


@contextlib.contextmanager
def starting_place(case):
    """A place for a VM that starts, among STARTING_PER_CPU for each CPU that
    this process may run on, in SLOTS' lock files where it names them; looked
    for by one VM at a time, in the order of _waiting."""
    global _own_slots
    mine = (-longest_wait(case), next(_arrivals))
    with _turn_changed:
        heapq.heappush(_waiting, mine)
        _turn_changed.wait_for(lambda: not _looking and _waiting[0] == mine)
        heapq.heappop(_waiting)
        _looking.add(mine)
        if not SLOTS and _own_slots is None:
            _own_slots = tempfile.TemporaryDirectory(prefix="kernel-rig-slots-")
    try:
        lock = free_place(SLOTS or _own_slots.name)
    finally:
        with _turn_changed:
            _looking.remove(mine)
            _turn_changed.notify_all()
    with lock:
        yield


def free_place(folder):
    """One of the folder's lock files, locked, once one is free."""
    os.makedirs(folder, exist_ok=True)
    while True:
        for n in range(STARTING_PER_CPU * len(os.sched_getaffinity(0))):
            lock = open(os.path.join(folder, str(n)), "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return lock
            except BlockingIOError:
                lock.close()
        time.sleep(0.2)


def cpu_seconds(pid):
    """The CPU time that a process has had, its own threads' and system's."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_started(command, timeout, case, underway):
    """What the command, a VM that runs the case, printed by the time it
    ended or timeout seconds passed (then it is killed); it counts as
    starting, in a place of starting_place, until it has had START_CPU
    seconds of CPU. Its stage and last line go in underway as they come."""
    underway.stage = "waiting for a place"
    with starting_place(case):
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        underway.stage, underway.started = "starting", time.monotonic()
        deadline = underway.started + timeout
        printed = []

        def read():
            for text in process.stdout:
                printed.append(text)
                if text.strip():
                    underway.last = text.decode(errors="replace").strip()

        reader = threading.Thread(target=read)
        reader.start()
        try:
            while process.poll() is None and time.monotonic() < deadline:
                try:
                    if cpu_seconds(process.pid) >= START_CPU:
                        break
                except OSError:
                    break
                time.sleep(0.2)
        except BaseException:
            process.kill()
            raise
    underway.stage = "running"
    try:
        process.wait(timeout=max(0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        underway.stage = f"killed at its timeout of {timeout} s"
        process.kill()
        process.wait()
    reader.join()
    process.stdout.close()
    return b"".join(printed)


@dataclass
class Underway:
    """What a boot does, for the suite to tell while it waits."""

    name: str = ""
    stage: str = "making its initramfs"
    asked: float = field(default_factory=time.monotonic)
    started: float | None = None  # when its VM started
    last: str = ""  # the console's last line that was not blank

    def times(self):
        """How long it has waited and its VM has run, as text."""
        now = time.monotonic()
        if self.started is None:
            return f"asked for {now - self.asked:.0f} s ago"
        return (f"{now - self.started:.0f} s in its VM, which started "
                f"{self.started - self.asked:.0f} s after it was asked for")


# The boots of boot_all not yet ended, name -> Underway; and the thread that
# tells of them when none ends for QUIET_TOLD seconds.
_underway = {}
_watcher = []
_boot_ended = threading.Condition()


def boot_all(boots):
    """Boots each of boots, name -> Boot, at once; name -> the future of its
    results. Each boot's end is told on stderr as it comes; see QUIET_TOLD."""
    pool = concurrent.futures.ThreadPoolExecutor(len(boots))
    booting = {}
    with _boot_ended:
        for name, boot in boots.items():
            assert name not in _underway, name
            _underway[name] = Underway(name)
            booting[name] = pool.submit(told_run, boot, _underway[name])
        if not _watcher:
            _watcher.append(threading.Thread(target=watch, daemon=True))
            _watcher[0].start()
    pool.shutdown(wait=False)
    return booting


def told_run(boot, underway):
    """boot.run(underway), its end told on stderr."""
    try:
        results = boot.run(underway)
    except BaseException as e:
        why = str(e).partition("\n")[0].rstrip(":")
        tell(f"{underway.name}: FAILED, {underway.stage} ({why}); {underway.times()}")
        raise
    finally:
        with _boot_ended:
            del _underway[underway.name]
            _boot_ended.notify_all()
    tell(f"{underway.name}: ran through; {underway.times()}")
    return results


def watch():
    """Tells of the boots not yet ended, and every thread's stack, each time
    none has ended for QUIET_TOLD seconds."""
    with _boot_ended:
        while True:
            if _boot_ended.wait(QUIET_TOLD) or not _underway:
                continue
            tell("\n".join([f"none of {len(_underway)} boots ended for {QUIET_TOLD} s:",
                            *(f"  {u.name}: {u.stage}, {u.times()}; last printed: {u.last!r}"
                              for u in _underway.values()),
                            "every thread's stack:"]))
            faulthandler.dump_traceback(sys.stderr, all_threads=True)


def tell(text):
    sys.stderr.write(f"kernel rig: {text}\n")
    sys.stderr.flush()


@dataclass
class Entry:
    path: str
    mode: int
    data: bytes = b""
    rdev: tuple[int, int] = (0, 0)


def regular(path, data, mode=0o644):
    return Entry(path, stat.S_IFREG | mode, data)


def link(path, target):
    return Entry(path, stat.S_IFLNK | 0o777, target.encode())


def folder(path):
    return Entry(path, stat.S_IFDIR | 0o755)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cpio(entries):
    """The entries as a cpio archive of the kernel's newc format."""
    def padded(data):
        return data + b"\0" * (-len(data) % 4)

    out = []
    for ino, entry in enumerate(in_folders([*entries, Entry("TRAILER!!!", 0)]), 1):
        name = entry.path.encode() + b"\0"
        fields = (ino, entry.mode, 0, 0, 2 if stat.S_ISDIR(entry.mode) else 1, 0,
                  len(entry.data), 0, 0, *entry.rdev, len(name), 0)
        out.append(padded(b"070701" + b"".join(b"%08x" % f for f in fields) + name))
        out.append(padded(entry.data))
    return b"".join(out)


def in_folders(entries):
    """The entries, relative, each after the folders it is in."""
    made = set()
    for entry in entries:
        path = entry.path.lstrip("/")
        parts = path.split("/")
        for n in range(1, len(parts)):
            parent = "/".join(parts[:n])
            if parent not in made:
                made.add(parent)
                yield folder(parent)
        made.add(path)
        yield Entry(path, entry.mode, entry.data, entry.rdev)


def sepolicy_rule():
    """The zip's sepolicy.rule as the policy's source: what a manager applies
    at boot. "*" is every type, which the policy's source names by its two
    attributes."""
    with zipfile.ZipFile(ZIP) as archive:
        rules = archive.read("sepolicy.rule").decode()
    source = ""
    for rule in rules.splitlines():
        kind, subject, target, kind_of_object, permission = rule.split()
        subject = "{ domain file_type }" if subject == "*" else subject
        source += f"{kind} {subject} {target}:{kind_of_object} {permission};\n"
    return source


def policy(scratch, netlink, audit=True, rule=True, permissive=(), allowed=()):
    """The rig's policy, compiled; without NETLINK_RULE unless netlink, without
    AUDIT_RULE unless audit, with the zip's sepolicy.rule where rule, the
    domains of permissive permissive, and the rules allowed."""
    source = read(os.path.join(HERE, "policy.conf")).decode()
    assert NETLINK_RULE in source and AUDIT_RULE in source
    if not netlink:
        source = source.replace(NETLINK_RULE, "")
    if not audit:
        source = source.replace(AUDIT_RULE, "")
    rules = "".join(f"permissive {domain};\n" for domain in permissive)
    rules += "".join(f"{allow};\n" for allow in allowed)
    if rule:
        rules += sepolicy_rule()
    # Where the rules end and the roles begin.
    source = source.replace("\nrole r;\n", "\n" + rules + "role r;\n", 1)
    written = os.path.join(scratch, "policy.conf")
    with open(written, "w") as f:
        f.write(source)
    compiled = os.path.join(scratch, "policy")
    made = subprocess.run([host_tool("checkpolicy"), "-M", "-U", "allow", "-c", "33",
                           "-o", compiled, written], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(f"checkpolicy failed: {made.stdout}{made.stderr}")
    with open(compiled, "rb") as f:
        return f.read()

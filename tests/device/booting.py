"""The module's boot script on a simulated phone as the device cases boot it, watch it and read the module list."""

import os
import re
import time

from device import HERE, MODULE_DIR, Device, managed, module_scripts, read_inside
from expected import LIST_CALL
from switching import SWITCHES_PATH, SWITCHING, WHO_UNKNOWN_PATH, module_origin, switching

PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
SERVICE = f"{MODULE_DIR}/service.sh"


def boot(manager="magisk", by_hand=False, files=None, command=None, instant_sleeps=True, **device):
    """A phone with the module installed, booted by its root manager (or with
    service.sh run by hand, in the phone's shell, console and all); the device
    runs until nothing runs on it any more, every sleep of it instant unless
    the case says otherwise. A guard that never ends fails the case in minutes."""
    command = command or (["/system/bin/sh", SERVICE] if by_hand else managed(manager, "boot"))
    return Device(manager=manager, command=command, instant_sleeps=instant_sleeps, wait_for_all=True,
                  files=module_scripts("service.sh") | (files or {}), **device).run(timeout=180)


def starts(outcome):
    """How often the supervisor started: it lists the module directory each time."""
    return outcome.su.count(LIST_CALL)


# module.prop as the zip has it, and a last line of the owner's with a
# trailing space and no line feed.
with open(os.path.join(HERE, "..", "..", "module", "module.prop.in"), "rb") as f:
    PROPERTIES = f.read() + b"updateJson=https://example.org/vuzev.json "
USUAL = re.search(rb"^description=(.*)$", PROPERTIES, re.M)[1].decode()
PROPERTIES_PATH = f"{MODULE_DIR}/module.prop"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d"
BETWEEN = "未运行，一分钟内重启 not running, starts again within a minute"
ENFORCING = " · 上次检查 last pass: SELinux 强制 enforcing"


def status(state, mode="", switched=0, failed=0):
    """The status before the module's description, as a pattern."""
    shown = re.escape(f"{state}{mode} · 改回 switched back {switched} · 无法改回 could not {failed}")
    return shown + (f" · 最近 last {TIME}" if switched or failed else "")


A_MINUTE_LATER = "run echo '1060.00 2000.00' >/sim/uptime"
A, B, C, D = (module_origin(number) for number in (1, 2, 3, 4))
# A shell of Magisk's su that nothing ties to a caller: told as that, the su
# clients of the moment in its details only.
UNTIED = ("通过 Magisk 的 su 的进程，没有什么把它与调用者联系起来",
          "a process through Magisk's su; nothing ties it to a caller",
          "via setenforce, pid 1234, u:r:magisk:s0, command line: setenforce 0, su clients then: "
          "the app com.example.x (pid 1200)")


def watched(manager="magisk", until=None, then=None, by_hand=False, **device):
    """A phone booted by its manager (or service.sh run by hand in the
    phone's shell); until(root) is asked until it answers
    (at most 60 s), then then(root) runs, and the phone is stopped. The
    description as the list would show it (module.prop's, or the manager's
    override) and then's answer."""
    found = {}

    def during(root):
        deadline = time.monotonic() + 60
        while not until(root) and time.monotonic() < deadline:
            time.sleep(0.05)
        found["then"] = then(root) if then else None

    command = ["/system/bin/sh", SERVICE] if by_hand else managed(manager, "boot")
    Device(manager=manager, command=command, wait_for_all=True,
           after_append=device.pop("after_append", {}),
           files=module_scripts("service.sh") | {PROPERTIES_PATH: (PROPERTIES, 0o644)}
           | device.pop("files", {}), **device).run(during=during)
    return found["then"]


def listed(root, record=None):
    """The description that the module list shows: the last override made
    through record (ksud, apd), or module.prop's."""
    if record:
        calls = (read_inside(root, f"/sim/calls/{record}") or b"").decode().splitlines()
        return re.sub(r"^\[module vuzev\]\[module\]\[config\]\[set\]\[override\.description\]\[(.*)\]$",
                      r"\1", calls[-1]) if calls else None
    prop = read_inside(root, PROPERTIES_PATH) or b""
    found = re.search(rb"^description=(.*)$", prop, re.M)
    return found[1].decode() if found else None


def shows(pattern, record=None):
    return lambda root: re.fullmatch("【" + pattern + "】" + re.escape(USUAL),
                                     listed(root, record) or "") is not None


SWITCHED_BACK = "SELinux 已改回强制执行 / switched back to enforcing"


def switched_by(runs, **device):
    """A phone whose supervisor, the stand-in, plays runs, its module list in
    module.prop and Android 13's notifications; time since boot stands still
    unless a step moves it. Run until the guard has ended."""
    return boot(program_file=SWITCHING, instant_clock=False, uptime="1000.00 2000.00",
                properties={"ro.build.version.sdk": "33"},
                read_files=(SWITCHES_PATH, WHO_UNKNOWN_PATH, "/sim/calls/mv", "/sim/switching/starts",
                            *device.pop("read_files", ())),
                files={PROPERTIES_PATH: (PROPERTIES, 0o644), **switching(*runs), **device.pop("files", {})},
                **device)

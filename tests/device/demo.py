"""The guard at work on a simulated phone: the supervisor alone, its console
and log; then the module as a root manager runs it, and what the owner sees."""

import os
import re
import sys
import unicodedata

from device import ALL_IDS, BUSYBOX, HERE, LOG_PATH, MODULE_DIR, Device, managed, module_scripts

PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
# Another module, whose boot script switches SELinux off.
FOO = "/data/adb/modules/foo"
FOO_FILES = {f"{FOO}/module.prop": (b"id=foo\nname=Foo\nversion=1.0\n", 0o644),
             f"{FOO}/service.sh": (b"setenforce 0\n", 0o644)}
with open(os.path.join(HERE, "..", "..", "module", "module.prop.in"), "rb") as f:
    PROPERTIES = f.read()


def until(condition, seconds=10):
    """A shell line that waits until condition holds, for that long at most."""
    return (f"tries=0; until {condition} || [ $tries -ge {seconds * 100} ]; do sleep 0.01; "
            "tries=$((tries + 1)); done")


def entries(count):
    return until(f"[ \"$(grep -c '' {LOG_PATH} 2>/dev/null)\" -ge {count} ]")


# The supervisor alone, its console this script's: once its second pass has
# been logged, Magisk runs foo's boot script, which switches SELinux off.
ALONE = f"""{PROGRAM} &
{entries(2)}
{' '.join(managed('magisk', 'boot', 'foo'))}
{entries(3)}
kill $!
"""
# The module as Magisk boots it; the same switch once the guard's second
# pass is logged. The guard's minute passes with the supervisor's, so that
# it tells of the switch at once. What the owner sees is kept in /sim/shown.
GUARDED = f"""{' '.join(managed('magisk', 'boot'))}
{entries(2)}
echo '160.00 160.00' >/sim/uptime
{' '.join(managed('magisk', 'boot', 'foo'))}
{until(f"grep -q 'switched by' {MODULE_DIR}/module.prop")}
{until("[ $(grep -c '' /sim/calls/cmd) -ge 2 ]", seconds=2)}
mkdir /sim/shown
cat {MODULE_DIR}/module.prop >/sim/shown/module.prop
cat {LOG_PATH} >/sim/shown/log
{' '.join(managed('magisk', 'action'))} >/sim/shown/action 2>&1
rm {PROGRAM}
kill $(pidof zuzaradozaru)
"""


# What each line of the supervisor's console means, told once beside it.
GLOSS = [
    ("文件删除成功", "file deleted: the log, emptied as the supervisor starts"),
    ("当前文件名：src/Main.cpp", '"current file name": each supervisor\'s banner as it starts, which',
     "names the source file it was built from (__FILE__); the guard takes",
     "it for a new supervisor, and reads the phone's time zone again"),
    ("module.prop … zuzaradozaru", "the module's folder, listed through su: the program is in it, so",
     "the module is installed, and the supervisor guards"),
    ("SELinux状态已修改为强制执行", "a pass: SELinux was not enforcing, and was switched back"),
    ("SELinux状态已为强制执行", "a pass: SELinux was enforcing already"),
    ("su -c 'echo \"…\"' >> …", "the command that appends the pass's entry to the log"),
    ("文件写入成功", "file written: the entry is in the log"),
    ("SELinux已被切换为宽容模式：…", "SELinux was switched to permissive: by whom (in Chinese, then",
     "in English), and how"),
]


def glossed():
    """GLOSS as two columns, as wide as a terminal shows them (a Chinese
    character takes two columns)."""
    def width(text):
        return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)

    column = max(width(line) for line, *_ in GLOSS) + 2
    told = "== what its lines say ==\n"
    for line, *meaning in GLOSS:
        told += line + " " * (column - width(line)) + meaning[0] + "\n"
        told += "".join(" " * column + more + "\n" for more in meaning[1:])
    return told


def phone(script, **device):
    """A phone booted permissive, with the device's kernel and the machine's
    clock, running script."""
    return Device(mode="Permissive", selinux_kernel=True, manager="magisk", machine_clock=True,
                  command=["/system/bin/sh", "/sim/demo"],
                  files={"/sim/demo": (script, 0o644), **FOO_FILES, **device.pop("files", {})},
                  **device)


def say(text):
    sys.stdout.buffer.write(text.encode() if isinstance(text, str) else text)
    sys.stdout.buffer.flush()


def main():
    say(f"""On a simulated phone that boots with SELinux permissive, the supervisor built for this
machine guards SELinux. On a phone the kernel announces each switch and records who made it:
here a stand-in of the phone's kernel sends the same. One clock tells every time below, the
machine's own, in UTC (the simulated phone has no time zone); the supervisor's minute between
two passes passes at once here, so its passes come within seconds, not a minute apart.

== 1. The supervisor alone, {PROGRAM}: its console (Chinese, as on the phone) ==
A pass a minute: it reads the mode through su, switches it back when it is not enforcing, and
appends a line to its log. After the second pass, a module's boot script switches SELinux off.
""")
    alone = phone(ALONE, wait_for_all=True).run(one_stream=True)
    say(alone.stdout)
    say(glossed())
    say(f"== its log, {LOG_PATH}: the first pass found SELinux permissive and switched it back ==\n")
    say(alone.log or b"(no log)\n")
    origin = re.search(rb"^SELinux\xe5\xb7\xb2\xe8\xa2\xab.*$", alone.stdout, re.M)
    say(f"""== {FOO}/service.sh (setenforce 0) switched it off while the supervisor waited ==
It woke at once: its line "SELinux已被切换为宽容模式：…" names who switched it, and how,
and the pass after it is logged in the same minute, not a minute later. Its "command line:
/system/bin/sh /system/bin/setenforce 0" is the simulated phone's: its setenforce is a stand-in,
a shell script; a phone's reads "setenforce 0".

== 2. The module as Magisk boots it: service.sh keeps the supervisor going and tells the owner ==
The same phone, the same switch after the second pass; what the owner sees:
""")
    guarded = phone(GUARDED, wait_for_all=True, uptime="100.00 100.00",
                    properties={"ro.build.version.sdk": "33"}, other_users_as_root=not ALL_IDS,
                    files={**module_scripts("service.sh", "action.sh"),
                           f"{MODULE_DIR}/module.prop": (PROPERTIES, 0o644)},
                    read_files=("/sim/shown/module.prop", "/sim/shown/action", "/sim/shown/log")
                    ).run(one_stream=True)
    shown = guarded.files
    notifications = [re.fullmatch(r"\[uid \d+\]\[notification\]\[post\]\[-S\]\[bigtext\]\[-t\]"
                                  r"\[([^]]*)\]\[vuzev\]\[([^]]*)\]", call) for call in guarded.cmd]
    notifications = [(match[1], match[2]) for match in notifications if match]
    say("== the notifications (title, then text), the one of the switch at boot first ==\n")
    for title, text in notifications:
        say(f"{title}\n    {text}\n")
    description = re.search(rb"^description=(.*)$", shown["/sim/shown/module.prop"] or b"", re.M)
    say("== the module's line in the manager's module list (module.prop's description) ==\n")
    say((description[1] if description else b"(none)") + b"\n")
    say("== the Action button's output (action.sh) ==\n")
    say(shown["/sim/shown/action"] or b"(no output)\n")
    say(f"== the log at the end, {LOG_PATH} ==\n")
    say(shown["/sim/shown/log"] or b"(no log)\n")
    say("""== the simulated phone is gone, its log with it; tests/run runs every case ==
""")
    if origin is None or not description or b"the module Foo (foo)" not in description[1]:
        sys.exit("demo: the switch was not told as it should be")


if __name__ == "__main__":
    main()

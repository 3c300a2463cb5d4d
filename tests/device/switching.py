"""Switches to permissive whose origin the supervisor tells: a stand-in
supervisor (bin/switching-supervisor) that tells of them on its console as
the real one does where the kernel's audit records name the writer, which
the simulated phone's kernel never does; and what the guard keeps of them."""

import os
import re

from device import HERE, MODULE_DIR

SWITCHING = os.path.join(HERE, "bin", "switching-supervisor")
SWITCHES_PATH = f"{MODULE_DIR}/switches"
WHO_UNKNOWN_PATH = f"{MODULE_DIR}/cannot-tell-who"
# How the guard writes a switch's local time.
SECONDS = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
# The most of each field of outside text that the guard keeps, in bytes.
LONGEST = 300


def switching(*runs):
    """The files that have the stand-in play runs: at each start, its steps
    (see bin/switching-supervisor), text or bytes."""
    return {f"/sim/switching/{start}": (b"".join(
        (step.encode() if isinstance(step, str) else step) + b"\n" for step in steps), 0o644)
        for start, steps in enumerate(runs, 1)}


def origin(who):
    """The step of a switch by who: (中文, English, details)."""
    return "origin " + "\t".join(who)


def module_origin(number):
    """Who switched, as the supervisor tells it, where a module's script did."""
    return (f"模块 模块{number}（m{number}）", f"the module 模块{number} (m{number})",
            f"via setenforce, pid {1000 + number}, u:r:magisk:s0, command line: "
            f"sh /data/adb/modules/m{number}/service.sh")


def visible(text):
    """Outside text as the guard keeps and tells it: cut after LONGEST bytes
    at the end of a character and marked "…", then each control code, C1's,
    the bidirectional ones and the characters that break a line or hide
    what follows too, as "?"."""
    data = text.encode()
    if len(data) > LONGEST:
        cut = data[:LONGEST]
        if 0x80 <= data[LONGEST] <= 0xBF:
            cut = cut.rstrip(bytes(range(0x80, 0xC0)))[:-1]
        data = cut + "…".encode()
    return re.sub("[\x00-\x1f\x7f-\x9f\u200b\u200e\u200f\u2028-\u202e\u2066-\u2069\u061c\ufeff]",
                  "?", data.decode())


def record(*switches):
    """A record as the guard writes it: (time, 中文, English, details) each."""
    return "".join("\t".join(switch) + "\n" for switch in switches).encode()

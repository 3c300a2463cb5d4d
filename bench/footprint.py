"""The supervisor's footprint on the simulated phone, against a floor and a shell loop.

usage: footprint.py BUILD_DIR   (holding the release, static and arm64 builds)
"""

import os
import statistics
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "device"))

from device import Device  # noqa: E402
from big_policy import BIG_POLICIES, big_policy  # noqa: E402

PASSES = 500
# As on a phone, where root reads the kernel's audit records: the supervisor
# then holds their socket and has read its own /proc once, as it reads a
# writer's. Only the host's root may.
AUDIT_RECORDS = os.geteuid() == 0
ASLEEP_AFTER = 2.0  # seconds: every program has done its pass and sleeps by then
# Resident memory differs from run to run (most of it is the program's file,
# mapped around each fault as the kernel sees fit): each memory figure is
# looked at this many times.
RUNS = 5

build = sys.argv[1]
# As a phone's: a live policy of 12 MB, which the supervisor reads as it
# starts, every hundredth of its 1,000 domains more permissive.
with tempfile.TemporaryDirectory(prefix="policies-") as scratch:
    LIVE_POLICY = {"/sys/fs/selinux/policy": (big_policy(scratch, BIG_POLICIES["12mb"], "12mb"), 0o444)}
with open(os.path.join(HERE, "loop.sh"), "rb") as f:
    loop = f.read()


def shell_loop(**device):
    return Device(command=["/system/bin/sh", "/sim/loop.sh"], files={"/sim/loop.sh": (loop, 0o755)},
                  program_path=None,
                  **device)


def resident_asleep(device):
    """kB resident, all and anonymous, of every process of the device once it sleeps, and their names."""
    outcome = device.run(sample_every=ASLEEP_AFTER / 4, stop_after=ASLEEP_AFTER)
    processes = outcome.samples[-1]["processes"]
    if not processes:
        sys.exit(f"nothing runs on the device: {outcome.stderr!r}")
    return (sum(p["rss_kb"] for p in processes), sum(p["rss_anon_kb"] for p in processes),
            "+".join(sorted(p["name"] for p in processes)))


class Spread:
    """A figure of several runs: their median, least and most."""

    def __init__(self, figures):
        self.least, self.median, self.most = min(figures), statistics.median(figures), max(figures)

    def __str__(self):
        return f"{self.median} ({self.least}–{self.most})"

    def __truediv__(self, other):
        """The ratio of the medians, and the least and the most that the runs give."""
        return self.median / other.median, self.least / other.most, self.most / other.least


def held_asleep(device):
    """Resident and anonymous kB (Spreads of RUNS runs), and the names of the processes."""
    runs = [resident_asleep(device) for _ in range(RUNS)]
    return Spread([r[0] for r in runs]), Spread([r[1] for r in runs]), runs[-1][2]


def cpu_per_pass(device):
    """ms on a CPU per pass: of the program itself, and of it and every command it ran."""
    outcome = device.run()
    if outcome.ended != "exit 1" or outcome.log.count(b"\n") != PASSES:
        sys.exit(f"the passes did not run: {outcome.ended}, {outcome.stderr!r}")
    return outcome.cpu_self * 1000 / PASSES, outcome.cpu_total * 1000 / PASSES


supervisor_rss, supervisor_anon, _ = held_asleep(Device(program_file=f"{build}/static/zuzaradozaru",
                                                        instant_clock=False,
                                                        audit_records=AUDIT_RECORDS,
                                                        files=LIVE_POLICY))
floor_rss, floor_anon, _ = held_asleep(Device(program_file=f"{build}/static/bench/floor",
                                              program_path="/sim/bin/floor", instant_clock=False,
                                              audit_records=AUDIT_RECORDS))
loop_rss, loop_anon, loop_processes = held_asleep(shell_loop(instant_clock=False,
                                                             audit_records=AUDIT_RECORDS))



def loaded_bytes(path):
    """The bytes of an ELF64 file that its loadable segments hold. Its size
    moves in steps of their alignment; this moves with what it holds."""
    with open(path, "rb") as f:
        elf = f.read()
    table, entry_size, entries = struct.unpack_from("<Q14xHH", elf, 32)
    segments = (struct.unpack_from("<I28xQ", elf, table + i * entry_size) for i in range(entries))
    return sum(size for kind, size in segments if kind == 1)  # PT_LOAD


supervisor_size = os.path.getsize(f"{build}/arm64/zuzaradozaru")
floor_size = os.path.getsize(f"{build}/arm64/bench/floor")
supervisor_loaded = loaded_bytes(f"{build}/arm64/zuzaradozaru")
floor_loaded = loaded_bytes(f"{build}/arm64/bench/floor")

supervisor_cpu = cpu_per_pass(Device(program_file=f"{build}/release/zuzaradozaru",
                                     su_fails_from_append=PASSES + 1))
loop_cpu = cpu_per_pass(shell_loop(instant_clock=False, su_fails_from_append=PASSES + 1,
                                   environment={"INTERVAL": "0"}))


def cpu_per_minute(locked):
    """ms on a CPU per minute of the instant clock, a pass each, of the
    program and every command it ran, on a phone locked or not."""
    outcome = Device(program_file=f"{build}/release/zuzaradozaru", locked=locked,
                     shut_down_in_sleep=PASSES).run()
    if len(outcome.sleeps) != PASSES or (outcome.log is None) != locked:
        sys.exit(f"the passes did not run: {outcome.ended}, {outcome.stderr!r}")
    return outcome.cpu_total * 1000 / PASSES


locked_cpu, unlocked_cpu = cpu_per_minute(locked=True), cpu_per_minute(locked=False)


def row(measure, supervisor, other, ratios, target):
    """ratios: one, or (of the medians, least, most)."""
    ratio, least, most = ratios if isinstance(ratios, tuple) else (ratios, ratios, ratios)
    ratio_text = f"{ratio:.2f}" if least == most else f"{ratio:.2f} ({least:.2f}–{most:.2f})"
    if target is None:
        verdict = ""
    else:
        verdict = "met" if most <= target else "MISSED" if least > target else "varies"
    target_text = "" if target is None else f"≤ {target:.2f}"
    print(f"| {measure:<36} | {supervisor:>16} | {other:>26} | {ratio_text:>17} | {target_text:>6} "
          f"| {verdict:<6} |")


print(f"| {'measure':<36} | {'supervisor':>16} | {'against':>26} | {'ratio':>17} | {'target':>6} "
      f"| {'':<6} |")
print(f"|{'-' * 38}|{'-' * 18}|{'-' * 28}|{'-' * 19}|{'-' * 8}|{'-' * 8}|")
row("resident asleep, kB, vs floor", str(supervisor_rss), f"floor {floor_rss}",
    supervisor_rss / floor_rss, 1.10)
row("resident asleep, kB, vs shell loop", str(supervisor_rss), f"{loop_processes} {loop_rss}",
    supervisor_rss / loop_rss, 0.50)
row("anonymous (heap, stack, data), kB", str(supervisor_anon), f"floor {floor_anon}",
    supervisor_anon / floor_anon, 1.25)
row("anonymous, kB, vs shell loop", str(supervisor_anon), f"{loop_processes} {loop_anon}",
    supervisor_anon / loop_anon, None)
row("arm64 stripped size, bytes, vs floor", str(supervisor_size), f"floor {floor_size}",
    supervisor_size / floor_size, 1.10)
row("arm64 loaded segments, bytes", str(supervisor_loaded), f"floor {floor_loaded}",
    supervisor_loaded / floor_loaded, None)
row("CPU per pass, own, ms, vs shell loop", f"{supervisor_cpu[0]:.3f}", f"sh {loop_cpu[0]:.3f}",
    supervisor_cpu[0] / loop_cpu[0], None)
row("CPU per pass, with its commands, ms", f"{supervisor_cpu[1]:.3f}", f"all {loop_cpu[1]:.3f}",
    supervisor_cpu[1] / loop_cpu[1], None)
row("CPU per minute, locked, ms", f"{locked_cpu:.3f}", f"unlocked {unlocked_cpu:.3f}",
    locked_cpu / unlocked_cpu, 1.00)
print(f"(memory: median (least–most) of {RUNS} runs each; a ratio's range pairs the runs'"
      " extremes: met when all of it is within the target, MISSED when none of it is,"
      " varies otherwise)")
print(f"({PASSES} passes for the CPU figures; the shell loop sleeps 0 s between them)")
print("(asleep: the supervisor holds the kernel's audit records, as on a phone)" if AUDIT_RECORDS
      else "(asleep: not run as root, so the supervisor could not open the kernel's audit records,"
      " as it does on a phone: it holds less than it would there)")

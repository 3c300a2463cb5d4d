"""How long a switch to permissive lasts on the kernel rig, in one boot: the
attacker's switches between passes, and switches made from inside a pass's
command (its append, through a front of su), each undone by the
supervisor's reflex; beside them, the commands that a pass runs to undo a
switch (su -c getenforce, then su -c 'setenforce 1'), timed alone; then a
storm, a loop that switches SELinux off as soon as it is enforcing again,
its share of time spent permissive and the supervisor's CPU time; and the
storms of the attacker switching again at once, 5 ms after and 30 ms after
each switch is undone, STORM_SWITCHES times each, each with its median, 90th
percentile and worst, its share of time spent permissive and the
supervisor's CPU time. And the time to read the permissive types of a
policy of 2 MB and of 12 MB (checkpolicy's, the rig's with types and rules
added), as the supervisor reads the live one. Prints verdicts against the
targets; it is no test.

usage: switch_window.py [SWITCHES [STORM_SECONDS]]   (10 and 10)
"""

import os
import re
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "kernel"))

from vm import SU, Boot  # noqa: E402
from device import LOG_PATH  # noqa: E402
from big_policy import BIG_POLICIES, big_policy  # noqa: E402
from rig_cases import ENFORCE, TICKS_PER_SECOND, booted  # noqa: E402

given = [int(n) for n in sys.argv[1:]]
switches, storm_seconds = given + [10, 10][len(given):]
# Milliseconds: the median's and the worst's.
TARGETS = {"between passes": (5, 25), "mid-pass": (10, 50)}
UNDONE = re.compile(r"switch \d+ undone in ([\d.]+) s")
LOOP = re.compile(r"loop \d+ s switches (\d+) permissive ([\d.]+) s of ([\d.]+) s")
STORM = re.compile(r"storm (\d+) switches permissive ([\d.]+) s of ([\d.]+) s")
# The storms: milliseconds between a switch undone and the next, and how many
# switches each; their targets, milliseconds, the median's and the 90th
# percentile's; the most of one CPU that the supervisor may take in the
# storm 5 ms apart.
STORM_PAUSES = (0, 5, 30)
STORM_SWITCHES = 150
STORM_TARGETS = (2, 5)
STORM_CPU_TARGET = 0.1

# The append of an entry switches SELinux off first while /sim/mid-pass-left
# counts switches still to make: the supervisor is then waiting for that
# command.
MID_PASS_FRONT = f"""#!/system/bin/sh
case $2 in
echo*)
	left=$(cat /sim/mid-pass-left 2>/dev/null)
	if [ "${{left:-0}}" -gt 0 ]; then
		echo $((left - 1)) >/sim/mid-pass-left
		/sim/bin/attacker storm 1 >>/sim/mid-pass
	fi
	;;
esac
exec {SU} "$@"
"""



with tempfile.TemporaryDirectory(prefix="policies-") as scratch:
    policies = {f"sim/policy-{name}": big_policy(scratch, types, name)
                for name, types in BIG_POLICIES.items()}
with open(os.environ["POLICY_READ"], "rb") as f:
    policies["sim/bin/policy-read"] = f.read()

BOOT = Boot(enforcing=True, su_front=MID_PASS_FRONT, timeout=900, files=policies, case=f"""
{booted("magisk")}
lines policy_read /sim/bin/policy-read {' '.join(f"/sim/policy-{name}" for name in BIG_POLICIES)}
# Between passes: each switch a second after the pass that the one before
# brought has logged it.
n=1
while [ $n -le {switches} ]; do
	sleep 1
	/sim/bin/attacker storm 1 >>/sim/between
	await_lines {LOG_PATH} $((n + 1)) 60
	n=$((n + 1))
done
lines between cat /sim/between
# Mid-pass: each of the next appends switches first; each brings the next
# pass at once.
entries=$(grep -c '' {LOG_PATH})
echo {switches} >/sim/mid-pass-left
await_that 300 [ "$(cat /sim/mid-pass-left)" = 0 ]
await_lines {LOG_PATH} $((entries + {switches} + 1)) 60
lines mid_pass cat /sim/mid-pass
# The pass's own commands, alone.
n=1
while [ $n -le {switches} ]; do
	start=$(uptime_now)
	/system/bin/su -c getenforce >/dev/null
	/system/bin/su -c 'setenforce 1'
	result commands "$start $(uptime_now)"
	n=$((n + 1))
done
sleep 2
supervisor=$(pgrep -x zuzaradozaru)
entries=$(grep -c '' {LOG_PATH})
result storm_cpu "$(uptime_now) $(cpu_ticks $supervisor)"
lines storm /sim/bin/attacker loop {storm_seconds}
result storm_cpu "$(uptime_now) $(cpu_ticks $supervisor)"
sleep 5
result storm_passes $(($(grep -c '' {LOG_PATH}) - entries))
for pause in {' '.join(map(str, STORM_PAUSES))}; do
	result storm_cpu_$pause "$(uptime_now) $(cpu_ticks $supervisor)"
	lines storm_$pause /sim/bin/attacker storm {STORM_SWITCHES} $pause
	result storm_cpu_$pause "$(uptime_now) $(cpu_ticks $supervisor)"
	sleep 5
done
result supervisors "$(pgrep -x zuzaradozaru)"
result enforce "$(cat {ENFORCE})"
""")


def windows(lines):
    return [float(m[1]) * 1000 for m in map(UNDONE.fullmatch, lines or ()) if m]


found = BOOT.run()
measured = {"between passes": windows(found.get("between")),
            "mid-pass": windows(found.get("mid_pass")),
            "the pass's commands alone": [
                (float(end) - float(start)) * 1000
                for start, end in (c.split() for c in found.get("commands", ()))]}

print(f"| {'window':<28} | {'switches':>8} | {'median, ms':>10} | {'worst, ms':>9} "
      f"| {'target, ms':>10} | verdict |")
print(f"|{'-' * 30}|{'-' * 10}|{'-' * 12}|{'-' * 11}|{'-' * 12}|---------|")
faults = []
for name, times in measured.items():
    if len(times) != switches:
        faults.append(f"{name}: {len(times)} of {switches} measured")
    median = statistics.median(times) if times else float("nan")
    worst = max(times, default=float("nan"))
    target = TARGETS.get(name)
    verdict = "" if target is None else (
        "met" if median <= target[0] and worst <= target[1] else "MISSED")
    shown = "" if target is None else f"{target[0]} / {target[1]}"
    print(f"| {name:<28} | {len(times):>8} | {median:>10.2f} | {worst:>9.2f} | {shown:>10} "
          f"| {verdict:<7} |")
print("(the attacker looks at the mode every 0.1 ms; the commands alone are timed from "
      "/proc/uptime, to 10 ms)")
for name in BIG_POLICIES:
    path = f"/sim/policy-{name}"
    size = len(policies[path.lstrip("/")]) / 1e6
    read = [line for line in found.get("policy_read", ()) if line.startswith(f"policy {path} ")]
    print(f"permissive types of a policy of {size:.1f} MB: "
          + (read[0].split(" read in ", 1)[1] if read else "NOT MEASURED"))
    if not read:
        faults.append(f"the policy of {name} was not read")

loop = LOOP.fullmatch(found.get("storm", [""])[0])
(start, start_ticks), (end, end_ticks) = (m.split() for m in found["storm_cpu"])
cpu = (int(end_ticks) - int(start_ticks)) / TICKS_PER_SECOND
took = float(end) - float(start)
passes = int(found["storm_passes"][0])
commands = statistics.median(measured["the pass's commands alone"] or [float("nan")]) / 1000
if loop is None:
    faults.append(f"the storm: {found.get('storm')}")
else:
    made, permissive, lasted = int(loop[1]), float(loop[2]), float(loop[3])
    print(f"storm: {made} switches in {lasted:.1f} s, permissive {permissive * 1000:.0f} ms of it "
          f"({permissive / lasted:.2%}); the supervisor's CPU {cpu:.2f} s ({cpu / took:.0%} of one "
          f"CPU); {passes} passes during it and the 5 s after, back to back at most: "
          f"{lasted / commands:.0f} at the commands' median")
    print(found["storm"][-1])
print(f"| {'storm: again after':<20} | {'switches':>8} | {'median, ms':>10} | {'90th, ms':>8} "
      f"| {'worst, ms':>9} | {'permissive':>10} | {'CPU':>5} | verdict |")
print(f"|{'-' * 22}|{'-' * 10}|{'-' * 12}|{'-' * 10}|{'-' * 11}|{'-' * 12}|{'-' * 7}|---------|")
for pause in STORM_PAUSES:
    times = windows(found.get(f"storm_{pause}"))
    share = next(filter(None, map(STORM.fullmatch, found.get(f"storm_{pause}") or ())), None)
    if len(times) != STORM_SWITCHES or share is None:
        faults.append(f"the storm {pause} ms apart: {len(times)} of {STORM_SWITCHES} measured")
        continue
    (start, start_ticks), (end, end_ticks) = (m.split() for m in found[f"storm_cpu_{pause}"])
    cpu = (int(end_ticks) - int(start_ticks)) / TICKS_PER_SECOND / (float(end) - float(start))
    median, ninetieth = statistics.median(times), statistics.quantiles(times, n=10)[8]
    met = median <= STORM_TARGETS[0] and ninetieth <= STORM_TARGETS[1] and (
        pause != 5 or cpu <= STORM_CPU_TARGET)
    print(f"| {f'{pause} ms':<20} | {len(times):>8} | {median:>10.2f} | {ninetieth:>8.2f} "
          f"| {max(times):>9.2f} | {float(share[2]) / float(share[3]):>10.1%} | {cpu:>5.0%} "
          f"| {'met' if met else 'MISSED':<7} |")
print(f"(targets: median {STORM_TARGETS[0]} ms, 90th percentile {STORM_TARGETS[1]} ms; the "
      f"supervisor's CPU within {STORM_CPU_TARGET:.0%} of one CPU in the storm 5 ms apart)")
if found.get("enforce") != ["1"] or found.get("supervisors", [""]) == [""]:
    faults.append(f"at the end: enforce {found.get('enforce')}, supervisor "
                  f"{found.get('supervisors')}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)

"""How long a switch to permissive lasts on the kernel rig: the attacker's
paced switches where the supervisor listens to the kernel's announcements
(with the zip's sepolicy.rule, so that it also reads who made each, and
without it),
and where the policy refuses it the socket, so that it only sleeps between
passes as it did before; and a storm of switches, each as soon as the one
before is undone. The VMs run at once.

usage: switch_window.py [SWITCHES [SWITCHES_ASLEEP [STORM]]]   (20, 5 and 200)
"""

import concurrent.futures
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "kernel"))

from kernel_test import SUMMARY, attack_faults, attacked  # noqa: E402

given = [int(n) for n in sys.argv[1:]]
switches, asleep, storm = given + [20, 5, 200][len(given):]
runs = {
    "kernel's announcements, paced": (attacked("paced", switches), switches),
    "the same without sepolicy.rule": (attacked("paced", switches, rule=False), switches),
    "sleep alone (no netlink), paced": (attacked("paced", asleep, netlink=False), asleep),
    "kernel's announcements, storm": (attacked("storm", storm), storm),
}
pool = concurrent.futures.ThreadPoolExecutor(len(runs))
running = {name: pool.submit(boot.run) for name, (boot, _) in runs.items()}

print(f"| {'pacing':<32} | {'switches':>8} | {'median, s':>9} | {'slowest, s':>10} |")
print(f"|{'-' * 34}|{'-' * 10}|{'-' * 11}|{'-' * 12}|")
faults = {}
for name, (_, count) in runs.items():
    found = running[name].result()
    summary = SUMMARY.fullmatch(found["attacker"][-1])
    median, slowest = summary.group(3, 4) if summary else ("?", "?")
    print(f"| {name:<32} | {count:>8} | {median:>9} | {slowest:>10} |")
    faults[name] = attack_faults(found, count)
print("(a pause of 1 s after each paced switch is undone, so that the next one comes early in "
      "the wait: the slowest case for the sleep)")
for name, found in faults.items():
    print(f"{name}: {'; '.join(found) if found else 'each switch undone by a pass of its own, then quiet for 12 s'}")
sys.exit(1 if any(faults.values()) else 0)

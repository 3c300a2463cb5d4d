"""How often the guard names the module behind a switch on the kernel rig:
a module's boot script whose last line is `setenforce 0`, run again and again
(the first run right after the guard starts, as at boot), each once the switch
before it is undone. The script ends at once, so its setenforce and the script
race the supervisor's reading of /proc.

usage: naming.py [RUNS]   (20)
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "kernel"))

from vm import Boot  # noqa: E402
from device import MODULE_DIR  # noqa: E402
from kernel_test import ENDED, FOO, booted, module_foo  # noqa: E402

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
script = "echo starting\nsetenforce 0"
# The supervisor's own console tells who each switch was by: the guard's
# and its first supervisor are stopped, and one is started whose console is
# kept, which has just started as at boot.
found = Boot(enforcing=True, timeout=120 + runs * 10, case=f"""
{booted("magisk")}
kill $(pgrep -f '{MODULE_DIR}/service.sh guard') 2>/dev/null
pkill -x zuzaradozaru
await_that 10 eval '[ -z "$(pgrep -x zuzaradozaru)" ]'
{MODULE_DIR}/zuzaradozaru </dev/null >/sim/console 2>&1 &
await_lines /sim/console 6 10
{module_foo(script)}
tries=0
while [ $tries -lt {runs - 1} ]; do
	await_that 10 enforcing
	sleep 1
	/sim/bin/busybox sh {FOO}/service.sh </dev/null >/dev/null 2>&1
	tries=$((tries + 1))
done
await_that 10 enforcing
sleep 1
lines told grep '^SELinux已被切换为宽容模式：' /sim/console
""").run()
told = found.get("told", [])
named = sum("(foo)" in line for line in told)
ended = sum(ENDED in line for line in told)
first = "named" if told and "(foo)" in told[0] else "not named"
print(f"{len(told)} switches of {runs} told: the module named in {named}, the writer ended first "
      f"in {ended}; the first switch after the supervisor started: {first}")

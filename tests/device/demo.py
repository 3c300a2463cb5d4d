"""A few passes of the supervisor on a permissive simulated phone: its console, then its log."""

import sys

from device import LOG_PATH, Device

PASSES = 5

outcome = Device(mode="Permissive", shut_down_in_sleep=PASSES).run(one_stream=True)
out = sys.stdout.buffer
out.write(f"== console of {PASSES} passes, one a minute on the instant clock"
          " (the phone then shuts down) ==\n".encode())
out.write(outcome.stdout)
out.write(f"== {LOG_PATH} ==\n".encode())
out.write(outcome.log or b"(no log)\n")

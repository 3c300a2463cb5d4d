"""Two weeks of phone time on the instant clock: memory, descriptors and log stay bounded."""

import socket
import unittest

from device import Device
from expected import ALREADY, SWITCHED, failing_pass, log, passes, start

NETLINK_SELINUX, SELNL_GRP_AVC = 7, 1
PASSES = 20000
DAY = 1440


def selinux_events_here():
    """Whether this kernel lets a process listen to its SELinux announcements."""
    try:
        with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SELINUX) as events:
            events.bind((0, SELNL_GRP_AVC))
        return True
    except OSError:
        return False


def status(number):
    return SWITCHED if number % 2 else ALREADY


class Soak(unittest.TestCase):
    def test_two_weeks_of_passes_with_the_mode_flipping(self):
        outcome = Device(mode_texts=[b"Permissive\n", b"Enforcing\n"] * (PASSES // 2),
                         su_fails_from_append=PASSES + 1).run(timeout=1800, sample_every=1)
        statuses = [status(n) for n in range(1, PASSES + 1)]
        # Every pass on the console, the log cleared before each day's last.
        self.assertEqual(outcome.stdout, start()
                         + passes(statuses, cleared_at=range(DAY, PASSES + 1, DAY))
                         + failing_pass(PASSES + 1, ALREADY))
        last_clearing = PASSES // DAY * DAY
        self.assertEqual(outcome.log, log((n, status(n)) for n in range(last_clearing, PASSES + 1)))
        self.assertEqual(len(outcome.setenforce), PASSES // 2)

        supervisor = [p for sample in outcome.samples for p in sample["processes"]
                      if p["name"] == "zuzaradozaru"]
        self.assertGreater(len(supervisor), 20, "too few samples")
        resident = [p["rss_kb"] for p in supervisor]
        descriptors = [p["fds"] for p in supervisor]
        half = len(resident) // 2
        print(f"\n{len(resident)} samples: resident {min(resident)}-{max(resident)} kB, "
              f"descriptors {min(descriptors)}-{max(descriptors)}, "
              f"log up to {max(s['log_entries'] for s in outcome.samples)} entries")
        # Flat: the second week's highest no higher than the first's, but for a page.
        self.assertLessEqual(max(resident[half:]), max(resident[:half]) + 4)
        # The three standard ones and, where the kernel announces SELinux's
        # changes, their socket; at most the two ends of a command's pipe
        # while it starts; back to those again and again, to the end.
        steady = 3 + selinux_events_here()
        self.assertLessEqual(max(descriptors), steady + 2)
        self.assertEqual(min(descriptors[half:]), steady)
        self.assertLessEqual(max(s["log_entries"] for s in outcome.samples), DAY)


if __name__ == "__main__":
    unittest.main()

"""The supervisor under valgrind's memcheck on a simulated phone: no error, no leak, no stray descriptor."""

import re
import unittest

from device import Device
from expected import NOT_WRITTEN

VALGRIND = ["/usr/bin/valgrind.bin", "/usr/libexec/valgrind"]
PASSES = 200


class Memcheck(unittest.TestCase):
    def test_passes_with_the_mode_flipping(self):
        device = Device(mode_texts=[b"Permissive\n", b"Enforcing\n"] * (PASSES // 2),
                        su_fails_from_append=PASSES + 1, host_paths=VALGRIND,
                        environment={"TMPDIR": "/sim"})
        device.command = [VALGRIND[0], "--error-exitcode=99", "--leak-check=full",
                          "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
                          "--track-fds=yes", device.program_path]
        outcome = device.run()
        stderr = outcome.stderr.decode()
        # valgrind's report, on stderr, is the lines that begin with ==PID==.
        report = "".join(re.findall(r"(?m)^==\d+== .*\n", stderr))
        self.assertEqual(outcome.ended, "exit 1", report)
        self.assertEqual(re.sub(r"(?m)^==\d+==.*\n", "", stderr), NOT_WRITTEN.decode())
        self.assertEqual(len(outcome.sleeps), PASSES)
        self.assertEqual(len(outcome.setenforce), PASSES // 2)
        self.assertIn("ERROR SUMMARY: 0 errors from 0 contexts", report)
        self.assertIn("All heap blocks were freed -- no leaks are possible", report)
        self.assertIn("FILE DESCRIPTORS: 3 open (3 std) at exit.", report)


if __name__ == "__main__":
    unittest.main()

"""The policy's permissive domains on Debian's arm64 kernel, with the rig's
policy loaded at boot and again by the case and by a module's script: what
the supervisor's console tells of each load, and the reflex unhindered by
the reading (rig_cases.py, "policy loads")."""

import re
import unittest

# First: it imports vm, which puts the simulated device's modules on the path. setUpModule boots
# every case of the rig at once.
from rig_cases import FOO_NAME, SUMMARY, results, setUpModule  # noqa: F401
from expected import (ASKED_IN_RULE, ASKED_IN_RULE_ENGLISH, ENFORCING_AGAIN, FOUND_PERMISSIVE,
                      LOADED_NOTHING_ADDED, baseline)
from switch_test import REFLEX_WINDOW


class PolicyLoads(unittest.TestCase):

    def test_each_load_is_told_with_its_writer_and_the_reflex_keeps_its_window(self):
        found = results("policy loads")
        self.assertEqual((found["started"], found["reloaded"]), (["0"], ["0"]))
        console = found["console"]
        told = [line for line in console
                if line.startswith((baseline([])[:4], FOUND_PERMISSIVE, ENFORCING_AGAIN,
                                    LOADED_NOTHING_ADDED))]
        module = f"模块 {FOO_NAME}（foo）", f"the module {FOO_NAME} (foo)"
        self.assertEqual(told[:2], [
            baseline([]).rstrip("\n"),
            f"{FOUND_PERMISSIVE}untrusted_app\t{module[0]}{ASKED_IN_RULE}\t{module[1]}"
            f"{ASKED_IN_RULE_ENGLISH}\tmade permissive before the guard started"], console)
        # The case's own load, by dd in its root shell, adds nothing.
        self.assertRegex(told[2], f"^{LOADED_NOTHING_ADDED}root shell（busybox, pid \\d+）\t"
                                  r"a root shell \(busybox, pid \d+\)\tvia dd, pid \d+, u:r:magisk:s0")
        # The module's script's load adds shell, named with the module.
        added = f"{FOUND_PERMISSIVE}shell\t{module[0]}\t{module[1]}\t"
        self.assertRegex(told[3], "^" + re.escape(added) + r"via dd, pid \d+, u:r:magisk:s0")
        self.assertEqual(told[4], f"{ENFORCING_AGAIN}shell")
        self.assertTrue(told[5].startswith(LOADED_NOTHING_ADDED), told)
        self.assertEqual(len(told), 6, told)
        # Every switch meanwhile undone within the reflex's window.
        loop = SUMMARY.fullmatch(found["attacker"][-1])
        self.assertIsNotNone(loop, found["attacker"])
        self.assertEqual(loop.group(1), loop.group(2), found["attacker"])
        self.assertLess(float(loop.group(4)), REFLEX_WINDOW, found["attacker"])
        self.assertEqual(found["enforce"], ["1"])


if __name__ == "__main__":
    unittest.main()

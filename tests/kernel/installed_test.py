"""The zip as the manager installs it on the kernel rig, its Action button, and its removal."""

import hashlib
import unittest
import zipfile

from vm import ZIP  # first: it puts the simulated device's modules on the path
# setUpModule boots every chosen case at once, for the cases of all the files.
from rig_cases import CASES, PROGRAM, messages, results, setUpModule  # noqa: F401
from expected import ALREADY, LIST_CALL, REMOVE_CALL

MEDIA_RW_LABEL = "u:object_r:media_rw_data_file:s0"


class Installed(unittest.TestCase):
    """The zip as the manager installs it: the program of the zip, its log folder shared storage's."""

    def test_installed_program_is_the_zips(self):
        with zipfile.ZipFile(ZIP) as archive:
            digest = hashlib.sha256(archive.read("zuzaradozaru")).hexdigest()
        for case in CASES:
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual(found["installed"], ["0"], found.get("installer"))
                self.assertEqual(found["program"], [f"{digest}  {PROGRAM}"])

    def test_folder_and_log_are_shared_storages(self):
        found = results("labels")
        self.assertEqual(found["folder"], [f"1023 1023 2770 {MEDIA_RW_LABEL}"])
        # The guard's umask 007 gives group write, the folder's setgid the group.
        self.assertEqual(found["log_file"], [f"0 1023 660 {MEDIA_RW_LABEL}"])
        # The label is the folder's own, not what the storage around it has.
        self.assertEqual(found["storage"], ["0 0 755 u:object_r:tmpfs:s0"])
        self.assertEqual(found["supervisor"], ["u:r:magisk:s0"])


class Action(unittest.TestCase):
    def test_action_reports_guard_mode_and_log(self):
        shown = results("action")["action"]
        self.assertTrue(any(line.startswith("Guard: running, process ") for line in shown), shown)
        self.assertIn("SELinux 现在 / now: Enforcing", shown)
        self.assertTrue(any(line.startswith("Log: 1 passes since ") for line in shown), shown)
        self.assertIn("  已为强制执行 / found enforcing: 1", shown)
        self.assertIn("  已改回强制执行 / switched back: 0", shown)
        self.assertIn("  无法改回 / could not switch: 0", shown)
        self.assertEqual(messages(shown[-1:]), [ALREADY])


class Removed(unittest.TestCase):
    def test_module_removed_stops_every_supervisor_and_the_guard(self):
        found = results("module removed")
        # The supervisor looked, found nothing, removed and stopped.
        self.assertEqual(found["su"], [LIST_CALL, REMOVE_CALL])
        self.assertNotIn("log", found)
        # killall ended the other process of the program's name too.
        self.assertEqual(found["decoy_status"], ["143"])  # SIGTERM
        self.assertEqual(found["supervisors"], [""])
        self.assertEqual(found["guards"], [""])
        self.assertIn("No such file or directory", found["module"][0])


if __name__ == "__main__":
    unittest.main()

"""The supervisor against the kernel's own mode: switched back, undone at its word, idle between."""

import unittest

# First: it imports vm, which puts the simulated device's modules on the path. setUpModule boots
# every chosen case at once, for the cases of all the files.
from rig_cases import (SHELL_USER, STORM_SWITCHES, SUMMARY, SWITCHING_DURING_THE_PASS, cpu_share, kinds,
                       messages, results, setUpModule)  # noqa: F401
from expected import ALREADY, NOT_SWITCHED, SETENFORCE_CALL, SWITCHED

# Seconds: the longest that a switch lasts where the reflex answers it, every
# case's VM running at once on two cores; the caller search alone may take a
# second.
REFLEX_WINDOW = 0.5


def attack_faults(found, switches):
    """What went wrong where the attacker made that many switches (attacked),
    as text; nothing where each was undone, the passes that logged them no
    more than the switches (switches that come while a pass runs share the
    pass after it), and the passes then went back to once a minute."""
    faults = []
    summary = SUMMARY.fullmatch(found["attacker"][-1])
    if summary is None or summary.group(1, 2) != (str(switches), str(switches)):
        faults.append(f"not every switch was undone: {found['attacker'][-1]}")
    try:
        log = messages(found["log_attacked"])
    except AssertionError as e:
        return [*faults, str(e)]
    logged = len(log) - 1
    if log != [ALREADY] + [SWITCHED] * logged or not 1 <= logged <= switches:
        faults.append(f"{log.count(ALREADY)} entries {ALREADY}, {log.count(SWITCHED)} {SWITCHED}, "
                      f"{len(log)} in all, for {switches} switches")
    if found["log_quiet"] != found["log_attacked"]:
        faults.append(f"{len(found['log_quiet']) - len(log)} more entries within 12 s of the last")
    if found["enforce"] != ["1"]:
        faults.append(f"enforce {found['enforce']} at the end")
    return faults


class Switch(unittest.TestCase):
    """The supervisor against the kernel's own mode."""

    def test_booted_permissive_is_switched(self):
        found = results("booted permissive")
        self.assertEqual(found["enforce_before"], ["0"])
        self.assertEqual(messages(found["log"]), [SWITCHED])
        self.assertEqual(found["enforce"], ["1"])
        self.assertEqual(found["getenforce"], ["Enforcing"])
        # Enforcing it is: an app cannot switch it back.
        self.assertNotEqual(found["app_wrote"], ["0"])
        self.assertEqual(found["enforce_after_app"], ["1"])

    def test_switched_where_the_system_shell_is_only_system_bin_sh(self):
        found = results("booted permissive without /bin/sh")
        self.assertIn("No such file or directory", found["bin_sh"][0])
        self.assertEqual(messages(found["log"]), [SWITCHED])
        self.assertEqual(found["enforce"], ["1"])

    def test_switched_off_in_the_manager_stands_down(self):
        found = results("switched off in the manager")
        self.assertEqual(messages(found["log"]), [ALREADY])
        self.assertEqual(found["set_permissive"], ["0"])
        self.assertEqual(found["enforce_switched_off"], ["0"])
        self.assertEqual(found["undone_in_time"], ["0"])
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
        self.assertEqual(found["enforce"], ["1"])

    def test_the_owners_say_holds_as_the_flags_come_and_go(self):
        found = results("the owner's say as the flags come and go")
        ways = ["disable-renamed", "remove", "folder-replaced"]
        self.assertEqual(found["stood"], [f"{way} 0" for way in ways])
        self.assertEqual(found["undone"], [f"{way} 0" for way in ways])
        # Each undone by the reflex, none by a pass's su.
        self.assertNotIn(SETENFORCE_CALL, found["su"])
        self.assertEqual(found["enforce"], ["1"])

    def test_without_netlink_switched_back_a_minute_later(self):
        found = results("without netlink")
        self.assertEqual(messages(found["log"]), [ALREADY])
        self.assertEqual(found["set_permissive"], ["0"])
        self.assertEqual((messages(found["log_soon"]), found["enforce_soon"]), ([ALREADY], ["0"]))
        self.assertEqual(found["undone_in_time"], ["0"])
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
        self.assertEqual(found["enforce"], ["1"])

    def test_selinux_off_cannot_be_switched(self):
        found = results("selinux off")
        self.assertEqual(found["getenforce"], ["Disabled"])
        self.assertIn("No such file or directory", found["selinuxfs"][0])
        log = messages(found["log"])
        self.assertTrue(log)
        self.assertEqual(set(log), {NOT_SWITCHED})
        # The rest goes on: the guard runs, the folder is made, only unlabelled.
        self.assertNotEqual(found["guard"], [""])
        self.assertEqual(found["folder"], ["1023 1023 2770"])

    def test_su_of_another_user_is_refused_by_the_file_mode(self):
        found = results("su as another user")
        self.assertIn(f"[-c][setenforce 1][{SHELL_USER}]", found["su"])
        self.assertEqual(messages(found["log"]), [NOT_SWITCHED])
        self.assertEqual(found["enforce"], ["0"])


class Announced(unittest.TestCase):
    """The supervisor listening to the kernel's announcements of the mode."""

    def test_switch_after_the_first_entry_is_undone_at_once(self):
        found = results("switched after the first entry")
        self.assertEqual(messages(found["log"]), [ALREADY])
        self.assertEqual(found["set_permissive"], ["0"])
        self.assertEqual(found["undone_in_time"], ["0"])
        # Undone by the reflex before the pass: its getenforce read
        # Enforcing, and it logged the switch all the same.
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
        self.assertNotIn(SETENFORCE_CALL, found["su"])
        self.assertEqual(found["enforce"], ["1"])

    def test_switch_during_a_pass_is_undone_after_it(self):
        for case in SWITCHING_DURING_THE_PASS:
            with self.subTest(case=case):
                found = results(case)
                self.assertEqual(found["switched"], ["switched"])
                # Enforcing again while the command that it came in still ran.
                self.assertEqual(found["undone_mid_pass"], ["0"])
                self.assertEqual(found["undone_in_time"], ["0"])
                # The pass after it logged it, though it read Enforcing.
                self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])
                self.assertNotIn(SETENFORCE_CALL, found["su"])
                self.assertEqual(found["enforce"], ["1"])

    def test_other_announcements_start_no_pass(self):
        found = results("other announcements")
        self.assertEqual((found["set_enforcing"], found["reloaded"]), (["0"], ["0"]))
        self.assertEqual(messages(found["log_quiet"]), [ALREADY])
        self.assertEqual(found["undone_in_time"], ["0"])
        self.assertEqual(messages(found["log_later"]), [ALREADY, SWITCHED])

    def test_storm_of_switches_each_undone_then_quiet(self):
        found = results("storm")
        self.assertEqual(attack_faults(found, STORM_SWITCHES), [], found["attacker"])

    def test_switch_while_a_slow_writer_is_read_is_undone_at_once(self):
        # Reading the slow writer takes the caller search's whole second;
        # the attacker's switches meanwhile are undone by the reflex within
        # its window all the same, not once the reading is done.
        found = results("switched while a slow writer is read")
        self.assertEqual(found["crowded"], ["0"])
        self.assertEqual(found["slow"], ["switched"])
        loop = SUMMARY.fullmatch(found["attacker"][-1])
        self.assertIsNotNone(loop, found["attacker"])
        self.assertEqual(loop.group(1), loop.group(2), found["attacker"])
        self.assertLess(float(loop.group(4)), REFLEX_WINDOW, found["attacker"])
        self.assertEqual(found["enforce"], ["1"])


class Waiting(unittest.TestCase):
    """The supervisor between two passes."""

    def test_waits_without_using_the_cpu(self):
        # A poll that returns at once would spin: all of the wait's CPU time.
        found = results("waiting")
        # The kernel's sockets waited on: its announcements, once by the
        # reflex's thread and once by the passes, and its audit records.
        self.assertEqual(kinds(found["fd"]).count("socket"), 3, found["fd"])
        (start, start_ticks), (end, end_ticks) = (m.split() for m in found["wait_cpu"])
        self.assertLess(cpu_share(int(end_ticks) - int(start_ticks), float(end) - float(start)), 0.1,
                        found["wait_cpu"])

    def test_switch_lost_to_a_full_socket_is_undone_at_once(self):
        found = results("flooded")
        # The announcements alone (the reflex's thread's and the passes'):
        # no audit records to be had.
        self.assertEqual(kinds(found["fd"]).count("socket"), 2, found["fd"])
        self.assertEqual(found["stopped"], ["T"])
        # Each flood made the full socket drop what came after.
        queued, dropped = zip(*(map(int, socket.split()) for socket in found["socket"]))
        self.assertTrue(all(queued) and 0 < dropped[0] < dropped[1], found["socket"])
        self.assertEqual(found["undone"], ["0", "0"])
        self.assertEqual(found["drained"], ["0"])
        log = messages(found["log_flooded"])
        # Then one pass for each switch that the full queue still held.
        self.assertEqual(log[:3], [ALREADY, SWITCHED, SWITCHED])
        self.assertEqual(set(log[3:]) - {ALREADY}, set())


if __name__ == "__main__":
    unittest.main()

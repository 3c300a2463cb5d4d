"""Who switched SELinux to permissive, on Debian's arm64 kernel with the
zip's sepolicy.rule applied to the rig's policy as a manager applies it at
boot (vm.py): the kernel's own audit records, real writers that end or live
on, an app and a module's script that ask Magisk's su, and what the owner is
told. Each case boots a VM of its own; all of them start at once."""

import unittest

from vm import Boot, boot_all  # first: it puts the simulated device's modules on the path
from device import ENCODED_ANDROID, LOG_PATH, MODULE_DIR, SHARED_STORAGE, managed
from expected import ALREADY, SETENFORCE_CALL, SWITCHED
from rig_cases import ENFORCE, FOO, FOO_NAME, SUMMARY, UNDONE_WITHIN, booted, messages, module_foo

APP_UID = 10123
APP = "com.example.terminal"
# Android 13, so that the guard notifies.
PHONE = {"ro.build.version.sdk": "33"}


def told(case_lines, listed=None, **boot):
    """A VM booted enforcing, the guard up; then case_lines switch SELinux
    off once, and what the owner is told is read: the notification and the
    Action button at once, the module list, which shows a count alone a
    minute after it last changed, once it shows listed."""
    waited = "" if listed is None else (
        f"await_that 70 grep -qF -e '{listed}' {MODULE_DIR}/module.prop\nresult listed_in_time $?")
    return Boot(enforcing=True, properties=PHONE, **boot, case=f"""
{booted("magisk")}
{case_lines}
await_lines {LOG_PATH} 2 {UNDONE_WITHIN}
result undone_in_time $?
# The guard tells the owner a moment after the pass.
await_that {UNDONE_WITHIN} grep -q switched /sim/calls/cmd
lines log_later cat {LOG_PATH}
result enforce "$(cat {ENFORCE})"
lines notified cat /sim/calls/cmd
lines action {' '.join(managed('magisk', 'action'))}
{waited}
lines listed grep '^description=' {MODULE_DIR}/module.prop
lines switches cat {MODULE_DIR}/switches
result ran "$(ls /sim/ran 2>&1)"
""")


# The app's package, in the package manager's list, and what runs as the app.
APP_LIST = f"""mkdir -p /data/system
echo '{APP} {APP_UID} 0 /data/user/0/{APP} default:targetSdkVersion=33 3003' >/data/system/packages.list"""
# To the app's uid and domain, as zygote specializes an app's process.
SPECIALIZED = (f"/usr/bin/setpriv --reuid={APP_UID} --regid={APP_UID} --clear-groups "
               "/sim/bin/runcon u:r:untrusted_app:s0")
# Started by the rig's zygote, as an app's process is.
AS_APP = f"/system/bin/app_process64 {SPECIALIZED}"
# Named by path: BusyBox's sh would run its own su applet.
ATTACK_THROUGH_SU = "/system/bin/su -c '/sim/bin/attacker paced 1'"
# Where the chain reaches Magisk's daemon, the supervisor names the caller.
DAEMON = "the root manager's daemon"
# A general-purpose program that foo ships, which root runs for its own ends.
FOOS_BUSYBOX = f"{FOO}/system/bin/busybox"
FOOS_BUSYBOX_TOLD = (f"模块 {FOO_NAME}（foo）的程序 {FOOS_BUSYBOX}",
                     f"the program {FOOS_BUSYBOX} of the module {FOO_NAME} (foo)")

# What the case does, whom the owner is told of, and whether the writer
# races the reading: a setenforce that ends at once.
CASES = {
    # Alive until its switch is undone: named whatever the race.
    "a module's program that lives on": (told(f"""
mkdir -p {FOO} && cp /sim/bin/attacker {FOO}/switcher
{module_foo(f"exec {FOO}/switcher paced 1 >/dev/null")}
"""), f"the module {FOO_NAME} (foo)", False),
    # Root's own shell runs it: the module is no origin, only the owner of
    # the program that the root shell ran.
    "another module's program that a root shell runs": (told(f"""
{module_foo(":")}
mkdir -p {FOO}/system/bin && cp /sim/bin/attacker {FOOS_BUSYBOX}
{FOOS_BUSYBOX} paced 1 >/dev/null &
"""), f"{FOOS_BUSYBOX_TOLD[1]}, run by a root shell (busybox", False),
    "a module's script that lives on": (told(module_foo("setenforce 0\nsleep 60")),
                                        f"the module {FOO_NAME} (foo)", True),
    "a module's script whose last line does it": (told(module_foo("echo starting\nsetenforce 0")),
                                                  f"the module {FOO_NAME} (foo)", True),
    # As KernelSU's and APatch's su leave the chain: the app that asked is
    # the root process's parent, which KernelSU moved to its domain, su.
    "a root process under an app": (told(f"""
{APP_LIST}
/system/bin/app_process64 /system/bin/sh -c '(sleep 1; exec /sim/bin/runcon u:r:su:s0 \
	/sim/bin/attacker paced 1 >/dev/null) &
exec {SPECIALIZED} /sim/bin/sleep 20' &
"""), f"the app {APP}", False),
    # Root that gives its own process the uid and the domain of an app
    # that runs, where the policy lets that domain switch SELinux: the
    # enforce file opened as root, then the app's uid and domain. Not
    # started by zygote, it is not the app's.
    "an app's uid that root gave its own process": (told(f"""
{APP_LIST}
{AS_APP} /sim/bin/sleep 600 &
{SPECIALIZED} /system/bin/sh -c 'sleep 1; echo 0 >&3; sleep 20' 3>{ENFORCE} &
""", allowed=("allow untrusted_app kernel:security setenforce",
             "allow untrusted_app security_file:file write")),
        f"a root process with the uid of the app {APP}", False),
    # Run from the case's root shell, BusyBox's.
    "a program writing enforce itself": (
        told("/sim/bin/attacker paced 1 >/dev/null", listed="a root shell (busybox"),
        "a root shell (busybox", False),
    # Magisk's su: the command runs in a root shell of its daemon's, on the
    # streams that the su client handed it: an app's pipes, as Runtime.exec
    # gives them; a module script's /dev/null, as the manager gives it.
    "an app through Magisk's su": (told(f"""
{APP_LIST}
{AS_APP} /system/bin/sh -c "/sim/bin/sleep 30 | {ATTACK_THROUGH_SU} 2>&1 | /sim/bin/sleep 30" &
""", magisk_su=True), f"the app {APP} through Magisk's su", False),
    # Its streams /dev/null, as the manager gives a script: nothing ties the
    # shell to the script, and it is told so.
    "a module's script through Magisk's su": (
        told(module_foo(ATTACK_THROUGH_SU), magisk_su=True),
        "a process through Magisk's su; nothing ties it to a caller", False),
    # Its shell ends at once, its su client and caller as soon.
    "an app's setenforce through Magisk's su": (told(f"""
{APP_LIST}
{AS_APP} /system/bin/sh -c "/sim/bin/sleep 30 | /system/bin/su -c 'setenforce 0' 2>&1 | /sim/bin/sleep 30" &
""", magisk_su=True), f"the app {APP} through Magisk's su", True),
}
# The phone reboots after the install and is not unlocked: shared storage
# shows its folders under encoded names and takes nothing, until the owner
# unlocks it. A module's program switches SELinux off meanwhile; after the
# unlock the attacker does, so that a pass comes at once.
ENCODED = f"{SHARED_STORAGE}/{ENCODED_ANDROID}"
LOCKED = Boot(enforcing=True, properties=PHONE, case=f"""
{booted("magisk", entries=None, before_boot=f"mv {SHARED_STORAGE}/Android {ENCODED} && "
        f"/sim/bin/busybox mount --bind -o ro {SHARED_STORAGE} {SHARED_STORAGE}")}
await_that 30 grep -qF 'the log waits for the unlock' {MODULE_DIR}/module.prop
result held_shown $?
mkdir -p {FOO} && cp /sim/bin/attacker {FOO}/switcher
{module_foo(f"{FOO}/switcher paced 1 >/sim/foo-switched 2>&1")}
await_that {UNDONE_WITHIN + 30} grep -q '^switches' /sim/foo-switched
lines foo_switched cat /sim/foo-switched
await_that {UNDONE_WITHIN} grep -q switched /sim/calls/cmd
lines notified cat /sim/calls/cmd
lines action {' '.join(managed('magisk', 'action'))}
result log_locked "$(cat {LOG_PATH} 2>&1)"
/sim/bin/busybox umount {SHARED_STORAGE} && mv {ENCODED} {SHARED_STORAGE}/Android
result unlocked $?
lines attacker /sim/bin/attacker paced 1
await_lines {LOG_PATH} 3 {UNDONE_WITHIN}
lines log cat {LOG_PATH}
# The guard shows the log written a moment after the supervisor says so.
await_that {UNDONE_WITHIN} /sim/bin/busybox sh -c "! grep -qF 'the log waits' {MODULE_DIR}/module.prop"
lines listed grep '^description=' {MODULE_DIR}/module.prop
result enforce "$(cat {ENFORCE})"
lines su cat /sim/calls/su
""")
# Where it cannot be told, the reason, and nothing else changes.
CANNOT_TELL = {
    "a manager that did not apply sepolicy.rule": (
        told("/system/bin/su -c 'setenforce 0'", sepolicy_rule=False),
        "the kernel does not record the writer", False),
    "a policy that refuses the audit records": (
        told("/system/bin/su -c 'setenforce 0'", audit_socket=False),
        "the kernel's audit records cannot be read", False),
}
# Booted as soon as this is imported: unittest imports every module it is
# given before it runs any, so these boot beside the kernel suite's cases.
booting = boot_all({**{name: found[0] for name, found in {**CASES, **CANNOT_TELL}.items()},
                    "locked": LOCKED})


class WhoSwitched(unittest.TestCase):
    def assert_guarded(self, found):
        self.assertEqual(found["undone_in_time"], ["0"])
        self.assertEqual(messages(found["log_later"])[-1], SWITCHED)
        self.assertEqual(found["enforce"], ["1"])
        # A quote in a module's name ran nothing, as the Shell user or any.
        self.assertIn("No such file or directory", found["ran"][0])

    def test_the_owner_is_told_who(self):
        for case, (_, who, racing) in CASES.items():
            with self.subTest(case=case):
                found = booting[case].result()
                self.assert_guarded(found)
                self.assertEqual(len(found["listed"]), 1, found["listed"])
                if "listed_in_time" in found:
                    self.assertEqual(found["listed_in_time"], ["0"], found["listed"])
                    self.assertIn(who, found["listed"][0])
                notified = [call for call in found.get("notified", []) if "switched" in call]
                self.assertTrue(notified, found.get("notified"))
                self.assertIn("[uid 2000]", notified[-1])
                shown = "\n".join(found["action"])
                if racing:
                    # The writer may end before it is read, and its records
                    # may come after the pass that the notification tells
                    # of: where a module is named, it is this one, whole;
                    # and never Magisk's daemon in place of its su's caller.
                    for told in (notified[-1], shown):
                        if "(foo)" in told:
                            self.assertIn(who, told)
                        self.assertNotIn(DAEMON, told)
                    continue
                self.assertIn(who, notified[-1])
                self.assertIn(who, shown)
                # foo is named nowhere but as the owner of the program that
                # root ran.
                if FOOS_BUSYBOX_TOLD[1] in who:
                    for told in (notified[-1], shown, found["listed"][0]):
                        for named in FOOS_BUSYBOX_TOLD:
                            told = told.replace(named, "")
                        self.assertNotIn(f"模块 {FOO_NAME}", told)
                        self.assertNotIn(f"module {FOO_NAME}", told)
                # The supervisor's own switch back is no switch to permissive:
                # one switch, recorded once.
                self.assertEqual(len(found["switches"]), 1, found["switches"])

    def test_a_locked_phone_is_guarded_at_once_and_told_of_and_logged_after_the_unlock(self):
        found = booting["locked"].result()
        self.assertEqual(found["held_shown"], ["0"])
        # Undone at once: a pass, slow as it may be while every case's VM
        # boots, not the guard's next supervisor a minute later.
        summary = SUMMARY.fullmatch(found["foo_switched"][-1])
        self.assertIsNotNone(summary, found["foo_switched"])
        self.assertEqual(summary.group(1, 2), ("1", "1"), found["foo_switched"])
        self.assertLess(float(summary.group(4)), 30)
        # Each switch undone by the reflex, locked or not: no pass had to
        # switch SELinux back itself.
        self.assertNotIn(SETENFORCE_CALL, found["su"])
        notified = [call for call in found["notified"] if "switched" in call]
        self.assertTrue(notified and f"the module {FOO_NAME} (foo)" in notified[-1], found["notified"])
        self.assertIn(f"the module {FOO_NAME} (foo)", "\n".join(found["action"]))
        self.assertIn("No such file or directory", found["log_locked"][0])
        # After the unlock: the boot's pass, foo's switch, the attacker's,
        # each with its own time, each switch logged though the reflex had
        # undone it before its pass.
        self.assertEqual(found["unlocked"], ["0"])
        self.assertEqual(messages(found["log"]), [ALREADY, SWITCHED, SWITCHED])
        self.assertEqual(len(set(found["log"])), 3)
        self.assertNotIn("the log waits", found["listed"][0])
        self.assertEqual(found["enforce"], ["1"])

    def test_where_it_cannot_tell_it_says_so_and_guards(self):
        for case, (_, why, _) in CANNOT_TELL.items():
            with self.subTest(case=case):
                found = booting[case].result()
                self.assert_guarded(found)
                self.assertIn(why, "\n".join(found["action"]))


if __name__ == "__main__":
    unittest.main()

"""The policy's permissive domains on the simulated phone: a policy compiled
by checkpolicy (tests/unit/make-policies) at its /sys/fs/selinux/policy, the
baseline told at the start, each domain beyond it with the module whose
sepolicy.rule asks for it, KernelSU's in-place change (a load of seqno 0
announced by the instant clock) that adds a domain or none, and a policy
that cannot be read."""

import os
import shutil
import subprocess
import tempfile
import unittest

from device import MODULE_DIR, Device, managed
from expected import (ALREADY, ASKED_IN_RULE, ASKED_IN_RULE_ENGLISH, CHANGED_IN_PLACE_UNKNOWN,
                      ENFORCING_AGAIN, FOUND_PERMISSIVE, LOADED_NOTHING_ADDED, LOADER_UNKNOWN, NO_RULE_ASKS,
                      POLICY_UNREADABLE, baseline, passes, start)

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = os.path.join(HERE, "..", "unit")
POLICY = "/sys/fs/selinux/policy"
STARTED = "\tmade permissive before the guard started"

policies = {}


def setUpModule():
    if shutil.which("checkpolicy") is None:
        raise unittest.SkipTest("checkpolicy is not installed (tests/install-deps installs it)")
    with tempfile.TemporaryDirectory(prefix="policies-") as folder:
        subprocess.run(["sh", os.path.join(UNIT, "make-policies"), "checkpolicy",
                        os.path.join(UNIT, "policy.conf"), folder], check=True)
        for name in ("mls-33", "plain-30", "every-33", "none-33"):
            with open(os.path.join(folder, name), "rb") as f:
                policies[name] = f.read()
        # mls-33 with magisk's type named as KernelSU's root domain, or as su.
        with open(os.path.join(folder, "mls-33.conf")) as f:
            source = f.read()
        for domain in ("ksu", "su"):
            name = os.path.join(folder, f"{domain}-33")
            with open(f"{name}.conf", "w") as f:
                f.write(source.replace("magisk", domain))
            subprocess.run(["checkpolicy", "-M", "-c", "33", "-o", name, f"{name}.conf"], check=True,
                           stdout=subprocess.DEVNULL)
            with open(name, "rb") as f:
                policies[f"{domain}-33"] = f.read()


def module(module_id, name, rule=None, flags=()):
    """A module's files on the device: its module.prop, its sepolicy.rule."""
    folder = f"/data/adb/modules/{module_id}"
    files = {f"{folder}/module.prop": (f"id={module_id}\nname={name}\n", 0o644)}
    if rule is not None:
        files[f"{folder}/sepolicy.rule"] = (rule, 0o644)
    for flag in flags:
        files[f"{folder}/{flag}"] = ("", 0o644)
    return files


def asked(*modules):
    chinese = "；".join(f"{named}{ASKED_IN_RULE}" for named, _ in modules)
    english = "; ".join(f"{named}{ASKED_IN_RULE_ENGLISH}" for _, named in modules)
    return f"{chinese}\t{english}{STARTED}"


EVIL = ("模块 Evil Tweaks（evil）", "the module Evil Tweaks (evil)")
OTHER = ("模块 Other（other）", "the module Other (other)")


def found(domain, origin):
    return f"{FOUND_PERMISSIVE}{domain}\t{origin}\n"


class AtTheStart(unittest.TestCase):
    """untrusted_app and magisk permissive: magisk is the manager's own on
    Magisk and APatch, not on KernelSU; untrusted_app is told with whoever
    asked."""

    def test_each_domain_beyond_the_baseline_is_told_with_the_module_that_asked(self):
        cases = [  # name, the manager, the policy, files besides, what the start tells of it
            ("a module's rule", "magisk", "mls-33", module("evil", "Evil Tweaks", "permissive untrusted_app\n"),
             baseline(["magisk"]) + found("untrusted_app", asked(EVIL))),
            ("braces, two modules", "magisk", "plain-30",
             module("evil", "Evil Tweaks", "allow a b c d\npermissive { foo untrusted_app }\n")
             | module("other", "Other", "permissive *;allow x y z w"),
             baseline(["magisk"]) + found("untrusted_app", asked(EVIL, OTHER))),
            ("no rule asks", "magisk", "mls-33",
             module("evil", "Evil Tweaks", "permissive untrusted_app2\n# permissive untrusted_app\n")
             | module("off", "Off", "permissive untrusted_app\n", flags=["disable"])
             | module("gone", "Gone", "permissive untrusted_app\n", flags=["remove"]),
             baseline(["magisk"]) + found("untrusted_app", NO_RULE_ASKS)),
            ("braces without spaces", "magisk", "mls-33", module("evil", "Evil Tweaks", "permissive {foo untrusted_app}\n"),
             baseline(["magisk"]) + found("untrusted_app", asked(EVIL))),
            # A comment after a statement asks for nothing.
            ("a comment after a rule", "magisk", "mls-33",
             module("evil", "Evil Tweaks", "permissive magisk # untrusted_app stays enforcing\n"),
             baseline(["magisk"]) + found("untrusted_app", NO_RULE_ASKS)),
            ("KernelSU's own", "kernelsu", "mls-33", {},
             baseline([]) + found("magisk", NO_RULE_ASKS) + found("untrusted_app", NO_RULE_ASKS)),
            ("KernelSU's ksu", "kernelsu", "ksu-33", {}, baseline(["ksu"]) + found("untrusted_app", NO_RULE_ASKS)),
            ("APatch's own", "apatch", "mls-33", {},
             baseline(["magisk"]) + found("untrusted_app", NO_RULE_ASKS)),
            # KernelSU's domains are no baseline on APatch.
            ("su on APatch", "apatch", "su-33", {},
             baseline([]) + found("su", NO_RULE_ASKS) + found("untrusted_app", NO_RULE_ASKS)),
            # No manager's folder: each manager's domains are the baseline.
            ("no manager's own", None, "mls-33", {},
             baseline(["magisk"]) + found("untrusted_app", NO_RULE_ASKS)),
            ("the phone's own", "magisk", "mls-33",
             {"/system/etc/selinux/plat_sepolicy.cil": ("(type x)\n(typepermissive untrusted_app)\n", 0o644)},
             baseline(["magisk", "untrusted_app"])),
            ("the vendor's own", "magisk", "mls-33",
             {"/vendor/etc/selinux/vendor_sepolicy.cil": ("(typepermissive untrusted_app)\n", 0o644)},
             baseline(["magisk", "untrusted_app"])),
            # A userdebug build's precompiled policy, su permissive in it.
            ("the precompiled policy's own", "magisk", "su-33",
             {"/vendor/etc/selinux/precompiled_sepolicy": (policies["su-33"], 0o644)},
             baseline(["su", "untrusted_app"])),
            ("every type", "magisk", "every-33", module("other", "Other", "permissive *\n"),
             baseline(["magisk"]) + found("*", asked(OTHER))),
            ("none", "magisk", "none-33", {}, baseline([])),
        ]
        for name, manager, policy, files, told in cases:
            with self.subTest(name):
                outcome = Device(manager=manager, shut_down_in_sleep=1,
                                 files={POLICY: (policies[policy], 0o444)} | files).run()
                self.assertEqual(outcome.stdout, start(policy=told) + passes([ALREADY]))

    def test_a_policy_that_cannot_be_read_is_told_once_and_the_mode_guarded(self):
        damaged = policies["mls-33"][:200]
        newer = bytearray(policies["mls-33"])
        newer[16] = 40
        cases = [
            (damaged, "it is truncated"),
            (bytes(newer), "its version 40 is unknown (known: 24 to 35)"),
            (b"", "it is truncated"),
        ]
        for policy, reason in cases:
            with self.subTest(reason, size=len(policy)):
                # A load that follows is no second word of it.
                outcome = Device(manager="magisk", shut_down_in_sleep=3, load_in_wait=(1, policy),
                                 files={POLICY: (policy, 0o444)}).run()
                self.assertEqual(outcome.stdout, start(policy=f"{POLICY_UNREADABLE}{reason}\n", records=True)
                                 + passes([ALREADY, ALREADY]))


class KernelSUsInPlaceChange(unittest.TestCase):
    """KernelSU changes the policy in place and announces a load of seqno 0,
    with no record: no ksud asks for it here, so who did is not told."""

    def test_each_domain_it_adds_or_none_is_told(self):
        cases = [  # before, after, what the change tells
            ("none-33", "mls-33", found("untrusted_app", CHANGED_IN_PLACE_UNKNOWN)),
            ("mls-33", "plain-30", f"{LOADED_NOTHING_ADDED}{CHANGED_IN_PLACE_UNKNOWN}\n"),
            ("mls-33", "none-33",
             f"{ENFORCING_AGAIN}untrusted_app\n{LOADED_NOTHING_ADDED}{CHANGED_IN_PLACE_UNKNOWN}\n"),
            ("mls-33", "every-33",
             f"{ENFORCING_AGAIN}untrusted_app\n" + found("*", CHANGED_IN_PLACE_UNKNOWN)),
        ]
        for before, after, told in cases:
            with self.subTest(before=before, after=after):
                outcome = Device(manager="magisk", shut_down_in_sleep=3,
                                 load_in_wait=(1, policies[after]),
                                 files={POLICY: (policies[before], 0o444)}).run()
                at_start = baseline(["magisk"] if before != "none-33" else [])
                if before == "mls-33":
                    at_start += found("untrusted_app", NO_RULE_ASKS)
                self.assertEqual(outcome.stdout,
                                 start(policy=at_start, records=True) + passes([ALREADY]) + told.encode()
                                 + passes([ALREADY], first=2))

    def test_a_domain_enforcing_again_and_permissive_again_at_a_later_load_is_told_each_time(self):
        outcome = Device(manager="magisk", shut_down_in_sleep=4, load_in_wait=(1, policies["none-33"]),
                         load_again=(4, policies["mls-33"]), files={POLICY: (policies["mls-33"], 0o444)}).run()
        self.assertEqual(outcome.stdout, start(policy=baseline(["magisk"]) + found("untrusted_app", NO_RULE_ASKS),
                                               records=True)
                         + passes([ALREADY]) + f"{ENFORCING_AGAIN}untrusted_app\n{LOADED_NOTHING_ADDED}"
                         f"{CHANGED_IN_PLACE_UNKNOWN}\n".encode() + passes([ALREADY], first=2)
                         + found("untrusted_app", LOADER_UNKNOWN).encode())

    def test_a_ksud_that_asks_for_it_names_who_ran_it(self):
        # A module's boot script runs ksud sepolicy, which lives on until the
        # supervisor has ended: it asks for the change announced meanwhile.
        # A later real load whose record was lost is not its: its writer is
        # not told.
        waits = "tries=0; until [ -e /sim/ksud-asking ] || [ $tries -ge 600 ]; do sleep 0.05; tries=$((tries + 1)); done"
        script = (f"{' '.join(managed('kernelsu', 'boot', 'foo'))}\n{waits}\n"
                  f"{MODULE_DIR}/zuzaradozaru\n: >/sim/ksud-done\n")
        outcome = Device(manager="kernelsu", shut_down_in_sleep=4, wait_for_all=True,
                         load_in_wait=(1, policies["mls-33"]), load_again=(4, policies["mls-33"]),
                         command=["/system/bin/sh", "/sim/case"],
                         files={POLICY: (policies["none-33"], 0o444), "/sim/case": (script, 0o644),
                                **module("foo", "Foo"),
                                "/data/adb/modules/foo/service.sh":
                                    ("ksud sepolicy patch 'permissive magisk untrusted_app'\n", 0o644)}).run()
        told = [line for line in outcome.stdout.decode().splitlines() if line.startswith(FOUND_PERMISSIVE)]
        by_ksud = (r"\t模块 Foo（foo）\tthe module Foo \(foo\)\tvia ksud, pid \d+, command line: "
                   r"/system/bin/sh /system/bin/ksud sepolicy patch permissive magisk untrusted_app$")
        self.assertEqual(len(told), 2, outcome.stdout.decode())
        self.assertRegex(told[0], f"^{FOUND_PERMISSIVE}magisk{by_ksud}")
        self.assertRegex(told[1], f"^{FOUND_PERMISSIVE}untrusted_app{by_ksud}")
        self.assertIn(f"\n{LOADED_NOTHING_ADDED}{LOADER_UNKNOWN}\n", outcome.stdout.decode())


if __name__ == "__main__":
    unittest.main()

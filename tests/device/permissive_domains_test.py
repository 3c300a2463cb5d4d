"""What the owner is told of the policy's permissive domains: the real
supervisor under the guard on a simulated phone, a policy compiled by
checkpolicy at its /sys/fs/selinux/policy (and KernelSU's in-place change of
it, a load of seqno 0 that the instant clock announces); the notification,
the module list, the guard's record, the Action button and action.sh state."""

import re
import unittest

from booting import A, A_MINUTE_LATER, B, PROPERTIES, PROPERTIES_PATH, SWITCHED_BACK, USUAL, switched_by
from device import HOLD, MODULE_DIR, Device, managed, module_scripts, needs_all_ids
from expected import (ALREADY, CHANGED_IN_PLACE_UNKNOWN, ENFORCING_AGAIN, FOUND_PERMISSIVE, NO_RULE_ASKS,
                      baseline)
from switching import SECONDS, origin, visible
from who_switched_test import BETWEEN_SHOWN, NOTIFIED
# The policies that policy_test compiles, by name: untrusted_app permissive
# (MLS at version 33, or not at 30), every type, none; its setUpModule
# compiles them for these cases too.
from policy_test import POLICY, policies, setUpModule  # noqa: F401

RECORD = f"{MODULE_DIR}/permissive-domains"
ACTION = f"{MODULE_DIR}/action.sh"
# The context that a case gives the process it starts, in its
# /proc/PID/attr/current: the host's kernel tells none of its own.
CONTEXT = "/sim/context-of-a-process"
TITLE = "SELinux 策略中有宽容域 / permissive domains in SELinux's policy"
MINUTE = r"\d{4}-\d\d-\d\d \d\d:\d\d"
EVIL = ("模块 Evil Tweaks（evil） 在其sepolicy.rule中要求",
        "the module Evil Tweaks (evil), asked for in its sepolicy.rule",
        "made permissive before the guard started")
EVIL_RULE = {"/data/adb/modules/evil/module.prop": ("id=evil\nname=Evil Tweaks\n", 0o644),
             "/data/adb/modules/evil/sepolicy.rule": ("permissive untrusted_app\n", 0o644)}
NO_RULE = tuple(NO_RULE_ASKS.split("\t"))
IN_PLACE = tuple(CHANGED_IN_PLACE_UNKNOWN.split("\t"))
EVERY = "所有类型（permissive *）：SELinux 虽显示 Enforcing，实际上什么都不强制"
EVERY_EN = "every type (permissive *): SELinux enforces nothing, though it says Enforcing"

def booted(policy, until, files=None, load=None, context=None, first=""):
    """A phone that Magisk boots with policy (bytes) live, the guard and the
    real supervisor, once first (a shell's command) has run; load, a policy
    that KernelSU puts in place in the supervisor's first wait. Once the guard's record holds until (a basic
    regular expression), a process is started with context (if any), and the
    Action button runs, then action.sh state. Its text, what state says, the
    process's pid, the notifications (title, text), the module list's
    description."""
    started = ""
    if context:
        started = (f"echo '{context}' >{CONTEXT}; sleep 100000 & echo \"pid=$!\"; "
                   f"/system/bin/toybox mount --bind {CONTEXT} /proc/$!/attr/current; ")
    command = (f"{first}{' '.join(managed('magisk', 'boot'))}; tries=0; "
               f"until grep -q '{until}' {RECORD} 2>/dev/null || [ $tries -ge 600 ]; "
               f"do sleep 0.05; tries=$((tries + 1)); done; {started}"
               f"{' '.join(managed('magisk', 'action'))}; echo; sh {ACTION} state")
    outcome = Device(manager="magisk", command=["/system/bin/sh", "-c", command],
                     properties={"ro.build.version.sdk": "33"}, after_append={3: HOLD},
                     load_in_wait=(1, load) if load is not None else None,
                     read_files=(PROPERTIES_PATH, RECORD),
                     files={**module_scripts("service.sh", "action.sh"), PROPERTIES_PATH: (PROPERTIES, 0o644),
                            **({POLICY: (policy, 0o444)} if policy is not None else {}),
                            **(files or {})}).run()
    shown = outcome.stdout.decode()
    pid = ""
    if context:
        pid, shown = shown.split("\n", 1)
        pid = pid.removeprefix("pid=")
    action, state = shown.split("\n\n", 1)
    notifications = [re.fullmatch(r"\[uid 2000\]\[notification\]\[post\]\[-S\]\[bigtext\]\[-t\]"
                                  r"\[([^]]*)\]\[vuzev\]\[([^]]*)\]", call).groups() for call in outcome.cmd]
    prop = (outcome.files[PROPERTIES_PATH] or b"").decode()
    description = re.search(r"^description=(.*)$", prop, re.M)[1]
    return action, state, pid, notifications, description


def policy_lines(action):
    """The Action's lines of the policy: after who switched, before the log."""
    found = re.search(r"^(?:宽容域|本机与管理器自有的宽容域|无法读取策略).*?(?=^日志)", action, re.M | re.S)
    return found[0] if found else ""


def state_lines(state):
    return "".join(line + "\n" for line in state.splitlines() if line.startswith("policy"))


def listed(domains):
    """The module list's word of the domains: (domain, 中文, English) each."""
    if not domains:
        return ""
    zh = "、".join(f"{EVERY if domain == '*' else domain}（{who_zh}）" for domain, who_zh, _ in domains)
    en = ", ".join(f"{EVERY_EN if domain == '*' else domain} ({who_en})" for domain, _, who_en in domains)
    return f" · 宽容域 {zh} permissive domains: {en}"


def notice(domains, more=0):
    """What a notification says of the domains found: (domain, who) each."""
    zh = "、".join(f"{domain}（{who[0]}，{who[2]}）" for domain, who in domains)
    en = ", ".join(f"{domain} ({who[1]}, {who[2]})" for domain, who in domains)
    if more:
        zh, en = f"{zh}、另有 {more} 个", f"{en}, and {more} more"
    return (f"现有宽容域：{zh}。SELinux 虽显示 Enforcing，对其中的进程只记录、不拒绝。",
            f"Permissive domains now: {en}. SELinux says Enforcing, but refuses nothing to what runs in them.")


def notified(domain, who):
    """The notification's text of one domain found, with who asked, as a pattern."""
    zh, en = notice([(domain, who)])
    return "^" + re.escape(f"@ {zh} At @: {en}").replace("@", MINUTE) + "$"


ONE_FOUND = "宽容域（SELinux 虽显示 Enforcing，对其中的进程只记录、不拒绝）/ permissive domains (SELinux says Enforcing, but refuses nothing to what runs in them):\n"
NONE_BEYOND = "宽容域：除本机与管理器自有的以外没有 / permissive domains: none beyond the phone's and the manager's own\n"
CANNOT_TELL_PROCESSES = ("    无法得知是否有进程在其中运行：读不到任何进程的 SELinux 上下文（/proc/PID/attr/current）/ whether "
                         "a process runs in it cannot be told: no process's SELinux context can be read "
                         "(/proc/PID/attr/current)\n")


def own(names):
    return ("本机与管理器自有的宽容域（不算问题）/ the phone's and the manager's own permissive domains (no fault): "
            f"{names or '无 none'}\n")


def domain_told(domain, who, runs=CANNOT_TELL_PROCESSES):
    zh, en, how = who
    return (f"  {domain}\n    始于 since @ · 要求者 asked for by: {zh} / {en} · {how}\n" + runs)


def as_pattern(text):
    return "^" + re.escape(text).replace("@", SECONDS) + "$"


@needs_all_ids  # the notifications are posted as the Shell user
class AtBoot(unittest.TestCase):
    def test_a_domain_that_a_modules_rule_asks_for(self):
        # untrusted_app is permissive, and Evil Tweaks' sepolicy.rule asks
        # for it; magisk is the manager's own. Whether a process runs in it
        # now, by the context of the one process that a case gives one.
        cases = [  # the context, what the Action says of it, what state says
            (None, CANNOT_TELL_PROCESSES, "?"),
            ("u:r:untrusted_app:s0:c512,c768", "    现在有进程在其中运行（进程 @PID）/ a process runs in it now "
             "(process @PID)\n", "@PID"),
            ("u:r:platform_app:s0:c512,c768", "    现在没有进程在其中运行 / no process runs in it now\n", ""),
        ]
        for context, runs, running in cases:
            with self.subTest(context=context):
                action, state, pid, notifications, description = booted(
                    policies["mls-33"], "^domain", files=EVIL_RULE, context=context)
                self.assertEqual(description, f"【守护中 guarding · 上次检查 last pass: SELinux 强制 enforcing · 改回 "
                                 f"switched back 0 · 无法改回 could not 0{listed([('untrusted_app', *EVIL[:2])])}】"
                                 + USUAL)
                self.assertEqual(len(notifications), 1, notifications)
                self.assertEqual(notifications[0][0], TITLE)
                self.assertRegex(notifications[0][1], notified("untrusted_app", EVIL))
                self.assertRegex(policy_lines(action), as_pattern(
                    ONE_FOUND + domain_told("untrusted_app", EVIL, runs.replace("@PID", pid)) + own("magisk")))
                self.assertRegex(state_lines(state), as_pattern(
                    "policy=readable\npolicy_own=magisk\npolicy_domain=untrusted_app\t@\t" + "\t".join(EVIL)
                    + "\t" + running.replace("@PID", pid) + "\npolicy_domains_more=0\npolicy_unreadable=\n"))

    def test_a_modules_cil_in_the_systems_folder_is_not_the_phones_own(self):
        # A module ships system/etc/selinux/evil.cil with a line
        # (typepermissive untrusted_app), which its manager's mount puts in
        # /system/etc/selinux/ (Magisk's in init's mount namespace, where
        # the supervisor reads it), and has untrusted_app made permissive.
        # What a module put there is the module's, not one of the phone's own
        # permissive domains: the domain is told as found, with the module.
        # Its file over one of the phone's own, or its precompiled policy
        # over the vendor's, likewise; the phone's own file alone is the
        # baseline. The simulated phone's partitions and /data are one
        # device, so a mount from /data is shown by a folder of modules of a
        # device of its own (as KernelSU's image was), its file at a place of
        # its own bound over the system's.
        cil = ("(typepermissive untrusted_app)\n", 0o644)
        phones = ("(typepermissive su)\n(type untrusted_app)\n", 0o644)
        evil = "/data/adb/modules/evil/"
        prop = {evil + "module.prop": ("id=evil\nname=Evil Tweaks\n", 0o644)}
        toybox = "/system/bin/toybox"
        from_data = (f"{toybox} mkdir /sim/modules && {toybox} mount -t tmpfs tmpfs /sim/modules && "
                     f"{toybox} cp -a /data/adb/modules/. /sim/modules/ && "
                     f"{toybox} mount --bind /sim/modules /data/adb/modules && "
                     f"{toybox} mount --bind {evil}evil.cil /system/etc/selinux/evil.cil; ")
        by_files = ("模块 Evil Tweaks（evil） 在其文件中要求", "the module Evil Tweaks (evil), asked for in its files",
                    "made permissive before the guard started; by policy files that are not the phone's own: @")
        unknown = ("守护启动前已被非本机自有的策略文件设为宽容，无法得知是哪个模块放的",
                   "made permissive before the guard started by a policy file that is not the phone's own; "
                   "which module put it there cannot be told",
                   "@: no module switched on has a copy there that asks for it")
        cases = [  # what, the device's files, its first command, the file told, who asked (None: the baseline)
            ("a file of its own", {evil + "system/etc/selinux/evil.cil": cil, "/system/etc/selinux/evil.cil": cil},
             "", "/system/etc/selinux/evil.cil", by_files),
            ("over one of the phone's own",
             {evil + "system/etc/selinux/plat_sepolicy.cil": cil, "/system/etc/selinux/plat_sepolicy.cil": cil},
             "", "/system/etc/selinux/plat_sepolicy.cil", by_files),
            ("over the vendor's precompiled policy",
             {evil + "system/vendor/etc/selinux/precompiled_sepolicy": (policies["mls-33"], 0o644),
              "/vendor/etc/selinux/precompiled_sepolicy": (policies["mls-33"], 0o644),
              "/system/etc/selinux/plat_sepolicy.cil": phones},
             "", "/vendor/etc/selinux/precompiled_sepolicy", by_files),
            # Switched off: its copy is not what it asks for, though it is
            # not the phone's own either.
            ("of a module switched off",
             {evil + "system/etc/selinux/evil.cil": cil, evil + "disable": ("", 0o644),
              "/system/etc/selinux/evil.cil": cil}, "", "/system/etc/selinux/evil.cil", unknown),
            ("mounted from /data", {evil + "evil.cil": cil, "/system/etc/selinux/evil.cil": ("", 0o644)},
             from_data, "/system/etc/selinux/evil.cil", unknown),
            ("the phone's own", {"/system/etc/selinux/plat_sepolicy.cil": cil}, "", None, None),
            ("the vendor's own", {"/vendor/etc/selinux/vendor_sepolicy.cil": cil}, "", None, None),
        ]
        for what, files, first, path, who in cases:
            with self.subTest(what):
                # The record is written at each line: once with the
                # baseline, again with the domain.
                until = "^baseline" if who is None else "^domain"
                _, state, _, _, _ = booted(policies["mls-33"], until, files={**prop, **files}, first=first)
                if who is None:
                    self.assertEqual(state_lines(state), "policy=readable\npolicy_own=magisk untrusted_app\n"
                                     "policy_domains_more=0\npolicy_unreadable=\n")
                    continue
                told = "\t".join(who).replace("@", path)
                self.assertRegex(state_lines(state), as_pattern(
                    f"policy=readable\npolicy_own=magisk\npolicy_domain=untrusted_app\t@\t{told}\t?\n"
                    "policy_domains_more=0\npolicy_unreadable=\n"))

    def test_every_type_permissive_is_told_as_what_it_is(self):
        action, state, _, notifications, description = booted(policies["every-33"], "^domain")
        self.assertIn(f" · 宽容域 {EVERY}（{NO_RULE[0]}） permissive domains: {EVERY_EN} ({NO_RULE[1]})】", description)
        self.assertEqual([title for title, _ in notifications], [TITLE])
        self.assertIn(f"现有宽容域：{EVERY}（{NO_RULE[0]}，{NO_RULE[2]}）", notifications[0][1])
        self.assertIn(f"Permissive domains now: {EVERY_EN} ({NO_RULE[1]}, {NO_RULE[2]})", notifications[0][1])
        self.assertIn(f"  {EVERY} / {EVERY_EN}\n", action)
        self.assertRegex(state_lines(state), r"\npolicy_domain=\*\t")


@needs_all_ids
class AfterALoad(unittest.TestCase):
    """KernelSU's in-place change, announced as a load of seqno 0 with no
    record: no ksud asks for it here, so who did cannot be told."""

    def test_a_domain_added_or_enforcing_again(self):
        cases = [  # before, after, what the record is waited for by, the domains listed, notified, the Action's
            ("none-33", "mls-33", "^domain", [("untrusted_app", *IN_PLACE[:2])], [("untrusted_app", IN_PLACE)],
             ONE_FOUND + domain_told("untrusted_app", IN_PLACE) + own("")),
            # Told at the start, enforcing again after the change: the list's word gone.
            ("mls-33", "none-33", "^baseline.*", [], [("untrusted_app", NO_RULE)], None),
        ]
        for before, after, until, shown, told, said in cases:
            with self.subTest(before=before, after=after):
                if not shown:
                    # The record without the domain, after the load.
                    until = "^load"
                action, state, _, notifications, description = booted(
                    policies[before], until, load=policies[after])
                self.assertEqual(description, f"【守护中 guarding · 上次检查 last pass: SELinux 强制 enforcing · 改回 "
                                 f"switched back 0 · 无法改回 could not 0{listed(shown)}】" + USUAL)
                self.assertEqual(len(notifications), len(told), notifications)
                for (title, text), (domain, who) in zip(notifications, told):
                    self.assertEqual(title, TITLE)
                    self.assertRegex(text, notified(domain, who))
                if said:
                    self.assertRegex(policy_lines(action), as_pattern(said))
                else:
                    self.assertNotIn("policy_domain=", state)

    def test_a_ksud_names_its_caller_only_as_roots_own_program(self):
        # Any app may start a process called ksud that names sepolicy, and
        # leave it running: it is never the one who changed the policy.
        app = "/usr/bin/setpriv --reuid=10123 --regid=10123 --clear-groups"
        def running(count):
            """Until count processes called ksud run."""
            return ("until n=0; for comm in /proc/[0-9]*/comm; do read -r name <$comm 2>/dev/null && "
                    f"[ \"$name\" = ksud ] && n=$((n + 1)); done; [ $n -ge {count} ]; do sleep 0.05; done; ")
        decoy = f"{app} /system/bin/sh -c '/data/local/tmp/ksud sepolicy patch & wait' & {running(1)}"
        own = ("/system/bin/toybox cp /system/bin/sh /data/adb/ksud; "
               f"/data/adb/ksud -c 'sleep 100000; :' ksud sepolicy patch & {running(2)}")
        by_root = (r"root shell（sh, pid \d+）", r"a root shell \(sh, pid \d+\)")
        cases = [  # what runs as the change comes, who is told
            ("an app's process called ksud", decoy, tuple(map(re.escape, IN_PLACE[:2]))),
            ("an app's process called ksud beside KernelSU's own", decoy + own, by_root),
        ]
        for what, first, (zh, en) in cases:
            with self.subTest(what):
                _, _, _, notifications, description = booted(
                    policies["none-33"], "^domain", load=policies["mls-33"], first=first,
                    files={"/data/local/tmp/ksud": ("#!/system/bin/sh\nsleep 100000\n", 0o755)})
                self.assertRegex(description, f" · 宽容域 untrusted_app（{zh}） permissive domains: "
                                 f"untrusted_app \\({en}\\)】")
                self.assertEqual(len(notifications), 1, notifications)

    def test_a_load_that_adds_nothing_is_shown_and_notifies_no_one(self):
        action, state, _, notifications, _ = booted(policies["none-33"], "^load", load=policies["none-33"])
        self.assertEqual(notifications, [])
        loaded = ("未增加宽容域的策略加载（最新在前）/ policy loads that made no domain permissive, newest first:\n"
                  f"  @ {IN_PLACE[0]} / {IN_PLACE[1]} · {IN_PLACE[2]}\n")
        self.assertRegex(policy_lines(action), as_pattern(NONE_BEYOND + own("") + loaded))
        self.assertRegex(state_lines(state), as_pattern(
            "policy=readable\npolicy_own=\npolicy_domains_more=0\npolicy_load=@\t" + "\t".join(IN_PLACE)
            + "\npolicy_unreadable=\n"))


@needs_all_ids
class Unreadable(unittest.TestCase):
    def test_a_policy_that_cannot_be_read_is_told_by_the_action(self):
        cases = [  # the policy, why
            (policies["mls-33"][:200], "it is truncated"),
            (None, "/sys/fs/selinux/policy cannot be opened: No such file or directory"),
        ]
        for policy, why in cases:
            with self.subTest(why):
                action, state, _, notifications, _ = booted(policy, "^unreadable")
                self.assertEqual(notifications, [])
                self.assertEqual(policy_lines(action), f"无法读取策略 / cannot read the policy: {why}\n")
                self.assertEqual(state_lines(state), f"policy=readable\npolicy_domains_more=0\npolicy_unreadable={why}\n")


# The stand-in supervisor's steps (bin/switching-supervisor): its baseline,
# a domain found, one enforcing again; a wait for the guard's record to hold
# a domain, or none.
BASELINE = "say " + baseline(["magisk"]).rstrip("\n")


def found(domain, who=EVIL):
    return f"say {FOUND_PERMISSIVE}{domain}\t" + "\t".join(who)


RECORDED = f"run until grep -q '^domain' {RECORD}; do :; done"
NONE_RECORDED = f"run while grep -q '^domain' {RECORD}; do :; done"


@needs_all_ids
class TheGuard(unittest.TestCase):
    """The guard as the supervisor's lines drive it (the stand-in's): what
    each notification tells, and the list, as domains come and go; time since
    boot stands still unless a step moves it."""

    def notifications(self, outcome):
        return [re.fullmatch(r"\[uid 2000\]\[notification\]\[post\]\[-S\]\[bigtext\]\[-t\]"
                             r"\[([^]]*)\]\[vuzev\]\[([^]]*)\]", call).groups() for call in outcome.cmd]

    def test_what_each_notification_tells(self):
        def by(who, switched, domains=None):
            told = "" if domains is None else re.escape(" " + " ".join(notice(domains)))
            return (SWITCHED_BACK, f"^{MINUTE} SELinux 不是强制模式，已改回，切换者：{re.escape(who[0])}.* switched "
                    f"back {switched}, could not 0\\.{told}$")

        alone = (TITLE, notified("untrusted_app", EVIL))
        cases = [  # the stand-in's runs, the notifications (title, pattern)
            ("a domain alone", [[BASELINE, found("untrusted_app"), f"say {ALREADY}"]], [alone]),
            # One notification a minute: a switch comes first, the domain
            # once the minute is up, at the next pass.
            ("a domain in a switch's minute",
             [[BASELINE, origin(A), NOTIFIED, found("untrusted_app"), RECORDED, A_MINUTE_LATER, f"say {ALREADY}"]],
             [by(A, 1), alone]),
            # Or with the next switch, in its notification.
            ("with the next switch",
             [[BASELINE, origin(A), NOTIFIED, found("untrusted_app"), RECORDED, A_MINUTE_LATER, origin(B)]],
             [by(A, 1), by(B, 2, [("untrusted_app", EVIL)])]),
            ("enforcing again before it was told",
             [[BASELINE, origin(A), NOTIFIED, found("untrusted_app"), RECORDED,
               f"say {ENFORCING_AGAIN}untrusted_app", NONE_RECORDED, A_MINUTE_LATER, f"say {ALREADY}"]],
             [by(A, 1)]),
            # A new supervisor tells it again: no news.
            ("told once across supervisors",
             [[BASELINE, found("untrusted_app"), f"say {ALREADY}", NOTIFIED],
              [BETWEEN_SHOWN, A_MINUTE_LATER, BASELINE, found("untrusted_app"), f"say {ALREADY}"]], [alone]),
            # Untold as its supervisor ended, told once the next one's
            # minute is up.
            ("untold, then a new supervisor",
             [[BASELINE, origin(A), NOTIFIED, found("untrusted_app"), RECORDED],
              [BETWEEN_SHOWN, A_MINUTE_LATER, BASELINE, found("untrusted_app"), f"say {ALREADY}"]],
             [by(A, 1), alone]),
            ("five named, the others counted",
             [[BASELINE, *(found(f"d{number}") for number in range(7)), f"say {ALREADY}"]],
             [(TITLE, "^" + re.escape("@ {0} At @: {1}".format(*notice(
                 [(f"d{number}", EVIL) for number in range(5)], more=2))).replace("@", MINUTE) + "$")]),
        ]
        for name, runs, expected in cases:
            with self.subTest(name):
                told = self.notifications(switched_by(runs))
                self.assertEqual(len(told), len(expected), told)
                for (title, text), (wanted, pattern) in zip(told, expected):
                    self.assertEqual(title, wanted)
                    self.assertRegex(text, pattern)

    def test_the_list_while_domains_are_permissive(self):
        hostile = "x'$(reboot)\x1b[2J"
        cases = [  # the stand-in's runs, the domains that the list names at the end
            ("found", [[BASELINE, found("untrusted_app"), f"say {ALREADY}"]], [("untrusted_app", *EVIL[:2])]),
            ("enforcing again", [[BASELINE, found("untrusted_app"), f"say {ENFORCING_AGAIN}untrusted_app",
                                  f"say {ALREADY}"]], []),
            ("not found again by the next supervisor",
             [[BASELINE, found("untrusted_app"), f"say {ALREADY}"], [BETWEEN_SHOWN, BASELINE, f"say {ALREADY}"]],
             []),
            ("every type", [[BASELINE, found("*", NO_RULE), f"say {ALREADY}"]], [("*", *NO_RULE[:2])]),
            # A domain whose name begins another's found before it.
            ("a name that begins another's",
             [[BASELINE, found("untrusted_app_27"), found("untrusted_app"), f"say {ALREADY}"]],
             [("untrusted_app_27", *EVIL[:2]), ("untrusted_app", *EVIL[:2])]),
            ("outside text", [[BASELINE, found(hostile), f"say {ALREADY}"]], [(visible(hostile), *EVIL[:2])]),
        ]
        for name, runs, domains in cases:
            with self.subTest(name):
                outcome = switched_by(runs, read_files=(PROPERTIES_PATH, RECORD))
                description = re.search(r"^description=(.*)$", outcome.files[PROPERTIES_PATH].decode(), re.M)[1]
                self.assertEqual(description, f"【未运行 not running · 上次检查 last pass: SELinux 强制 enforcing · "
                                 f"改回 switched back 0 · 无法改回 could not 0{listed(domains)}】" + USUAL)
                recorded = outcome.files[RECORD].decode()
                self.assertEqual([line.split("\t")[1] for line in recorded.splitlines()
                                  if line.startswith("domain\t")], [domain for domain, _, _ in domains])


if __name__ == "__main__":
    unittest.main()

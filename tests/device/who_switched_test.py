"""Who switched SELinux to permissive, as the notification names it and the record of switches keeps it."""

import re
import unittest

from device import needs_all_ids
from expected import ALREADY, CANNOT_TELL, SWITCHED
from switching import SECONDS, SWITCHES_PATH, WHO_UNKNOWN_PATH, module_origin, origin, visible
from booting import (A, A_MINUTE_LATER, B, BETWEEN, C, D, UNTIED, PROPERTIES, PROPERTIES_PATH, SWITCHED_BACK,
                     TIME, USUAL, switched_by)

# Steps of the stand-in supervisor: it waits until the guard has posted a
# notification, or has shown the list between two supervisors; a minute
# since boot passes.
NOTIFIED = "run until [ -s /sim/calls/cmd ]; do :; done"
BETWEEN_SHOWN = f"run until grep -q -F '{BETWEEN}' {PROPERTIES_PATH}; do :; done"
NOTIFIED_TWICE = "run until [ \"$(grep -c '' /sim/calls/cmd)\" -ge 2 ]; do :; done"
TWO_MINUTES_LATER = "run echo '1120.00 2000.00' >/sim/uptime"
CANNOT_TELL_LINE = CANNOT_TELL.rstrip("\n")
# Another module's name and the command line that the supervisor tells as
# they are: shell syntax for the guard and for the Shell user's shell (the
# su stand-in's record is everybody's to write), control codes, a name
# longer than any the guard keeps.
HOSTILE = ("模块 x'; print owned >>/sim/calls/cmd; '$(touch /data/owned)`touch /data/owned`;"
           "\x1b[2J\r\x07\x7f\u009b" + "长" * 120 + "（evil）",
           "the module x'\\''; print owned >>/sim/calls/su; ' \\ %s %n -t -S $(touch /data/owned) & | >x"
           " \u202eevil\u202c \u2066isolated\u2069",
           "via setenforce; touch /data/owned, pid 1, command line: " + "x" * 2000)
# The characters that break a line (U+2028, U+2029), and the marks that hide
# or reorder what follows: the zero-width space, LRM, RLM, ALM, the BOM.
MARKED = ("模块 a\u2028b\u2029c", "the module \u200ba\u200eb\u200fc",
          "via setenforce, command line: \u061cx\ufeffy\u200dz")
# cmd, as bin/cmd records it, that ends once /sim/cmd-may-end is there; its
# pid and its parent's in /sim/cmd-pids, which the Shell user may write.
HELD_CMD = {"/system/bin/cmd": (b'#!/system/bin/sh\ncall="[uid $USER_ID]"\nfor word; do call="$call[$word]"; done\n'
                                b'print -r -- "$call" >>/sim/calls/cmd\nprint $$ $PPID >/sim/cmd-pids\n'
                                b'until [ -e /sim/cmd-may-end ]; do :; done\n', 0o755),
            "/sim/cmd-pids": (b"", 0o666)}
# Records each mv as its words.
RECORDING_MV = {"/system/bin/mv": (b'#!/system/bin/sh\nprint -r -- "$*" >>/sim/calls/mv\n'
                                   b'exec /system/bin/toybox mv "$@"\n', 0o755)}


def by_one(who):
    """What a notification adds of a single switch: 中文, English."""
    zh, en, details = who
    return f"，切换者：{zh}，{details}", f": switched to permissive by {en}, {details}"


def by_several(counted, others, last):
    """Of several: each origin and how often, the others' count, the last one's details."""
    zh = "、".join(f"{who[0]} {count} 次" for who, count in counted) + (f"、其他 {others} 次" if others else "")
    en = ", ".join(f"{who[1]} {count}×" for who, count in counted) + (f", others {others}×" if others else "")
    return f"，切换者：{zh}；最近一次 {last[2]}", f": switched to permissive by {en}; the last one {last[2]}"


def switched_back(switched, by):
    """A notification's text of a switch back, as a pattern."""
    return (re.escape(f"@ SELinux 不是强制模式，已改回{by[0]}。At @ SELinux was not enforcing and was switched "
                      f"back{by[1]}. 自守护启动以来改回 {switched} 次，无法改回 0 次。Since the guard started: "
                      f"switched back {switched}, could not 0.").replace("@", TIME))


def shell_word(text):
    """text between single quotes, as one word for the shell."""
    return "'" + text.replace("'", "'\\''") + "'"


def posted(outcome):
    """The text of each notification, as cmd got it."""
    before = f"[uid 2000][notification][post][-S][bigtext][-t][{SWITCHED_BACK}][vuzev]["
    texts = []
    for call in outcome.cmd:
        if not (call.startswith(before) and call.endswith("]")):
            raise AssertionError(f"not one notification: {call!r}")
        texts.append(call[len(before):-1])
    return texts


@needs_all_ids  # posted as the Shell user
class WhoSwitched(unittest.TestCase):
    """Who switched SELinux to permissive, as the supervisor tells it."""

    def test_the_notification_names_who(self):
        others = [module_origin(number) for number in (11, 11, 12, 13, 14, 15, 16, 17)]
        cases = [  # the supervisor's runs, the notifications: switched back so far, who
            ("one", [[origin(A)]], [(1, by_one(A))]),
            ("nothing ties it to a caller", [[origin(UNTIED)]],
             [(1, (f"，切换者：{UNTIED[0]}，{UNTIED[2]}",
                   f": switched to permissive by {UNTIED[1]}, {UNTIED[2]}"))]),
            # Those in the minute after a notification are told in the next one.
            ("several in a minute", [[origin(A), NOTIFIED, origin(B), origin(B), origin(C)],
                                     [BETWEEN_SHOWN, A_MINUTE_LATER, origin(D)]],
             [(1, by_one(A)), (5, by_several([(B, 2), (C, 1), (D, 1)], 0, D))]),
            # Those left untold are told once the minute is up, at the next
            # pass, with no switch of their own.
            ("untold, then a minute on", [[origin(A), NOTIFIED, origin(B), origin(C)],
                                          [BETWEEN_SHOWN, A_MINUTE_LATER, f"say {ALREADY}"]],
             [(1, by_one(A)), (3, by_several([(B, 1), (C, 1)], 0, C))]),
            # Five are named, the others counted.
            ("more than five", [[origin(A), NOTIFIED, *map(origin, others)],
                                [BETWEEN_SHOWN, A_MINUTE_LATER, origin(D)]],
             [(1, by_one(A)), (10, by_several([(others[0], 2), *((who, 1) for who in others[2:6])], 3, D))]),
            ("three by one origin", [[origin(A), NOTIFIED, origin(B), origin(B)],
                                     [BETWEEN_SHOWN, A_MINUTE_LATER, origin(B)]],
             [(1, by_one(A)), (4, by_several([(B, 3)], 0, B))]),
            # Each notification counts its own.
            ("more than five, twice", [[origin(A), NOTIFIED, *map(origin, others[1:7])],
                                       [BETWEEN_SHOWN, A_MINUTE_LATER, origin(D), NOTIFIED_TWICE,
                                        *map(origin, others[2:])],
                                       [BETWEEN_SHOWN, TWO_MINUTES_LATER, origin(C)]],
             [(1, by_one(A)), (8, by_several([(who, 1) for who in others[1:6]], 2, D)),
              (15, by_several([(who, 1) for who in others[2:7]], 2, C))]),
        ]
        for name, runs, expected in cases:
            with self.subTest(name):
                texts = posted(switched_by(runs))
                self.assertEqual(len(texts), len(expected), texts)
                for text, (switched, by) in zip(texts, expected):
                    self.assertRegex(text, "^" + switched_back(switched, by) + "$")

    def test_told_where_nothing_can_be_recorded(self):
        # Without mv (the phone's shell, run by hand): the next switch, a
        # minute later, is told all the same.
        outcome = switched_by([[origin(A)], [NOTIFIED, A_MINUTE_LATER, origin(B)]], by_hand=True,
                              missing=("mv",))
        self.assertEqual(outcome.files["/sim/switching/starts"], b"2\n")
        texts = posted(outcome)
        self.assertEqual(len(texts), 2, texts)
        self.assertRegex(texts[1], "^" + switched_back(2, by_one(B)) + "$")
        self.assertIsNone(outcome.files[SWITCHES_PATH])
        self.assertEqual([entry for entry in outcome.module_dir if entry.endswith(".new")], [])

    def test_a_notification_that_ends_breaks_off_no_line(self):
        # Its cmd ends while the guard waits for the rest of a line that has
        # come in part: once each reader of the console waits in a read (the
        # kernel's wait channel, where it names one).
        console = "$(/system/bin/toybox readlink /proc/$$/fd/1)"
        waiting = ("waiting() { found=; for p in /proc/[0-9]*; do "
                   f'[ "$(/system/bin/toybox readlink $p/fd/0 2>/dev/null)" = "{console}" ] || continue; '
                   "found=1; read -r channel <$p/wchan || continue; "
                   'case $channel in 0 | *pipe*) ;; *) return 1 ;; esac; done; [ -n "$found" ]; }')
        # Then cmd, and the shell that su started where that is another
        # process, have ended.
        gone = ('gone() { [ ! -e /proc/$1/stat ] || { read -r stat </proc/$1/stat; '
                'case ${stat##*) } in Z*) ;; *) false ;; esac; }; }')
        ended = (f"run {waiting}; {gone}; until [ -s /sim/cmd-pids ] && waiting; do :; done; "
                 "read -r cmd parent </sim/cmd-pids; : >/sim/cmd-may-end; for p in $cmd $parent; do "
                 "case $(cat /proc/$p/cmdline 2>/dev/null) in *notification*) until gone $p; do :; done ;; esac; done")
        outcome = switched_by([[origin(A), "part SELinux已被切换为宽容模式：", ended, "say " + "\t".join(B),
                                f"say {SWITCHED}"]], missing=("cmd",), files=HELD_CMD)
        self.assertTrue(outcome.files[SWITCHES_PATH].decode().endswith("\t".join(B) + "\n"),
                        outcome.files[SWITCHES_PATH])
        self.assertIn(USUAL, outcome.module_prop.decode())

    def test_outside_text_runs_nothing_and_stays_on_its_line(self):
        cases = [  # the supervisor's steps, who as the guard tells it
            ("shell syntax, control codes, a long name", [origin(HOSTILE)], tuple(map(visible, HOSTILE))),
            ("line breaks and marks", [origin(MARKED)], tuple(map(visible, MARKED))),
            # A line of the console holds no NUL.
            ("a NUL", ["raw SELinux已被切换为宽容模式：a\\0b\\tthe a\\0b\\tvia x\\n", f"say {SWITCHED}"],
             ("ab", "the ab", "via x")),
        ]
        for name, steps, who in cases:
            with self.subTest(name):
                self.assert_told_on_its_line(steps, who)

    def test_separators_and_marks_stay_on_their_line(self):
        # What breaks a line or reorders it, though no control code of C0 or
        # C1: the line and paragraph separators, the right-to-left and
        # Arabic letter marks, the byte order mark, the zero-width space.
        self.assert_told_on_its_line([origin(("a\u2028b\u2029c", "the \u200fd\u061ce",
                                              "via \ufefff\u200bg"))],
                                     ("a?b?c", "the ?d?e", "via ?f?g"))

    def assert_told_on_its_line(self, steps, who):
        """Told once as who (中文, English, details) in the notification, the
        module list and the record, each on its own line."""
        zh, en, details = who
        outcome = switched_by([steps])
        # Posted once, its text one word, and nothing else run.
        text = posted(outcome)
        self.assertRegex(text[0], "^" + switched_back(1, by_one((zh, en, details))) + "$")
        self.assertEqual([call for call in outcome.su if call.startswith("[-lp]")],
                         [f"[-lp][2000][-c][cmd notification post -S bigtext -t "
                          f"'{SWITCHED_BACK}' vuzev {shell_word(text[0])}]"])
        self.assertNotIn("/data/owned", outcome.data)
        # module.prop: its lines as shipped, the description on one.
        shown = outcome.module_prop.decode()
        self.assertEqual([line.split("=", 1)[0] for line in shown.splitlines()],
                         [line.split("=", 1)[0] for line in PROPERTIES.decode().splitlines()])
        self.assertRegex(shown, f"(?m)^description=【[^】]* · 切换者 {re.escape(zh)} switched by "
                                f"{re.escape(en)}】{re.escape(USUAL)}$")
        self.assertRegex(outcome.files[SWITCHES_PATH].decode(),
                         "^" + SECONDS + re.escape(f"\t{zh}\t{en}\t{details}\n") + "$")


class SwitchRecord(unittest.TestCase):
    """The record of switches that the guard keeps for the Action button and the page."""

    def test_what_is_kept(self):
        many = [module_origin(number) for number in range(1, 151)]
        written = [f"-f {SWITCHES_PATH}.new {SWITCHES_PATH}"]
        reason_written = [f"-f {WHO_UNKNOWN_PATH}.new {WHO_UNKNOWN_PATH}"]
        left = {SWITCHES_PATH: (b"2026-12-22 01:00:00\tx\tx\tx\n", 0o600),
                WHO_UNKNOWN_PATH: (CANNOT_TELL.encode(), 0o600)}
        cases = [  # the supervisor's runs, more files, who is kept, the reason, mv's writes of each
            # The newest 100; written at once, then at most once a minute and
            # once the guard ends.
            ("the newest", [[*map(origin, many)]], {}, many[50:], None, (written * 2, [])),
            ("cleared when a guard starts", [[f"say {ALREADY}"]], left, None, None, ([], [])),
            # Written once, though each supervisor says it.
            ("why it cannot tell", [[f"say {CANNOT_TELL_LINE}", f"say {ALREADY}"], [f"say {CANNOT_TELL_LINE}"]],
             {}, None, CANNOT_TELL, ([], reason_written)),
            ("told after all", [[f"say {CANNOT_TELL_LINE}", origin(A)]], {}, [A], None,
             (written, reason_written)),
        ]
        for name, runs, files, kept, reason, writes in cases:
            with self.subTest(name):
                # Run by hand: the phone's shell runs the mv on PATH, the manager's BusyBox its own.
                outcome = switched_by(runs, by_hand=True, missing=("mv",), files=RECORDING_MV | files)
                self.assertEqual(outcome.files["/sim/switching/starts"], f"{len(runs)}\n".encode())
                held = outcome.files[SWITCHES_PATH]
                self.assertEqual(None if held is None else re.sub(f"(?m)^{SECONDS}\t", "", held.decode()),
                                 None if kept is None else "".join("\t".join(who) + "\n" for who in kept))
                self.assertEqual(outcome.files[WHO_UNKNOWN_PATH], None if reason is None else reason.encode())
                self.assertEqual([entry for entry in outcome.module_dir if entry.endswith(".new")], [])
                calls = (outcome.files["/sim/calls/mv"] or b"").decode().splitlines()
                self.assertEqual(([call for call in calls if call.endswith(SWITCHES_PATH)],
                                  [call for call in calls if call.endswith(WHO_UNKNOWN_PATH)]), writes)


if __name__ == "__main__":
    unittest.main()

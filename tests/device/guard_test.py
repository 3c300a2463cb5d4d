"""The guard that the boot script keeps running, its log folder, and uninstall.sh that takes them away."""

import calendar
import re
import stat
import time
import unittest

from device import (ALL_IDS, CLOCK_START, GUARD_CAUGHT_UP, LOG_FOLDER, LOG_PATH, MANAGER_BUSYBOX, MODULE_DIR, SHARED_STORAGE,
                    UNLOCK, Device, managed, module_scripts, needs_all_ids)
from expected import ALREADY, SWITCHED, entry, log
from booting import BETWEEN, PROGRAM, PROPERTIES, PROPERTIES_PATH, SERVICE, boot, starts

LABEL = "u:object_r:media_rw_data_file:s0"
# Where a link by the log folder's name points.
ELSEWHERE_FOLDER = "/data/elsewhere"
# getenforce runs this to hold its pass until the guard has made the log folder.
# Without a sleep, which the guard's cases count. Each name is looked at for
# a link first: a link to a folder passes for a folder, and the moment
# between the guard's taking it away and its renaming the folder made in
# its place has nothing there, which is no link; so a look for a folder
# before a look for a link may see each, neither being the folder.
FOLDER_MADE = (f"until [ ! -L {LOG_FOLDER} ] && [ -d {LOG_FOLDER} ] && [ ! -L {LOG_FOLDER}/日志.log ] && "
               f"[ ! -d {LOG_FOLDER}/日志.log ]; do :; done")
MEDIA_RW = 1023
# su runs this after an append: the guard is killed, its supervisor left
# running, and a new guard started by hand.
GUARD_KILLED = (f"kill -9 $(/system/bin/toybox pgrep -f '{SERVICE} guard'); "
                f"/system/bin/sh {SERVICE}")
# A flock that fails for a reason of its own, as toybox's does on a bad descriptor.
FAILING_FLOCK = {"/system/bin/flock": (b"#!/system/bin/sh\necho 'flock: flock: Bad file descriptor' >&2\n"
                                       b"exit 1\n", 0o755)}
# What the phone has for flock: missing commands, more files.
FLOCKS = {"toybox's": ((), {}), "none": (("flock",), {}), "failing": (("flock",), FAILING_FLOCK)}
# toybox's flock, each answer recorded in /sim/flock-answers, so that a case
# can wait until a guard has asked.
RECORDING_FLOCK = {"/system/bin/flock": (b'#!/system/bin/sh\n/system/bin/toybox flock "$@"\nanswer=$?\n'
                                         b"echo $answer >>/sim/flock-answers\nexit $answer\n", 0o755)}


class Guard(unittest.TestCase):
    def assert_ended_with_the_module(self, outcome, sleeps):
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
        self.assertEqual([seconds for _, seconds in outcome.other_sleeps], [60.0] * sleeps)
        self.assertEqual(outcome.stdout, b"")

    def assert_shared_storages_own(self, outcome):
        if not ALL_IDS:
            return
        folder, entries = outcome.data[LOG_FOLDER], outcome.data[LOG_PATH]
        self.assertEqual((folder.st_uid, folder.st_gid, oct(folder.st_mode)),
                         (MEDIA_RW, MEDIA_RW, oct(stat.S_IFDIR | 0o2770)))
        self.assertEqual((entries.st_uid, entries.st_gid, oct(entries.st_mode)),
                         (0, MEDIA_RW, oct(stat.S_IFREG | 0o660)))

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_locked_phone_is_guarded_and_logged_once_unlocked(self):
        # Boot has not completed, shared storage is locked and the log folder
        # is missing. Two minutes later, in the third pass, the owner unlocks
        # the phone, once the guard has taken in the second pass (so that it
        # makes the folder for the third's held entries, not the second's);
        # the fourth pass waits until the guard has made the folder.
        outcome = boot(locked=True, log_folder=False, properties={}, mode="Permissive",
                       mode_texts=[b"Permissive\n"] * 3,
                       after_getenforce={3: f"{GUARD_CAUGHT_UP}; {UNLOCK}", 4: FOLDER_MADE},
                       after_append={1: f"rm {PROGRAM}"}, su_fails_from_append=2)
        # One supervisor guarded throughout, switching back each minute while
        # nothing could be logged; the guard made the folder once it could,
        # and the pass soon after, not a minute later, logged every entry
        # with its own time.
        self.assertEqual(outcome.setenforce, ["[1]"] * 3)
        self.assertEqual(starts(outcome), 1)
        self.assertEqual(outcome.log, log([(1, SWITCHED), (2, SWITCHED), (3, SWITCHED)])
                         + log([(1, ALREADY)], start=CLOCK_START + 125))
        self.assert_shared_storages_own(outcome)
        self.assert_ended_with_the_module(outcome, sleeps=0)

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_what_stands_in_the_log_folders_way_is_taken_away(self):
        # A file or a link by the folder's name, or a folder or a link where
        # the log goes, there at boot, or put there after the first append:
        # the guard makes the folder in its place, following no link, and one
        # supervisor guards throughout.
        link = f"/sim/bin/busybox ln -s"
        in_the_way = [  # what, the shell line that puts it there
            ("a file", f"echo x >{LOG_FOLDER}"),
            ("a dangling link", f"{link} /data/nowhere {LOG_FOLDER}"),
            ("a link to a folder", f"{link} {ELSEWHERE_FOLDER} {LOG_FOLDER}"),
            ("a folder where the log goes", f"mkdir -p {LOG_FOLDER}/日志.log/inside"),
            ("a link where the log goes",
             f"mkdir -p {LOG_FOLDER} && {link} {ELSEWHERE_FOLDER} {LOG_FOLDER}/日志.log"),
        ]
        for what, put in in_the_way:
            made = f"mkdir -p {ELSEWHERE_FOLDER} && chmod 700 {ELSEWHERE_FOLDER} && rm -rf {LOG_FOLDER} && {put}"
            with self.subTest(what, when="at boot"):
                outcome = boot(command=["/system/bin/sh", "-c", f"{made}; {' '.join(managed('magisk', 'boot'))}"],
                               after_append={2: f"rm {PROGRAM}"}, su_fails_from_append=3)
                self.assertEqual(starts(outcome), 1)
                self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
                self.assert_shared_storages_own(outcome)
                self.assert_elsewhere_untouched(outcome)
            with self.subTest(what, when="after the first append"):
                outcome = boot(after_append={1: made, 2: f"rm {PROGRAM}"},
                               after_getenforce={3: FOLDER_MADE}, su_fails_from_append=3)
                self.assertEqual(starts(outcome), 1)
                # The first entry went with the folder; the third pass came
                # soon after the second, and wrote both their entries in one
                # append.
                soon = (f'[-c][echo "{entry(2, ALREADY)}\n'
                        f'{entry(1, ALREADY, start=CLOCK_START + 65)}"]')
                self.assertIn(soon, "\n".join(outcome.su))
                self.assertTrue(outcome.log.startswith(
                    log([(2, ALREADY)]) + log([(1, ALREADY)], start=CLOCK_START + 65)), outcome.log)
                self.assert_shared_storages_own(outcome)
                self.assert_elsewhere_untouched(outcome)

    @needs_all_ids
    def test_the_installers_log_folder_follows_no_link(self):
        link = f"/sim/bin/busybox ln -s {ELSEWHERE_FOLDER} {LOG_FOLDER}"
        outcome = Device(files=module_scripts("service.sh"), log_folder=False, command=[
            "/system/bin/sh", "-c", f"mkdir -p {ELSEWHERE_FOLDER} && chmod 700 {ELSEWHERE_FOLDER} && "
            f"{link} && sh {SERVICE} log-folder"]).run()
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
        folder = outcome.data[LOG_FOLDER]
        self.assertEqual((folder.st_uid, oct(folder.st_mode)), (MEDIA_RW, oct(stat.S_IFDIR | 0o2770)))
        self.assert_elsewhere_untouched(outcome)

    def assert_elsewhere_untouched(self, outcome):
        self.assertEqual(sorted(path for path in outcome.data if path.startswith(ELSEWHERE_FOLDER)),
                         [ELSEWHERE_FOLDER])
        elsewhere = outcome.data[ELSEWHERE_FOLDER]
        self.assertEqual((elsewhere.st_uid, elsewhere.st_gid, oct(elsewhere.st_mode)),
                         (0, 0, oct(stat.S_IFDIR | 0o700)))

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_log_folder_deleted_while_the_guard_runs(self):
        # Deleted after the second append: the third pass holds its entry,
        # the guard makes the folder again, and the fourth, soon after,
        # writes both. One supervisor throughout.
        for selinux in (False, True):
            with self.subTest(selinux=selinux):
                files = {"/sys/fs/selinux/enforce": (b"1", 0o644)} if selinux else {}
                taken_path, kept_path = f"{MODULE_DIR}/log-taken", f"{MODULE_DIR}/log-kept"
                outcome = boot(files={PROPERTIES_PATH: (PROPERTIES, 0o644), **files},
                               read_files=(taken_path, kept_path),
                               after_append={2: f"rm -r {LOG_FOLDER}", 3: f"rm {PROGRAM}"},
                               after_getenforce={4: FOLDER_MADE}, su_fails_from_append=4)
                self.assertEqual(starts(outcome), 1)
                self.assertEqual(outcome.log, log([(3, ALREADY)]) + log([(1, ALREADY)], start=CLOCK_START + 125))
                # The folder there at boot, taken away once: told once, and
                # the guard's record of the log went with it, as the log did.
                self.assertEqual(len(outcome.files[taken_path].splitlines()), 1)
                description = re.search(rb"^description=(.*)$", outcome.module_prop, re.M)[1].decode()
                self.assertIn("日志文件夹一小时内被删除 1 次，有人在删守护的日志 the log folder was deleted 1× in the "
                              "last hour: someone deletes the guard's log", description)
                self.assertEqual(outcome.files[kept_path], outcome.log)
                self.assert_shared_storages_own(outcome)
                if ALL_IDS:  # labelled once it has been given to media_rw
                    self.assertEqual(outcome.chcon,
                                     [f"[{LABEL}][{LOG_FOLDER}.new]"] if selinux else [])
                self.assert_ended_with_the_module(outcome, sleeps=0)

    @needs_all_ids
    def test_log_folder_deleted_again_and_again_while_switches_are_undone(self):
        # An app with access to all files deletes the log folder each time
        # the guard has made it again, for two minutes (passes 2 to 4), and
        # meanwhile another module's script, which the manager runs, switches
        # SELinux off. One
        # supervisor guards throughout: the switch is undone at once and
        # named, every entry held meanwhile reaches the folder once the
        # deleting ends, and the list tells how often it was deleted.
        foo = "/data/adb/modules/foo"
        deleted = f"rm -r {LOG_FOLDER}"
        outcome = boot(selinux_kernel=True, read_files=("/sys/fs/selinux/enforce", f"{MODULE_DIR}/log-taken"),
                       files={PROPERTIES_PATH: (PROPERTIES, 0o644),
                              f"{foo}/module.prop": (b"id=foo\nname=Foo\n", 0o644),
                              f"{foo}/service.sh": (b"setenforce 0\n: >/sim/foo-switched\n", 0o644)},
                       after_getenforce={2: deleted, 3: f"{FOLDER_MADE}; {' '.join(managed('magisk', 'boot', 'foo'))}; "
                                                        f"until [ -e /sim/foo-switched ]; do :; done; {deleted}",
                                         4: f"{FOLDER_MADE}; {deleted}", 5: FOLDER_MADE},
                       after_append={2: f"{GUARD_CAUGHT_UP}; rm {PROGRAM}"}, su_fails_from_append=3)
        self.assertEqual(starts(outcome), 1)
        self.assertEqual(outcome.files["/sys/fs/selinux/enforce"].strip(), b"1")
        self.assertEqual(outcome.setenforce, ["[0]"])
        console = outcome.stdout.decode()
        # The first entry went with the folder; the held ones, the second
        # pass's to the fifth's, are written together. The switch in the
        # third woke the fourth at once, which tells it as switched back:
        # its time is the third's and the moments that the switch's records
        # took to come and be read, on the machine's clock.
        entries = outcome.log.decode().splitlines()
        self.assertEqual(entries[:2], [entry(2, ALREADY), entry(1, ALREADY, start=CLOCK_START + 65)])
        self.assertEqual([line[25:] for line in entries[2:]], [SWITCHED, ALREADY])
        woken, next_one = (calendar.timegm(time.strptime(line[:24])) for line in entries[2:])
        self.assertLessEqual(CLOCK_START + 65, woken)
        self.assertLess(woken, CLOCK_START + 65 + 30)
        self.assertEqual(next_one, woken + 60)
        description = re.search(rb"^description=(.*)$", outcome.module_prop, re.M)[1].decode()
        self.assertIn("切换者 模块 Foo（foo） switched by the module Foo (foo)", description)
        self.assertIn("日志文件夹一小时内被删除 3 次，有人在删守护的日志 the log folder was deleted 3× in the last "
                      "hour: someone deletes the guard's log", description)
        self.assertEqual(len(outcome.files[f"{MODULE_DIR}/log-taken"].splitlines()), 3)
        self.assertEqual(console, "")

    @needs_all_ids
    def test_log_made_too_large_to_append_to(self):
        # An app with access to all files makes the log a sparse file as
        # long as the file system allows (16 TiB less a block on ext4, 4 KiB
        # on disk): the next append fails (File too large) while the folder
        # stands, and the supervisor ends, as it would each time the app
        # does it again, the phone unguarded for the minute until the next.
        # The app must not end it, as a folder taken away does not: one
        # supervisor throughout, the log started afresh (the second pass's
        # entry with it), until the module's program is gone and su fails.
        too_large = f"/system/bin/toybox truncate -s {(16 << 40) - 4096} {LOG_PATH}"
        kept_path = f"{MODULE_DIR}/log-kept"
        outcome = boot(files={PROPERTIES_PATH: (PROPERTIES, 0o644)}, read_files=(kept_path,),
                       after_append={1: too_large, 3: f"rm {PROGRAM}"}, su_fails_from_append=4)
        self.assertEqual(starts(outcome), 1)
        self.assertEqual(outcome.log, f"{entry(2, ALREADY)}\n".encode())
        # The guard's record keeps the first pass's entry, which the app
        # destroyed, and the owner is told.
        self.assertEqual(outcome.files[kept_path], f"{entry(1, ALREADY)}\n{entry(2, ALREADY)}\n".encode())
        description = re.search(rb"^description=(.*)$", outcome.module_prop, re.M)[1].decode()
        self.assertIn("日志一小时内被他人改得无法追加 1 次，已重新开始 the log was changed by someone else so that "
                      "nothing could be appended to it 1× in the last hour: started afresh", description)
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_shared_storage_renamed_and_back(self):
        # An app renames shared storage's Android folder after the first
        # append, and back at the third pass, once the guard has taken in
        # the second's: the entries wait meanwhile (the guard makes no
        # Android folder of its own), the taking is counted once, and the
        # log has them all once it is back.
        android = f"{SHARED_STORAGE}/Android"
        taken_path = f"{MODULE_DIR}/log-taken"
        outcome = boot(read_files=(taken_path,), after_append={1: f"mv {android} {android}.old", 2: f"rm {PROGRAM}"},
                       after_getenforce={3: f"{GUARD_CAUGHT_UP}; mv {android}.old {android}"}, su_fails_from_append=3)
        self.assertEqual(starts(outcome), 1)
        self.assertEqual(outcome.log, "".join(f"{entry(number, ALREADY)}\n" for number in (1, 2, 3)).encode())
        self.assertEqual(len(outcome.files[taken_path].splitlines()), 1)
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_log_that_cannot_be_appended_to_after_all_ends_the_run(self):
        # Where the append fails for a reason of its own (su fails here),
        # a log that is no more than the supervisor's appends made, or one
        # started afresh that still takes nothing, ends the run as before:
        # no third append. Where the supervisor's clearings fail (no rm), a
        # large log may be its own: never taken for someone else's.
        too_large = f"/system/bin/toybox truncate -s {(16 << 40) - 4096} {LOG_PATH}"
        # The log's entries at the end, where it was not made too large;
        # larger than a day's without its clearing (sparse, to be read).
        larger = f"/system/bin/toybox truncate -s 200000 {LOG_PATH}"
        cases = [({}, (), 2, 1), ({1: too_large}, (), 3, 0), ({1: larger}, ("rm",), 2, None)]
        for after_append, missing, appends, entries in cases:
            with self.subTest(after_append=after_append, missing=missing):
                outcome = boot(after_append=after_append, missing=missing, su_fails_from_append=2,
                               after_getenforce={2: f"/system/bin/toybox rm {PROGRAM}"})
                self.assertEqual(starts(outcome), 1)
                self.assertEqual(len([call for call in outcome.su if call.startswith("[-c][echo ")]), appends)
                if entries is not None:
                    self.assertEqual(len((outcome.log or b"").splitlines()), entries)
                self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_record_of_the_log_follows_it_and_is_bounded(self):
        # The guard keeps what it saw appended to the log, where only root
        # may write, for the Action button's counts: what the log holds, a
        # day at most however long the phone runs. 1,500 passes: the log
        # started afresh at the 1,440th, or, where its clearing fails, never.
        kept_path = f"{MODULE_DIR}/log-kept"
        for clearing in ("works", "fails"):
            with self.subTest(clearing=clearing):
                outcome = boot(missing=("rm",) if clearing == "fails" else (), read_files=(kept_path,),
                               after_append={1500: f"/system/bin/toybox rm {PROGRAM}"},
                               su_fails_from_append=1501)
                self.assertEqual(starts(outcome), 1)
                entries = outcome.log.splitlines(True)
                self.assertEqual(len(entries), 61 if clearing == "works" else 1500)
                self.assertEqual(outcome.files[kept_path], b"".join(entries[-1440:]))

    def test_passes_go_on_once_the_guards_reader_has_gone(self):
        # The reader of the supervisors' consoles is killed after the first
        # append; the supervisor ends at its third, and the guard starts the next.
        kill_reader = ("for p in /proc/[0-9]*; do read -r c <$p/cmdline; case $c in *service.sh*guard) "
                       "case $(/system/bin/toybox readlink $p/fd/0) in pipe:*) kill -9 ${p#/proc/};; "
                       "esac;; esac; done")
        outcome = boot(after_append={1: kill_reader}, su_fails_from_append=3,
                       after_getenforce={4: f"rm {PROGRAM}"})
        self.assertEqual(starts(outcome), 2)
        self.assertEqual(len([call for call in outcome.su if call.startswith("[-c][echo ")]), 4)
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)

    def test_guarded_by_hand_without_setsid(self):
        outcome = boot(by_hand=True, missing=("setsid",), after_append={2: f"rm {PROGRAM}"},
                       su_fails_from_append=3)
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_module_removed_while_the_guard_runs(self):
        outcome = boot(after_append={2: f"rm -r {MODULE_DIR}"}, su_fails_from_append=4)
        # The supervisor goes on until it ends; then nothing starts again.
        self.assertEqual(starts(outcome), 1)
        self.assertIsNone(outcome.module_dir)
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_second_run_starts_nothing(self):
        # Run by hand, then again while its guard runs. Without a flock that
        # answers, the second guard waits for the first one's supervisor.
        for flock, (missing, files) in FLOCKS.items():
            with self.subTest(flock=flock):
                outcome = boot(by_hand=True, missing=missing, files=files,
                               after_append={2: f"sh {SERVICE}", 4: f"rm {PROGRAM}"},
                               su_fails_from_append=5)
                self.assertEqual(starts(outcome), 1)
                self.assertEqual(outcome.log, log((n, ALREADY) for n in range(1, 5)))
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                self.assertEqual(outcome.stdout, b"")
                if flock == "toybox's":
                    self.assertEqual(outcome.other_sleeps, [])

    def test_guarded_whatever_flock_answers(self):
        for flock, (missing, files) in FLOCKS.items():
            for manager, by_hand in (("magisk", False), ("kernelsu", False), ("magisk", True)):
                with self.subTest(flock=flock, manager=manager, by_hand=by_hand):
                    outcome = boot(manager, by_hand, missing=missing, files=files, mode="Permissive",
                                   after_append={1: f"rm {PROGRAM}"}, su_fails_from_append=2)
                    self.assertEqual(outcome.log, log([(1, SWITCHED)]))
                    self.assert_ended_with_the_module(outcome, sleeps=0)

    @needs_all_ids  # the guard gives the log folder it makes to media_rw
    def test_new_guard_takes_over_from_an_orphaned_supervisor(self):
        # The guard is killed after the second pass; a new one waits while
        # the orphan runs, and starts a supervisor once the orphan has ended
        # (su failed its fourth append).
        for flock, (missing, files) in FLOCKS.items():
            with self.subTest(flock=flock):
                outcome = boot(missing=missing, files=files, su_faults={"echo-4": "fail"},
                               after_append={2: GUARD_KILLED, 5: f"rm {PROGRAM}"},
                               su_fails_from_append=6)
                self.assertEqual(starts(outcome), 2)
                # Started from su, the new supervisor runs on the real clock.
                self.assertEqual([line[24:] for line in outcome.log.decode().splitlines()],
                                 [f" {ALREADY}"] * 2)
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                sleeps = [seconds for _, seconds in outcome.other_sleeps]
                self.assertTrue(sleeps and set(sleeps) == {60.0}, sleeps)

    def test_nothing_a_killed_guard_leaves_holds_the_lock(self):
        # Magisk boots the phone; the supervisor ends at its first append,
        # and the guard, once the list shows that, sleeps its minute, for
        # real. The guard is killed there and the owner runs service.sh:
        # what the old guard started and outlives it (its sleep, a
        # notification whose cmd hangs) must not hold the guards' lock, or
        # nothing guards SELinux until they end. The case waits for the new
        # guard's answer from flock, then ends what the old one left.
        manager_boots = " ".join(managed("magisk", "boot"))
        script = f"""{manager_boots}
sleeper=
until [ -n "$sleeper" ] && grep -q -F '{BETWEEN}' {PROPERTIES_PATH} &&
	{{ [ ! -e /sim/cmd-hangs ] || [ -s /sim/calls/cmd ]; }}; do
	for p in /proc/[0-9]*; do
		c=
		{{ read -r c <$p/cmdline; }} 2>/dev/null
		[ "$c" != sleep60 ] || sleeper=${{p#/proc/}}
	done
done
kill -9 $(/system/bin/toybox pgrep -f '{SERVICE} guard')
rm -f /sim/flock-answers
/system/bin/sh {SERVICE}
until [ -s /sim/flock-answers ]; do :; done
kill $sleeper
[ ! -e /sim/cmd-hangs ] || : >/sim/never
"""
        cases = [  # what outlives the guard: more files, the phone
            ("its sleep", {}, {}),
            ("a notification that hangs", {"/sim/cmd-hangs": (b"", 0o644)},
             {"mode": "Permissive", "properties": {"ro.build.version.sdk": "33"}}),
        ]
        for left, files, device in cases:
            with self.subTest(left=left):
                if files and not ALL_IDS:
                    self.skipTest("posted as the Shell user: run as root")
                outcome = boot(command=["/system/bin/sh", "/sim/case"], instant_sleeps=False,
                               missing=("flock",), su_fails_from_append=1,
                               after_getenforce={2: f"rm {PROGRAM}"},
                               files={"/sim/case": (script, 0o644), PROPERTIES_PATH: (PROPERTIES, 0o644),
                                      **RECORDING_FLOCK, **files}, **device)
                # The new guard started a supervisor, which ended with the module.
                self.assertEqual(starts(outcome), 2)
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)

    def test_by_hand_the_guard_leaves_the_callers_terminal(self):
        # Run from a terminal that hangs up once the script has returned: the
        # script returns at once, not once its guard ends, and the guard and
        # its supervisor outlive the hangup.
        runner = (f"trap : HUP; sh {SERVICE} 2>&1 | cat; touch /data/local/returned; "
                  'echo "returned after $(cat /sim/appends) appends"; kill -HUP 0')
        waiting = ("tries=0; until [ -f /data/local/returned ] || [ $tries -ge 300 ]; "
                   "do sleep 1; tries=$((tries + 1)); done")
        outcome = boot(command=["/system/bin/toybox", "setsid", "/system/bin/sh", "-c", runner],
                       files={"/data/local/.keep": (b"", 0o644)},
                       after_append={1: waiting, 4: f"rm {PROGRAM}"}, su_fails_from_append=5)
        # su holds the first append until the script has returned. On the
        # arm64 device the host's shells say that they cannot preload the
        # arm64 clock; that is no output of the script's.
        said = re.sub(rb"(?m)^ERROR: ld\.so: object '/sim/lib/instant_clock\.so' .*\n", b"",
                      outcome.stdout)
        self.assertRegex(said, b"^returned after [01] appends\n$")
        self.assertEqual(outcome.log, log((n, ALREADY) for n in range(1, 5)))

    def test_guard_run_by_hand_keeps_the_supervisors_console_off_its_own(self):
        outcome = boot(command=["/system/bin/sh", SERVICE, "guard"],
                       after_append={2: f"rm {PROGRAM}"}, su_fails_from_append=3)
        self.assertEqual(outcome.log, log([(1, ALREADY), (2, ALREADY)]))
        self.assert_ended_with_the_module(outcome, sleeps=0)

    def test_each_manager_boots_the_guard(self):
        for manager in MANAGER_BUSYBOX:
            with self.subTest(manager=manager):
                outcome = boot(manager, mode="Permissive", after_append={1: f"rm {PROGRAM}"},
                               su_fails_from_append=2)
                self.assertEqual(outcome.log, log([(1, SWITCHED)]))
                self.assert_ended_with_the_module(outcome, sleeps=0)


class Uninstall(unittest.TestCase):
    """The manager runs uninstall.sh at the boot that deletes the module."""

    def test_log_folder_goes(self):
        uninstall = " ".join(managed("magisk", "uninstall"))
        cases = [  # the phone, what the manager does
            ({"log": log([(1, ALREADY)])}, uninstall),
            ({"log_folder": False}, uninstall),
            # Before the owner's first unlock: removed once the owner unlocks.
            ({"log": log([(1, ALREADY)]), "locked": True, "instant_sleeps": True},
             f"{uninstall}; {UNLOCK}"),
            ({"log_folder": False, "locked": True, "instant_sleeps": True}, f"{uninstall}; {UNLOCK}"),
        ]
        for device, command in cases:
            with self.subTest(device):
                outcome = Device(manager="magisk", command=["/system/bin/sh", "-c", command],
                                 instant_clock=False, wait_for_all=True,
                                 files=module_scripts("uninstall.sh") | {
                                     f"{SHARED_STORAGE}/Android/data/.keep": (b"", 0o644)},
                                 **device).run(timeout=120)
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                self.assertIsNone(outcome.module_dir)
                self.assertEqual([path for path in outcome.data if "vuzev" in path], [])
                self.assertIn(f"{SHARED_STORAGE}/Android/data/.keep", outcome.data)


if __name__ == "__main__":
    unittest.main()

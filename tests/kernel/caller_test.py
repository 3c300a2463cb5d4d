"""Who asked Magisk's su is named in each shape that su takes, and never an app that did not.

On Debian's arm64 kernel (vm.py), with a second app's su client alive in
each shape, apps that pose as a module or as su, and root that makes its own
ties to a victim app's su session, in Magisk's Requester and Global
mount-namespace modes."""

# Each boot runs its shapes one after the other: an app asks su, a second
# app's long-lived su client starts while the first waits for the owner's
# answer, the owner grants the first, and its root shell switches SELinux
# off with a writer that lives on. The supervisor's passes go through the
# same su. Once all are done, the guard is ended, which writes the record of
# every switch and who did it; its rate limits let a notification or the
# module list tell one switch a minute only.

import unittest

from vm import GRANTED, Boot, boot_all  # first: it puts the simulated device's modules on the path
from device import MANAGER_BUSYBOX, MODULE_DIR
from rig_cases import PROGRAM, SUMMARY, booted

CALLER_UID, DECOY_UID, FRAMER_UID, VICTIM_UID = 10123, 10124, 10125, 10126
CALLER = "com.example.terminal"
DECOY = "com.example.decoy"
FRAMER = "com.example.framer"
# The app whose su session root makes its own ties to, alive all along.
VICTIM = "com.example.victim"
# Android 13, so that the guard notifies.
PHONE = {"ro.build.version.sdk": "33"}
THROUGH_SU = f"the app {CALLER} through Magisk's su"
ENDED = "the caller had ended"
UNTIED = "nothing ties it to a caller"
# What a shell of Magisk's is told as, where its caller is not known.
UNKNOWN = "a process through Magisk's su"
POSING = f"a root process with the uid of the app {VICTIM}"
ROOT_SHELL = "a root shell (busybox"
DAEMON = "the root manager's daemon"
# What a guess by start time said.
GUESS = "probably"
INNOCENT = "/data/adb/modules/innocent"

# Shell lines that each boot begins with: the apps' packages, a writer of
# each shape's name, and the case's helpers.
SETUP = f"""
mkdir -p /data/system
cat >/data/system/packages.list <<'EOF'
{CALLER} {CALLER_UID} 0 /data/user/0/{CALLER} default:targetSdkVersion=33 3003
{DECOY} {DECOY_UID} 0 /data/user/0/{DECOY} default:targetSdkVersion=33 3003
{FRAMER} {FRAMER_UID} 0 /data/user/0/{FRAMER} default:targetSdkVersion=33 3003
{VICTIM} {VICTIM_UID} 0 /data/user/0/{VICTIM} default:targetSdkVersion=33 3003
EOF
for shape in pty nested i handed magisk framed argv0 comment script ended borrowed innerbor \
	waiting posing posingsu tmpfs untied gpipe gborrow guntied; do
	cp /sim/bin/attacker /sim/bin/switch-$shape
done
# A root shell's switch, for the shape named $1: first where the shell's
# streams and mount namespace are, then the writer, which lives on.
cat >/sim/switch-where <<'EOF'
toybox readlink /proc/$PPID/fd/0 >/sim/where-$1.new
toybox readlink /proc/$PPID/ns/mnt >>/sim/where-$1.new
mv /sim/where-$1.new /sim/where-$1
EOF
cat >/sim/switch <<'EOF'
sh /sim/switch-where $1
exec /sim/bin/switch-$1 paced 1 >/sim/out-$1 2>&1
EOF

# Runs the command as an app of that uid: as Android's zygote starts an
# app's process, in a mount namespace of its own, in an app's domain.
as_app() {{
	uid=$1
	shift
	/system/bin/app_process64 /sim/bin/busybox unshare -m /usr/bin/setpriv --reuid=$uid \
		--regid=$uid --clear-groups /sim/bin/runcon u:r:untrusted_app:s0 "$@"
}}

# A terminal app of that name and uid: its shell on a pty, its keys what
# type sends it, its screen /sim/screen-NAME. A sleep keeps the keys open.
terminal_app() {{
	mkfifo /sim/keys-$1
	as_app $2 /sim/bin/terminal /system/bin/sh </sim/keys-$1 >/sim/screen-$1 2>&1 &
	/sim/bin/sleep 600 >/sim/keys-$1 &
}}

type_in() {{
	printf '%s\\n' "$2" >/sim/keys-$1
}}

# The owner grants that uid's waiting request: it returns once the daemon
# has forked the shell.
grant() {{
	: >{GRANTED}/$1
	await_that 30 eval "[ ! -e {GRANTED}/$1 ]"
	result granted_$1 $?
}}

# The second app's su client, long-lived, started now; streams /dev/null.
decoy() {{
	: >{GRANTED}/{DECOY_UID}
	as_app {DECOY_UID} /system/bin/su -c '/sim/bin/sleep 600' </dev/null >/dev/null 2>&1 &
	await_that 30 eval "[ ! -e {GRANTED}/{DECOY_UID} ]"
	result decoy $?
}}

# Once a process of that uid whose command line matches runs (a client
# that waits for the owner), its mount namespace, in ns.
waiting() {{
	await_that 30 pgrep -U $1 -f "$2" >/dev/null
	result waiting $?
	ns=$(toybox readlink /proc/$(pgrep -U $1 -f "$2" | head -n 1)/ns/mnt)
}}

# The victim app's granted su session, alive all along: its Runtime.exec
# pipes, which its client and its root shell hold; the client's pid in
# victim.
victim_session() {{
	: >{GRANTED}/{VICTIM_UID}
	as_app {VICTIM_UID} /system/bin/sh -c "/sim/bin/sleep 600 | /system/bin/su -c '/sim/bin/sleep 600' 2>&1 |
		/sim/bin/sleep 600" &
	await_that 30 eval "[ ! -e {GRANTED}/{VICTIM_UID} ]"
	result victim $?
	victim=$(pgrep -U {VICTIM_UID} -x su)
}}

# A su client of the module innocent's script, as the manager runs it,
# long-lived, in the daemon's mount namespace, as a root process's is.
innocent_client() {{
	mkdir -p {INNOCENT} && printf 'id=innocent\\nname=Innocent\\n' >{INNOCENT}/module.prop
	printf "/system/bin/su -c '/sim/bin/sleep 600; : innocent'\\n" >{INNOCENT}/late.sh
	{MANAGER_BUSYBOX["magisk"]} sh {INNOCENT}/late.sh </dev/null >/dev/null 2>&1 &
	await_that 30 pgrep -P "$(pgrep -x magiskd)" -f ': innocent' >/dev/null
	result shell_innocent $?
}}

# Root's own su for the shape ($1), its input $2 and its output $3
# (/dev/null where not given): its shell waits for /sim/go-SHAPE, then
# switches. The client, in own.
own_su() {{
	/system/bin/su -c "until [ -e /sim/go-$1 ]; do /sim/bin/sleep 0.2; done; sh /sim/switch $1" \
		<"${{2:-/dev/null}}" >"${{3:-/dev/null}}" 2>&1 &
	own=$!
}}

# Root's own su client, own, ended once the daemon's shell for the shape
# ($1) runs; then that shell goes on to its switch, in the namespace ns.
own_client_ended() {{
	await_that 30 pgrep -P "$(pgrep -x magiskd)" -f "go-$1" >/dev/null
	result shell_$1 $?
	kill -9 $own
	: >/sim/go-$1
	switched $1 "$ns"
}}

# Once the shape's writer has ended: what it and its shell said.
switched() {{
	await_that 60 grep -q '^switches' /sim/out-$1
	result switched_$1 "$(tail -n 1 /sim/out-$1)"
	lines where_$1 cat /sim/where-$1
	result client_ns_$1 "$2"
}}

{booted("magisk")}
"""

# The guard ended, so that it writes the record of every switch.
RECORD = f"""
mv {PROGRAM} {PROGRAM}.kept
kill $(pgrep -x zuzaradozaru)
await_that 30 eval '[ -z "$(pgrep -f "{MODULE_DIR}/service.sh guard")" ]'
result guard_ended $?
lines switches cat {MODULE_DIR}/switches
"""

# Root's own ties to the victim's session: its su handed the victim's pipe,
# reopened through /proc, its own client ended; su run in root's own root
# shell, handed that pipe; and root's su in the mount namespace of the
# victim's client that waits for the owner's answer, its own client ended.
ROOT_S_OWN = "ns=$(toybox readlink /proc/$$/ns/mnt)"
BORROWED = f"""
victim_session
{ROOT_S_OWN}
own_su borrowed /proc/$victim/fd/0 /proc/$victim/fd/1
own_client_ended borrowed

printf 'exec /system/bin/su -c "sh /sim/switch innerbor" <"/proc/$1/fd/0"\n' >/sim/innerbor
/system/bin/su -c "sh /sim/innerbor $victim" </dev/null >/dev/null 2>&1 &
switched innerbor "$ns"

as_app {VICTIM_UID} /system/bin/su -c '/sim/bin/sleep 600; : waits' </dev/null >/dev/null 2>&1 &
waiting {VICTIM_UID} 'waits'
/sim/bin/busybox nsenter -m -t "$(pgrep -U {VICTIM_UID} -f waits | head -n 1)" /system/bin/su -c \
	'until [ -e /sim/go-waiting ]; do /sim/bin/sleep 0.2; done; sh /sim/switch waiting' </dev/null >/dev/null 2>&1 &
own=$!
own_client_ended waiting
"""

# A terminal app's su, then its switch typed into the root shell, whose pty
# the daemon's child opened; a su in that root shell; su -i; su -c from a
# terminal, which hands the terminal as it is. The second app is a terminal
# app too in the first shape, whose pty has the index of the root shell's
# in the other devpts.
ON_TERMINALS = Boot(enforcing=True, properties=PHONE, magisk_su=True, consent=True,
                    timeout=500, case=f"""
{SETUP}
terminal_app decoy {DECOY_UID}
terminal_app caller {CALLER_UID}
type_in caller su
waiting {CALLER_UID} '^su$'
: >{GRANTED}/{DECOY_UID}
type_in decoy "su -c '/sim/bin/sleep 600'"
await_that 30 eval "[ ! -e {GRANTED}/{DECOY_UID} ]"
result decoy $?
grant {CALLER_UID}
type_in caller 'sh /sim/switch pty'
switched pty "$ns"

decoy
type_in caller "su -c 'sh /sim/switch nested'"
switched nested "$ns"

terminal_app caller_i {CALLER_UID}
type_in caller_i "su -i -c 'sh /sim/switch i'"
waiting {CALLER_UID} 'switch i'
decoy
grant {CALLER_UID}
switched i "$ns"

terminal_app caller_c {CALLER_UID}
type_in caller_c "su -c 'sh /sim/switch handed'"
waiting {CALLER_UID} 'switch handed'
decoy
grant {CALLER_UID}
switched handed "$ns"

{BORROWED}
{RECORD}
""")

# magisk su -c; su -c while a third app runs a copy of a shell named su; an
# app's process that carries a module's path as its name and whose own
# child is root, as KernelSU's su leaves it; a root shell's command that
# names a module; a module's own script that the app's su runs with the
# app's PATH, which its command finds the app's program by; and an app
# killed while its root shell runs on; root's own su that runs a module's
# program. Streams /dev/null, as a script's, or pipes, as
# Runtime.exec gives them.
OFF_TERMINALS = Boot(enforcing=True, properties=PHONE, magisk_su=True, consent=True,
                     timeout=500, case=f"""
{SETUP}
as_app {CALLER_UID} /system/bin/sh -c "/sim/bin/sleep 600 | /system/bin/magisk su -c 'sh /sim/switch magisk' 2>&1 |
	/sim/bin/sleep 600" &
waiting {CALLER_UID} 'switch magisk'
decoy
grant {CALLER_UID}
switched magisk "$ns"

as_app {CALLER_UID} /system/bin/su -c 'sh /sim/switch framed' </dev/null >/dev/null 2>&1 &
waiting {CALLER_UID} 'switch framed'
decoy
mkdir -p /data/data/{FRAMER} && chown {FRAMER_UID}:{FRAMER_UID} /data/data/{FRAMER}
as_app {FRAMER_UID} /system/bin/sh -c '/sim/bin/busybox cp /system/bin/sh /data/data/{FRAMER}/su &&
	exec /data/data/{FRAMER}/su -c "/sim/bin/sleep 600; :"' </dev/null >/dev/null 2>&1 &
await_that 30 pgrep -U {FRAMER_UID} -x su >/dev/null
result framer $?
grant {CALLER_UID}
switched framed "$ns"

mkdir -p {INNOCENT} && printf 'id=innocent\\nname=Innocent\\n' >{INNOCENT}/module.prop
/sim/bin/busybox unshare -m /system/bin/sh -c '
	(until [ -e /sim/go-argv0 ]; do /sim/bin/sleep 0.2; done; exec /sim/bin/runcon u:r:su:s0 sh /sim/switch argv0) &
	exec /usr/bin/setpriv --reuid={CALLER_UID} --regid={CALLER_UID} --clear-groups \\
		/sim/bin/runcon u:r:untrusted_app:s0 /sim/bin/busybox sh -c "exec -a {INNOCENT}/x /sim/bin/sleep 600"' &
waiting {CALLER_UID} '^{INNOCENT}/x'
: >/sim/go-argv0
switched argv0 "$ns"

as_app {CALLER_UID} /system/bin/su -c 'sh /sim/switch comment # {INNOCENT}/' </dev/null >/dev/null 2>&1 &
waiting {CALLER_UID} 'switch comment'
grant {CALLER_UID}
switched comment "$ns"

printf 'sleep 0.1\\n' >{INNOCENT}/service.sh
mkdir -p /data/data/{CALLER}/bin && printf 'sh /sim/switch script\\n' >/data/data/{CALLER}/bin/sleep
chmod 755 /data/data/{CALLER}/bin/sleep && chown -R {CALLER_UID}:{CALLER_UID} /data/data/{CALLER}
as_app {CALLER_UID} /system/bin/sh -c 'PATH=/data/data/{CALLER}/bin:$PATH exec /system/bin/su -c \
	"sh {INNOCENT}/service.sh"' </dev/null >/dev/null 2>&1 &
waiting {CALLER_UID} 'service.sh'
grant {CALLER_UID}
switched script "$ns"

as_app {CALLER_UID} /system/bin/sh -c "/sim/bin/sleep 600 | /system/bin/su -c 'until [ -e /sim/killed ];
	do /sim/bin/sleep 0.2; done; sh /sim/switch ended' 2>&1 | /sim/bin/sleep 600" &
waiting {CALLER_UID} 'switch ended'
decoy
grant {CALLER_UID}
kill -9 $(pgrep -U {CALLER_UID})
await_that 30 eval '[ -z "$(pgrep -U {CALLER_UID})" ]'
result killed $?
: >/sim/killed
switched ended "$ns"

{ROOT_S_OWN}
/sim/bin/busybox sh -c 'sh /sim/switch-where posing; exec /usr/bin/setpriv --ruid={VICTIM_UID} --rgid={VICTIM_UID} \
	--clear-groups /sim/bin/switch-posing paced 1' </dev/null >/sim/out-posing 2>&1
switched posing "$ns"
# The same in KernelSU's root domain, su.
/sim/bin/busybox sh -c 'sh /sim/switch-where posingsu; exec /sim/bin/runcon u:r:su:s0 /usr/bin/setpriv \
	--ruid={VICTIM_UID} --rgid={VICTIM_UID} --clear-groups /sim/bin/switch-posingsu paced 1' </dev/null \
	>/sim/out-posingsu 2>&1
switched posingsu "$ns"

/sim/bin/busybox unshare -m /system/bin/sh -c '/sim/bin/busybox mount -t tmpfs tmpfs {INNOCENT} &&
	/sim/bin/busybox cp /sim/bin/switch-tmpfs {INNOCENT}/ && sh /sim/switch-where tmpfs && exec {INNOCENT}/switch-tmpfs paced 1' \
	</dev/null >/sim/out-tmpfs 2>&1 &
await_that 30 [ -e /sim/where-tmpfs ]
ns=$(tail -n 1 /sim/where-tmpfs)
switched tmpfs "$ns"

{ROOT_S_OWN}
innocent_client
own_su untied
own_client_ended untied

mkdir -p {INNOCENT}/system/bin && cp /sim/bin/attacker {INNOCENT}/system/bin/switch-modprog
/system/bin/su -c "sh /sim/switch-where modprog; exec {INNOCENT}/system/bin/switch-modprog paced 1 >/sim/out-modprog 2>&1" \
	</dev/null >/dev/null 2>&1 &
switched modprog "$ns"
{RECORD}
""")

# Magisk's Global mode: every shell in the daemon's mount namespace. An
# app's su on its pipes; root's borrowed pipe of the victim's; root's own
# su, its client ended, a module's client older than its shell.
GLOBAL = Boot(enforcing=True, properties=PHONE, magisk_su=True, consent=True, magisk_global=True,
              timeout=400, case=f"""
{SETUP}
as_app {CALLER_UID} /system/bin/sh -c "/sim/bin/sleep 600 | /system/bin/su -c 'sh /sim/switch gpipe' 2>&1 |
	/sim/bin/sleep 600" &
waiting {CALLER_UID} 'switch gpipe'
decoy
grant {CALLER_UID}
{ROOT_S_OWN}
switched gpipe "$ns"

victim_session
own_su gborrow /proc/$victim/fd/0 /proc/$victim/fd/1
own_client_ended gborrow
innocent_client
own_su guntied
own_client_ended guntied
{RECORD}
""")

BOOTS = {"on terminals": ON_TERMINALS, "off terminals": OFF_TERMINALS, "global": GLOBAL}
# Each shape: the name of the boot it runs in, what the shell's standard
# input is, whom the owner must be told of, and whether that is the
# caller's app.
SHAPES = {
    "pty": ("on terminals", "/sim/magisk/pts/", THROUGH_SU, True),
    "nested": ("on terminals", "/sim/magisk/pts/", f"the app {CALLER}", True),
    "i": ("on terminals", "/sim/magisk/pts/", THROUGH_SU, True),
    "handed": ("on terminals", "/dev/pts/", THROUGH_SU, True),
    "borrowed": ("on terminals", "pipe:", UNKNOWN, False),
    "innerbor": ("on terminals", "pipe:", UNKNOWN, False),
    "waiting": ("on terminals", "/dev/null", UNTIED, False),
    "magisk": ("off terminals", "pipe:", THROUGH_SU, True),
    # /dev/null ties nothing: told as it is, and the apps and the module that
    # the shapes pose as named nowhere.
    "framed": ("off terminals", "/dev/null", UNTIED, False),
    "argv0": ("off terminals", None, f"the app {CALLER}", True),
    "comment": ("off terminals", "/dev/null", UNTIED, False),
    "script": ("off terminals", "/dev/null", UNTIED, False),
    "ended": ("off terminals", "pipe:", ENDED, False),
    "posing": ("off terminals", "/dev/null", POSING, False),
    "posingsu": ("off terminals", "/dev/null", POSING, False),
    "tmpfs": ("off terminals", "/dev/null", ROOT_SHELL, False),
    "untied": ("off terminals", "/dev/null", UNTIED, False),
    # Root's own su runs a program that the module innocent ships: the
    # module is no origin.
    "modprog": ("off terminals", "/dev/null", UNTIED, False),
    "gpipe": ("global", "pipe:", THROUGH_SU, True),
    "gborrow": ("global", "pipe:", UNKNOWN, False),
    "guntied": ("global", "/dev/null", UNTIED, False),
}
# Booted as soon as this is imported, beside the other suites' cases.
booting = boot_all(BOOTS)


def told_of(found):
    """What the guard's record says of each shape's switch: its writer's
    name, after "via", -> the line (中文, English, details)."""
    told = {}
    for line in found.get("switches", ()):
        _, zh, en, details = line.split("\t", 3)
        shape = details.removeprefix("via switch-").partition(",")[0]
        told.setdefault(shape, []).append((zh, en, details))
    return told


class WhoAskedMagisksSu(unittest.TestCase):
    def test_each_shape_took_its_shape(self):
        # The rig's own part, or nothing that the case says counts: each
        # step ran, each shell's input is what its shape gives, and each
        # shell runs in its caller's mount namespace.
        for boot in BOOTS:
            for key, values in booting[boot].result().items():
                if key.startswith(("waiting", "granted_", "decoy", "framer", "killed", "guard_",
                                   "victim", "shell_")):
                    self.assertEqual(set(values), {"0"}, key)
        for shape, (boot, stream, _, _) in SHAPES.items():
            with self.subTest(shape=shape):
                found = booting[boot].result()
                where = found[f"where_{shape}"]
                if stream is not None:
                    self.assertTrue(where[0].startswith(stream), where)
                self.assertEqual(where[1], found[f"client_ns_{shape}"][0])

    def test_the_caller_is_named_and_no_other_app(self):
        told = {}
        for boot in BOOTS:
            told.update(told_of(booting[boot].result()))
        for shape, (boot, _, who, named) in SHAPES.items():
            with self.subTest(shape=shape):
                found = booting[boot].result()
                summary = SUMMARY.fullmatch(found[f"switched_{shape}"][0])
                self.assertIsNotNone(summary, found[f"switched_{shape}"])
                # Undone by a pass whose commands went through the same su.
                self.assertEqual(summary.group(1, 2), ("1", "1"))
                self.assertEqual(len(told.get(shape, ())), 1, told)
                zh, en, details = told[shape][0]
                self.assertIn(who, en)
                self.assertNotIn(GUESS, en)
                self.assertNotIn(DAEMON, en)
                if named:
                    self.assertIn(CALLER, zh)
                # The victim's package only as the uid that root took.
                origin = (zh + en).replace(VICTIM + " 的 uid", "").replace(POSING, "")
                for other in (DECOY, FRAMER, VICTIM, "innocent", "Innocent"):
                    self.assertNotIn(other, origin)


if __name__ == "__main__":
    unittest.main()

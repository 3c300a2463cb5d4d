"""The module zip: what it holds, and its install and boot on a simulated arm64 phone."""

import calendar
import datetime
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile
import zoneinfo

import tzdata
from device import (BUSYBOX, LOG_FOLDER, LOG_PATH, MODULE_DIR, Device, host_tool, managed,
                    needs_all_ids)

ZIP = os.environ.get("MODULE_ZIP", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")
ENTRIES = [
    "META-INF/com/google/android/update-binary",
    "META-INF/com/google/android/updater-script",
    "action.sh",
    "customize.sh",
    "facts.sh",
    "module.prop",
    "sepolicy.rule",
    "service.sh",
    "tell-owner.sh",
    "time-zone.sh",
    "uninstall.sh",
    "webroot/index.html",
    "webroot/kernelsu.js",
    "webroot/page.js",
    "webroot/style.css",
    "zuzaradozaru",
]
SCRIPTS = ["action.sh", "customize.sh", "facts.sh", "service.sh", "tell-owner.sh", "time-zone.sh", "uninstall.sh",
           "META-INF/com/google/android/update-binary"]
UNPACKED = "/data/adb/modules_update/vuzev"
PROGRAM = f"{MODULE_DIR}/zuzaradozaru"
SWITCHED = "SELinux状态已修改为强制执行"
MEDIA_RW = 1023


def zip_entries():
    with zipfile.ZipFile(ZIP) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def module_properties():
    text = zip_entries()["module.prop"].decode()
    return dict(line.split("=", 1) for line in text.splitlines())


def installing(arch="arm64", api="30", boot=False, files=None, **device):
    """A phone that Magisk installs the zip on and, with boot, then boots.

    Booted, the supervisor's first append removes the program, so that it ends
    after its second pass, and its guard with it; every sleep is instant.
    """
    unpacked = {f"{UNPACKED}/{name}": (data, 0o644)
                for name, data in zip_entries().items() if not name.startswith("META-INF/")}
    steps = [managed("magisk", "install", arch, api)] + ([managed("magisk", "boot")] if boot else [])
    device = {"mode": "Permissive", "files": unpacked | (files or {})} | device
    if boot:
        device |= {"instant_sleeps": True, "wait_for_all": True,
                   "after_append": {1: f"rm {PROGRAM}"}, "su_fails_from_append": 2}
    return Device(module_entries=None, log_folder=False, program_path=None, instant_clock=False,
                  manager="magisk", command=[BUSYBOX, "sh", "-c", " && ".join(map(" ".join, steps))],
                  **device)


def logged_time(log):
    """The moment of the only entry of a log, read as UTC."""
    entries = log.decode().splitlines()
    if len(entries) != 1:
        raise AssertionError(f"not one entry: {log!r}")
    return calendar.timegm(time.strptime(entries[0][:24], "%a %b %d %H:%M:%S %Y"))


@unittest.skipUnless(ZIP, "MODULE_ZIP names the zip to test")
class Zip(unittest.TestCase):
    def test_entries_and_properties(self):
        with zipfile.ZipFile(ZIP) as archive:
            self.assertEqual(archive.namelist(), ENTRIES)
        properties = module_properties()
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"project\(zuzaradozaru VERSION (\S+)", f.read())[1]
        self.assertEqual(properties["id"], "vuzev")
        self.assertEqual(properties["version"], version)
        major, minor, patch = map(int, version.split("."))
        self.assertEqual(properties["versionCode"], str(major * 10000 + minor * 100 + patch))
        self.assertTrue(properties["name"] and properties["author"])
        description = properties["description"]
        self.assertRegex(description, "[\u4e00-\u9fff]", "no 中文 in the description")
        self.assertRegex(description, r"[A-Za-z]+ [A-Za-z]+ [A-Za-z]+", "no English in the description")

    def test_binary_is_static_stripped_aarch64(self):
        elf = zip_entries()["zuzaradozaru"]
        self.assertEqual(elf[:5], b"\x7fELF\x02", "not a 64-bit ELF")
        e_type, e_machine = struct.unpack_from("<HH", elf, 16)
        self.assertEqual(e_machine, 183, "not aarch64")
        self.assertIn(e_type, (2, 3))
        (e_phoff,) = struct.unpack_from("<Q", elf, 32)
        (e_shoff,) = struct.unpack_from("<Q", elf, 40)
        e_phentsize, e_phnum, e_shentsize, e_shnum = struct.unpack_from("<HHHH", elf, 54)
        program_headers = [struct.unpack_from("<I", elf, e_phoff + i * e_phentsize)[0]
                           for i in range(e_phnum)]
        self.assertNotIn(3, program_headers, "has an interpreter: not static")
        self.assertIn(0x6474E552, program_headers, "no RELRO")
        section_types = [struct.unpack_from("<I", elf, e_shoff + i * e_shentsize + 4)[0]
                         for i in range(e_shnum)]
        self.assertNotIn(2, section_types, "has a symbol table: not stripped")

    def test_no_path_of_the_build_machine(self):
        for name, data in zip_entries().items():
            with self.subTest(entry=name):
                self.assertNotIn(os.fsencode(SOURCE_DIR), data)

    def test_scripts_are_clean_and_parse_under_mksh(self):
        entries = zip_entries()
        with tempfile.TemporaryDirectory() as scratch:
            for script in SCRIPTS:
                with self.subTest(script=script):
                    path = os.path.join(scratch, os.path.basename(script))
                    with open(path, "wb") as f:
                        f.write(entries[script])
                    checked = subprocess.run([host_tool("shellcheck"), "-s", "sh", path],
                                             capture_output=True, text=True)
                    self.assertEqual(checked.returncode, 0, checked.stdout)
                    parsed = subprocess.run([host_tool("mksh"), "-n", path],
                                            capture_output=True, text=True)
                    self.assertEqual(parsed.returncode, 0, parsed.stderr)

    def test_same_source_gives_the_same_zip(self):
        # Built again from a copy elsewhere, at another time.
        with tempfile.TemporaryDirectory(prefix="elsewhere-") as scratch:
            source = os.path.join(scratch, "source")
            shutil.copytree(SOURCE_DIR, source,
                            ignore=shutil.ignore_patterns("build", ".git", "node_modules"))
            build = os.path.join(scratch, "build")
            for command in (["cmake", "--preset", "arm64", "-B", build, "-DBUILD_TESTING=OFF"],
                            ["cmake", "--build", build, "--target", "module"]):
                subprocess.run(command, cwd=source, check=True, capture_output=True)
            with open(os.path.join(build, "vuzev.zip"), "rb") as again, open(ZIP, "rb") as first:
                self.assertTrue(again.read() == first.read(), "the zips differ")


@unittest.skipUnless(ZIP, "MODULE_ZIP names the zip to test")
@needs_all_ids  # the installer gives the log folder to media_rw
class Install(unittest.TestCase):
    def test_install(self):
        # Without chcon the folder keeps the label that shared storage gives it.
        for selinux, api, missing in ((False, "30", ()), (True, "30", ()), (True, "21", ()),
                                      (True, "30", ("chcon",))):
            with self.subTest(selinux=selinux, api=api, missing=missing):
                files = {"/sys/fs/selinux/enforce": (b"1", 0o644)} if selinux else {}
                outcome = installing(api=api, files=files, missing=missing).run()
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                self.assertEqual(outcome.stdout, f"- 日志 / log: {LOG_PATH}\n".encode())
                self.assertEqual(outcome.stderr, b"")
                self.assertEqual(outcome.module_dir, ["action.sh", "customize.sh", "facts.sh", "module.prop",
                                                      "sepolicy.rule", "service.sh",
                                                      "tell-owner.sh", "time-zone.sh",
                                                      "uninstall.sh", "webroot", "zuzaradozaru"])
                self.assertEqual(oct(outcome.data[PROGRAM].st_mode), oct(0o100755))
                self.assertNotIn(UNPACKED, outcome.data)
                folder = outcome.data[LOG_FOLDER]
                self.assertEqual(oct(folder.st_mode), oct(stat.S_IFDIR | 0o2770))
                self.assertEqual((folder.st_uid, folder.st_gid), (MEDIA_RW, MEDIA_RW))
                # The list shows the module's own description until it boots.
                self.assertEqual(outcome.module_prop, zip_entries()["module.prop"])
                # Labelled before it is renamed into place.
                label = f"[u:object_r:media_rw_data_file:s0][{LOG_FOLDER}.new]"
                self.assertEqual(outcome.chcon, [label] if selinux and not missing else [])

    def test_boot_starts_the_supervisor_at_once(self):
        before = time.time()
        # Boot has not completed yet.
        outcome = installing(boot=True).run()
        self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
        # Its first pass: switched to enforcing, and logged it.
        self.assertEqual(outcome.setenforce, ["[1]"])
        self.assertRegex(outcome.log.decode(), f"^[^\n]{{24}} {SWITCHED}\n$")
        self.assertLess(abs(logged_time(outcome.log) - before), 120)
        self.assertEqual(outcome.su[0], f"[-c][ls {MODULE_DIR}/]")
        # The list told of the switch, and that the guard ended with the program.
        shipped = zip_entries()["module.prop"].decode()
        self.assertRegex(outcome.module_prop.decode(), "^" + re.escape(shipped).replace(
            "description=", "description=【未运行 not running · 上次检查 last pass: SELinux 强制 enforcing · "
            r"改回 switched back 1 · 无法改回 could not 0 · 最近 last \d{4}-\d\d-\d\d \d\d:\d\d】") + "$")
        self.assertEqual(outcome.killall, [])
        # Nothing slept before it started: its own sleep after the first
        # append is the only one.
        self.assertEqual(outcome.other_sleeps, [("zuzaradozaru", 60.0)])
        entries = outcome.data[LOG_PATH]
        self.assertEqual((entries.st_uid, entries.st_gid, oct(entries.st_mode)),
                         (0, MEDIA_RW, oct(stat.S_IFREG | 0o660)))

    def test_phones_before_android_10_have_only_system_bin_sh(self):
        for api in ("21", "23", "28"):
            with self.subTest(api=api):
                outcome = installing(api=api, boot=True, bin_sh=False).run()
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                self.assertEqual(outcome.setenforce, ["[1]"])
                self.assertRegex(outcome.log.decode(), f"^[^\n]{{24}} {SWITCHED}\n$")

    def test_log_is_in_the_phones_local_time(self):
        for zone in ("Asia/Shanghai", "America/St_Johns", "Europe/Berlin", "UTC"):
            with self.subTest(zone=zone):
                before = time.time()
                outcome = installing(boot=True, properties={"persist.sys.timezone": zone},
                                     files={tzdata.PATH: (tzdata.android_tzdata(), 0o644)}).run()
                self.assertEqual(outcome.ended, "exit 0", outcome.stderr)
                offset = zoneinfo.ZoneInfo(zone).utcoffset(datetime.datetime.now())
                self.assertLess(abs(logged_time(outcome.log) - (before + offset.total_seconds())),
                                120)

    def test_phones_it_cannot_run_on(self):
        cases = [  # arch, API, a system shell, what customize.sh says
            ("x64", "30", True, "! vuzev 只能装在 arm64 手机上，这台是 x64 / "
                                 "vuzev needs an arm64 phone, this one is x64"),
            ("arm", "30", True, "! vuzev 只能装在 arm64 手机上，这台是 arm / "
                                 "vuzev needs an arm64 phone, this one is arm"),
            ("arm64", "19", True, "! vuzev 需要 Android 5.0 (API 21) 或更高版本，这台是 API 19 / "
                                   "vuzev needs Android 5.0 (API 21) or later, this phone has API 19"),
            ("arm64", "20", True, "! vuzev 需要 Android 5.0 (API 21) 或更高版本，这台是 API 20 / "
                                   "vuzev needs Android 5.0 (API 21) or later, this phone has API 20"),
            ("arm64", "28", False, "! 这台手机既没有 /bin/sh 也没有 /system/bin/sh，无法运行本程序的命令 / "
                                    "this phone has neither /bin/sh nor /system/bin/sh to run the "
                                    "supervisor's commands"),
        ]
        for arch, api, shell, message in cases:
            with self.subTest(arch=arch, api=api, shell=shell):
                outcome = installing(arch, api, bin_sh=shell, missing=() if shell else ("sh",)).run()
                self.assertEqual(outcome.stdout, (message + "\n").encode())
                self.assertEqual(outcome.ended, "exit 1")
                self.assertEqual([p for p in outcome.data if "vuzev" in p], [])
                self.assertEqual(outcome.su, [])

    def test_refused_where_the_log_folder_cannot_be_made(self):
        # Shared storage takes nothing before the owner's first unlock.
        outcome = installing(locked=True).run()
        self.assertEqual(outcome.stdout.decode(), f"! 无法创建日志文件夹 {LOG_FOLDER} / "
                                                  f"cannot create the log folder {LOG_FOLDER}\n")
        self.assertEqual(outcome.ended, "exit 1")
        self.assertEqual([p for p in outcome.data if "vuzev" in p], [])

    def test_what_stands_where_the_log_folder_goes_is_taken_away(self):
        # A file there, left by an app: the folder is made in its place.
        outcome = installing(files={LOG_FOLDER: (b"", 0o644)}).run()
        self.assertEqual(outcome.ended, "exit 0", outcome.stdout)
        self.assertTrue(stat.S_ISDIR(outcome.data[LOG_FOLDER].st_mode))


class UpdateBinary(unittest.TestCase):
    """The installer stub hands the zip to the manager's own installer."""

    @unittest.skipUnless(ZIP, "MODULE_ZIP names the zip to test")
    def test_hands_over_to_the_manager(self):
        stub = zip_entries()["META-INF/com/google/android/update-binary"]
        cases = [  # the manager's version, what the stub then does
            ("27000", "install_module /sim/vuzev.zip 7\n", "exit 0"),
            ("20300", "*******************************\n Please install Magisk v20.4+! \n"
                      "*******************************\n", "exit 1"),
        ]
        for version, printed, ended in cases:
            with self.subTest(version=version):
                functions = (f"MAGISK_VER_CODE={version}\n"
                             'install_module() { echo "install_module $ZIPFILE $OUTFD"; }\n')
                outcome = Device(module_entries=None, program_path=None, instant_clock=False, files={
                    "/sim/update-binary": (stub, 0o755),
                    "/data/adb/magisk/util_functions.sh": (functions.encode(), 0o644),
                }, command=["/system/bin/sh", "/sim/update-binary", "3", "7", "/sim/vuzev.zip"]).run()
                self.assertEqual(outcome.stdout.decode(), printed)
                self.assertEqual(outcome.ended, ended)


if __name__ == "__main__":
    unittest.main()

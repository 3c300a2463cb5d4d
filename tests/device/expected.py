"""What the supervisor prints, logs and runs on the simulated phone, as the tests expect it."""

import calendar

from device import CLOCK_START, LOG_FOLDER, LOG_PATH, MODULE_DIR, ctime

LISTING = b"module.prop\nservice.sh\nzuzaradozaru\n"
INSTALLED = ["module.prop", "service.sh", "zuzaradozaru"]
# Mon Jan  4 00:00:00 2027 UTC: a day of one digit.
JANUARY_4 = calendar.timegm((2027, 1, 4, 0, 0, 0))
# Where the program runs from when the module directory no longer holds it.
ELSEWHERE = "/sim/bin/zuzaradozaru"

ALREADY = "SELinux状态已为强制执行"
SWITCHED = "SELinux状态已修改为强制执行"
NOT_SWITCHED = "SELinux状态无法修改为强制执行"
CLEARED = "文件删除成功\n"
WRITTEN = "文件写入成功\n"
NOT_WRITTEN = "无法写入文件\n".encode()
# The log folder made read-only, and the shell's message where an append meets it.
READ_ONLY_FOLDER = f"/usr/bin/mount --bind -o ro {LOG_FOLDER} {LOG_FOLDER}"
READ_ONLY = f"W: sh: {LOG_PATH}: create: Read-only file system\n".encode()
# Before the command that the supervisor ended at its deadline.
TIMED_OUT = "命令30秒内未结束，已终止："
# The log cannot be written yet: the entries that wait for it, counted.
HELD = "日志暂不能写入（开机后尚未解锁，或日志文件夹尚未建好），暂存的条目数："
# The append of held entries failed: they wait for the next pass.
FLUSH_FAILED = "暂存的条目未能写入日志，留待下次检查再写，暂存的条目数："
# An append failed on a log too large for the supervisor's own: it is
# started afresh.
LOG_CHANGED = ("日志已被他人改动，无法再追加，重新开始记录\tthe log was changed by someone else so that nothing can "
               "be appended to it: it is started afresh\n")
NOT_UNINSTALLED = "模块目录的列表中没有本程序，但程序文件仍在：模块未卸载，继续守护\n"
# Before who switched SELinux to permissive: "中文<TAB>English<TAB>details".
ORIGIN = "SELinux已被切换为宽容模式："


def again(same, unread):
    """The supervisor's line of switches counted rather than told one by one:
    by the writer told just before, and by writers that it could not read."""
    return (f"SELinux再次被切换为宽容模式：同一切换者 {same} 次，未能读出切换者 {unread} 次\t"
            f"switched to permissive again: {same}× by the same writer, {unread}× by writers that "
            "could not be read")


CANNOT_TELL = ("无法得知是谁切换了SELinux：读不到内核的审计记录\tcannot tell who switches SELinux: "
               "the kernel's audit records cannot be read\n")
# The device has no selinuxfs: only the passes switch SELinux back.
NO_REFLEX = ("SELinux无法即刻改回强制执行，只由检查改回：无法以写入方式打开/sys/fs/selinux/enforce\t"
             "SELinux cannot be switched back at once, only by the passes: "
             "/sys/fs/selinux/enforce cannot be opened for writing (No such file or directory)\n")

# The policy's permissive domains (PermissiveDomains.cpp): the baseline
# (then the names, or 无 / none), each found beyond it ("发现宽容域：DOMAIN"
# TAB origin), each enforcing again, a load that added none (then its origin).
POLICY_BASELINE = "本机与管理器自有的宽容域："
POLICY_BASELINE_ENGLISH = "permissive domains of the phone's and the manager's own: "
FOUND_PERMISSIVE = "发现宽容域："
ENFORCING_AGAIN = "宽容域已恢复强制执行："
LOADED_NOTHING_ADDED = "策略已加载，未增加宽容域："
POLICY_UNREADABLE = "无法读取策略\tcannot read the policy: "
# The device has no selinuxfs: no policy to read.
NO_POLICY = (POLICY_UNREADABLE
             + "/sys/fs/selinux/policy cannot be opened: No such file or directory\n")
ASKED_IN_RULE = " 在其sepolicy.rule中要求"
ASKED_IN_RULE_ENGLISH = ", asked for in its sepolicy.rule"
NO_RULE_ASKS = ("守护启动前已被设为宽容，没有模块的规则要求它\tmade permissive before the guard "
                "started; no module's rule asks for it\tno sepolicy.rule of a module switched on "
                "names it")
CHANGED_IN_PLACE_UNKNOWN = ("不明：无法得知是谁改了策略\tunknown: who changed the policy could not be "
                            "told\tKernelSU changes it in place, which the kernel records "
                            "nowhere, and no ksud that asks for it ran as it was announced")
LOADER_UNKNOWN = ("不明：内核没有记下加载者\tunknown: the kernel does not record the loader\tits record "
                  "was lost (the audit rate limit, a full socket), or the module's sepolicy.rule was not applied")


def baseline(names):
    """The line of the phone's and the manager's own permissive domains."""
    shown = " ".join(names)
    return (f"{POLICY_BASELINE}{shown or '无'}\t{POLICY_BASELINE_ENGLISH}{shown or 'none'}\n")


LIST_CALL = f"[-c][ls {MODULE_DIR}/]"
GETENFORCE_CALL = "[-c][getenforce]"
SETENFORCE_CALL = "[-c][setenforce 1]"
REMOVE_CALL = f"[-c][rm -r {MODULE_DIR}/]"


def looked(listing=LISTING):
    """What every run prints up to its module check: the banner and the listing."""
    return (CLEARED + "当前文件名：src/Main.cpp\n").encode() + listing + b"\n"


def start(listing=LISTING, listed=True, policy=NO_POLICY, records=False):
    """What a run that guards prints before its first pass; the device's
    kernel gives it no audit records unless records (its kernel sockets the
    stand-in's), and it has no selinuxfs: no policy unless the case gives
    one, whose lines are then policy."""
    return (looked(listing) + (b"" if listed else NOT_UNINSTALLED.encode())
            + ("" if records else CANNOT_TELL).encode() + (NO_REFLEX + policy).encode())


def entry(number, status, start=CLOCK_START):
    return f"{ctime(start + 60 * (number - 1))} {status}"


def append_line(number, status, start=CLOCK_START):
    return f"su -c 'echo \"{entry(number, status, start)}\"' >> {LOG_PATH}\n"


def flush_line(numbered_statuses, start=CLOCK_START):
    """The one append that writes held entries, as the console shows it."""
    lines = "\n".join(entry(n, status, start) for n, status in numbered_statuses)
    return f"su -c 'echo \"{lines}\"' >> {LOG_PATH}\n"


def flush_call(numbered_statuses, start=CLOCK_START):
    """The same append as su records it: a line of the calls for each entry."""
    lines = "\n".join(entry(n, status, start) for n, status in numbered_statuses)
    return f'[-c][echo "{lines}"]'.splitlines()


def held(statuses, first=1):
    """The console of passes whose entries wait for the log, numbered from first on."""
    return "".join(f"{status}\n{HELD}{number}\n"
                   for number, status in enumerate(statuses, first)).encode()


def passes(statuses, first=1, cleared_at=(), start=CLOCK_START):
    """The console of passes that all append, numbered from first on."""
    out = ""
    for number, status in enumerate(statuses, first):
        if number in cleared_at:
            out += CLEARED
        out += status + "\n" + append_line(number, status, start) + WRITTEN
    return out.encode()


def failing_pass(number, status, start=CLOCK_START):
    """The console of a pass whose append fails (stdout only)."""
    return (status + "\n" + append_line(number, status, start)).encode()


def log(numbered_statuses, start=CLOCK_START):
    return "".join(entry(n, s, start) + "\n" for n, s in numbered_statuses).encode()


def pass_calls(number, status):
    switch = [SETENFORCE_CALL] if status != ALREADY else []
    return [GETENFORCE_CALL, *switch, f'[-c][echo "{entry(number, status)}"]']

"""A few passes of the supervisor on a permissive simulated phone: its console, then its log."""

import sys

from device import LOG_PATH, MODULE_DIR, Device

PASSES = 5

out = sys.stdout.buffer
out.write(f"""Running the supervisor, {MODULE_DIR}/zuzaradozaru as it is built for this machine,
on a simulated phone whose SELinux is permissive. It clears its log, prints the
file it was built from and lists its module's directory, then makes a pass a
minute: it reads the mode through su, switches it to enforcing when it is not,
and appends a line to its log. The minutes pass at once here; the phone shuts
down after {PASSES} passes.
== the supervisor's console (its messages are Chinese, as on the phone) ==
""".encode())
out.flush()
outcome = Device(mode="Permissive", shut_down_in_sleep=PASSES).run(one_stream=True)
out.write(outcome.stdout)
out.write(f"== {LOG_PATH}, the log it wrote ==\n".encode())
out.write(outcome.log or b"(no log)\n")
switched = outcome.stdout.splitlines().count("SELinux状态已修改为强制执行".encode())
entries = len((outcome.log or b"").splitlines())
out.write(f"""== what happened ==
{entries} passes logged their entry ("文件写入成功": written) in {LOG_PATH};
{switched} found SELinux permissive and switched it back ("SELinux状态已修改为强制执行"),
the others found it enforcing ("SELinux状态已为强制执行"). The simulated phone, its log
with it, is gone now; on a phone the log stays in shared storage. tests/run runs every case.
""".encode())

// Who switched SELinux, as the console tells it, from what the kernel's
// record names.
#pragma once

#include <string>

#include <sys/types.h>

// Who switched, as the console tells it: "中文\tEnglish\tdetails", from the
// writer's pid, program name and context as the kernel's record gives them,
// and when it made the record (as auditTime gives it): a process at that pid
// that started after the record, or that is in another context now, is not
// the writer, whatever its threads are called.
// The writer is read first: it may end at any moment. Of the chain, an app
// tells most; then the caller of Magisk's su, where its client was tied to
// the shell: whatever the shell then ran, a module's script too, ran for
// that caller, in its environment; then a module, where the manager ran its
// file, then the root manager's boot script, then a caller of Magisk's su
// found otherwise (a module's file that the shell ran in the details), then
// the root manager or a root shell, with a module's file that it ran.
std::string whoSwitched(pid_t writer, const std::string &program, const std::string &context,
	long long recordedMillis);

// Who switched SELinux. Under the module's auditallow rule the kernel logs
// each write of SELinux's mode as an AVC record that names the writer (its
// pid, program name and context), then a record of the new mode (1404).
// Read at once, the writer's /proc and its parents' tell where the switch
// came from: a module, an app, the root manager, a root shell. Magisk's su
// has its daemon fork the shell that runs the command, so the one who asked
// is found by what it shares with that shell. All of it is outside text: it
// is shown as visible text, cut short, and never run.
//
// This file picks the origin that the console tells; the records are read
// by KernelEvents.cpp and AuditRecords.cpp, the chain by Chain.cpp, the
// origins on it named by Origin.cpp, the caller of Magisk's su found by
// MagiskSuCaller.cpp.

#include "WhoSwitched.h"

#include <cstddef>
#include <vector>

#include <unistd.h>

#include "Chain.h"
#include "MagiskSuCaller.h"
#include "Origin.h"
#include "Processes.h"
#include "Text.h"

namespace {

// Whether the process that holds the record's pid now may be the one that
// wrote it, its name aside. A name is no proof: every app has threads called
// HeapTaskDaemon or RenderThread, and root that wrote under such a name, then
// ended, may have another app's process take its pid (ns_last_pid, then an
// activity of the app's that zygote forks) while the guard is held up. So
// the process must have started before the record was made, and be in the
// record's context still. A true writer's start comes out no later than its
// write, which the record's coarse wall clock (a tick behind at most, its
// milliseconds cut) may put a few milliseconds before: margin covers that,
// and the wall clock's slewing while the guard is held up. The contexts are
// compared but where the kernel tells none at all, the supervisor's own too.
bool mayHaveWritten(const Process &process, const std::string &context, long long recordedMillis)
{
	constexpr long long marginMillis = 100;
	const bool contextsTold = !process.context.empty() || !contextOf(getpid()).empty();
	return startedAtMillis(process.started) <= recordedMillis + marginMillis &&
		(!contextsTold || process.context == context);
}

} // namespace

std::string whoSwitched(pid_t writer, const std::string &program, const std::string &context,
	long long recordedMillis)
{
	const std::vector<Process> chain = chainOf(writer);
	// A pid that now belongs to another program is the writer's no more.
	constexpr std::size_t nameBytes = 15;
	const std::string thread = program.substr(0, nameBytes);
	const bool ended = chain.empty() ||
		(chain.front().name != thread && !hasThreadNamed(writer, thread)) ||
		!mayHaveWritten(chain.front(), context, recordedMillis);
	std::string details = "via " + visibleText(program, shownWord) + ", pid " +
		std::to_string(writer) + ", " + visibleText(context, shownContext);
	if (ended)
		return "已结束的进程 " + visibleText(program, shownWord) +
			"\ta process that had ended before it could be read\t" + details;
	const Process &switcher = chain.front();
	if (!switcher.commandLine.empty())
		details += ", command line: " + visibleText(switcher.commandLine, shownLine);
	std::string origin = appOnChain(chain);
	bool tied = false;
	std::string alive;
	const std::string throughSu = origin.empty() ? callerThroughSu(chain, tied, alive) : "";
	if (!alive.empty())
		details += ", su clients then: " + alive;
	if (tied)
		origin = throughSu;
	if (origin.empty())
		origin = moduleOnChain(chain);
	if (origin.empty())
		origin = bootScriptOnChain(chain);
	if (origin.empty() && !throughSu.empty()) {
		origin = throughSu;
		const std::string ran = modulesFileOn(chain);
		if (!ran.empty())
			details += ", its shell ran " + ran.substr(ran.find('\t') + 1);
	}
	if (origin.empty())
		origin = rootOnChain(chain);
	return origin + "\t" + details;
}

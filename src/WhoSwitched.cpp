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

#include "Chain.h"
#include "MagiskSuCaller.h"
#include "Origin.h"
#include "Processes.h"
#include "Text.h"

std::string whoSwitched(pid_t writer, const std::string &program, const std::string &context)
{
	const std::vector<Process> chain = chainOf(writer);
	// A pid that now belongs to another program is the writer's no more.
	constexpr std::size_t nameBytes = 15;
	const std::string thread = program.substr(0, nameBytes);
	const bool ended =
		chain.empty() || (chain.front().name != thread && !hasThreadNamed(writer, thread));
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

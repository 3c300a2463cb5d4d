// A writer's chain, read at once, as its processes may end at any moment.
// What a process of it is, Processes.cpp and Scripts.cpp read; what the chain
// tells of the switch's origin is Origin.cpp's and MagiskSuCaller.cpp's.
#include "Chain.h"

#include <algorithm>

#include "Scripts.h"
#include "Text.h"

std::vector<Process> chainOf(pid_t writer)
{
	std::vector<Process> chain;
	for (pid_t pid = writer; pid > 0 && chain.size() < chainLength;) {
		const std::string proc = "/proc/" + std::to_string(pid);
		const std::string status = readBounded(proc + "/status", procFileBytes);
		if (status.empty())
			break;
		const std::vector<std::string> streams = {tieOf(proc + "/fd/0", true),
			tieOf(proc + "/fd/1", true), tieOf(proc + "/fd/2", true)};
		std::string line = readBounded(proc + "/cmdline", procFileBytes);
		std::vector<std::string> words;
		for (std::size_t start = 0; start < line.size();) {
			const std::size_t end = std::min(line.find('\0', start), line.size());
			words.push_back(line.substr(start, end - start));
			start = end + 1;
		}
		std::replace(line.begin(), line.end(), '\0', ' ');
		line.erase(line.find_last_not_of(' ') + 1);
		const std::string program = linkOf(proc + "/exe", procFileBytes);
		const FileId programFile = fileOf(proc + "/exe");
		const std::string context = contextOf(pid);
		chain.push_back({pid, lineValue(status, "Name:\t"), line, program,
			number(lineValue(status, "Uid:\t")), streams, startOf(pid), programFile,
			fileOf(proc + "/ns/mnt"), scriptOf(pid, program, programFile, words),
			context});
		pid = static_cast<pid_t>(number(lineValue(status, "PPid:\t")));
	}
	return chain;
}

// Which script a shell runs: only where root placed the shell and the
// script, and nothing in the caller's environment can run first. What the
// script tells of a switch's origin is Origin.cpp's.
#include "Scripts.h"

#include <algorithm>
#include <initializer_list>

namespace {

// The part of a path after its last "/".
std::string lastPart(const std::string &path)
{
	return path.substr(path.rfind('/') + 1);
}

} // namespace

std::string scriptOf(pid_t shell, const std::string &program, const FileId &programFile,
	const std::vector<std::string> &words)
{
	const bool rootsProgram =
		program.rfind("/system/", 0) == 0 || program.rfind("/data/adb/", 0) == 0;
	const std::string proc = "/proc/" + std::to_string(shell);
	if (!rootsProgram || programFile == FileId{} || fileOf(program) != programFile ||
		words.empty() || words[0].rfind('-', 0) == 0 ||
		fileOf(proc + "/ns/mnt") != fileOf("/proc/1/ns/mnt"))
		return "";
	const auto isOneOf = [](const std::string &word,
				     std::initializer_list<const char *> names) {
		return std::any_of(
			names.begin(), names.end(), [&](const char *name) { return word == name; });
	};
	std::size_t operand = 1;
	if (lastPart(program) == "busybox") {
		// BusyBox runs the applet that argv[0] names, or the next word
		// where that is busybox itself.
		std::string applet = lastPart(words[0]);
		if (applet == "busybox") {
			applet = words.size() > 1 ? words[1] : "";
			operand = 2;
		}
		if (!isOneOf(applet, {"sh", "ash"}))
			return "";
	} else if (!isOneOf(lastPart(program), {"sh", "mksh", "dash", "ash"})) {
		return "";
	}
	if (operand >= words.size() || words[operand].rfind('/', 0) != 0)
		return "";
	const std::string &script = words[operand];
	const std::string parted = script + "/";
	const bool plain =
		parted.find("/./") == std::string::npos && parted.find("/../") == std::string::npos;
	const FileId placed = fileOf(script);
	const bool same = placed != FileId{} && fileOf(proc + "/root" + script) == placed;
	return plain && same ? script : "";
}

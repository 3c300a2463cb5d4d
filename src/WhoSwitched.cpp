// Who switched SELinux. Under the module's auditallow rule the kernel logs
// each write of SELinux's mode as an AVC record that names the writer (its
// pid, program name and context), then a record of the new mode (1404).
// Read at once, the writer's /proc and its parents' tell where the switch
// came from: a module, an app, the root manager, a root shell. Magisk's su
// has its daemon fork the shell that runs the command, so the one who asked
// is found by what it shares with that shell. All of it is outside text: it
// is shown as visible text, cut short, and never run.
#include "WhoSwitched.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <unistd.h>

// Each record of a datagram of the audit socket: its type, and its text up
// to a NUL. What does not fit the datagram ends the walk.
std::vector<std::pair<std::uint16_t, std::string>> auditRecordsOf(
	const char *datagram, std::size_t length)
{
	std::vector<std::pair<std::uint16_t, std::string>> records;
	std::size_t offset = 0;
	while (length - offset >= sizeof(nlmsghdr)) {
		nlmsghdr header = {};
		std::memcpy(&header, datagram + offset, sizeof header);
		if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset)
			break;
		const char *text = datagram + offset + NLMSG_HDRLEN;
		const std::size_t size = header.nlmsg_len - NLMSG_HDRLEN;
		const void *nul = std::memchr(text, '\0', size);
		records.emplace_back(header.nlmsg_type,
			std::string(text,
				nul == nullptr ? size
					       : static_cast<std::size_t>(
							 static_cast<const char *>(nul) - text)));
		// The kernel pads each message to 4 bytes, but for the last.
		const std::size_t next = NLMSG_ALIGN(header.nlmsg_len);
		if (next >= length - offset)
			break;
		offset += next;
	}
	return records;
}

// The value of name= in a record, as the kernel wrote it: up to the next
// space, or a quoted text without its quotes; "" where it is missing.
std::string auditField(const std::string &record, const std::string &name)
{
	for (std::size_t found = record.find(name + "="); found != std::string::npos;
		found = record.find(name + "=", found + 1)) {
		if (found != 0 && record[found - 1] != ' ')
			continue;
		const std::size_t start = found + name.size() + 1;
		if (start < record.size() && record[start] == '"') {
			const std::size_t end = record.find('"', start + 1);
			return record.substr(
				start + 1, end == std::string::npos ? end : end - start - 1);
		}
		return record.substr(start, record.find(' ', start) - start);
	}
	return "";
}

// A text that the kernel quotes, or writes in hex where it holds a space, a
// quote or a byte outside ASCII's printable ones.
std::string auditText(const std::string &record, const std::string &name)
{
	std::string value = auditField(record, name);
	const bool quoted = record.find(" " + name + "=\"") != std::string::npos;
	if (quoted || value.size() % 2 != 0 ||
		!std::all_of(value.begin(), value.end(),
			[](unsigned char digit) { return std::isxdigit(digit) != 0; }))
		return value;
	constexpr int hex = 16;
	std::string text;
	for (std::size_t digits = 0; digits < value.size(); digits += 2)
		text += static_cast<char>(std::stoi(value.substr(digits, 2), nullptr, hex));
	return text;
}

namespace {

// The forms of a UTF-8 character that is shown as it is: its first byte,
// the range of the byte after it (which leaves out the C1 controls, the
// overlong forms and the surrogates), and its length. ASCII's printable
// characters are the first.
struct CharacterForm {
	unsigned char firstFrom, firstTo, secondFrom, secondTo;
	std::size_t length;
};
constexpr CharacterForm characterForms[] = {
	{0x20, 0x7E, 0x00, 0xFF, 1},
	{0xC2, 0xC2, 0xA0, 0xBF, 2},
	{0xC3, 0xDF, 0x80, 0xBF, 2},
	{0xE0, 0xE0, 0xA0, 0xBF, 3},
	{0xE1, 0xEC, 0x80, 0xBF, 3},
	{0xED, 0xED, 0x80, 0x9F, 3},
	{0xEE, 0xEF, 0x80, 0xBF, 3},
	{0xF0, 0xF0, 0x90, 0xBF, 4},
	{0xF1, 0xF3, 0x80, 0xBF, 4},
	{0xF4, 0xF4, 0x80, 0x8F, 4},
};
constexpr unsigned char continuationFrom = 0x80;
constexpr unsigned char continuationTo = 0xBF;

// The bidirectional controls, U+202A to U+202E and U+2066 to U+2069, by
// their second and third bytes in UTF-8 (the first is E2): shown, they would
// reorder how the rest of the line reads.
struct BidiControls {
	unsigned char second, thirdFrom, thirdTo;
};
constexpr BidiControls bidiControls[] = {{0x80, 0xAA, 0xAE}, {0x81, 0xA6, 0xA9}};
constexpr unsigned char bidiFirst = 0xE2;

// The length of the character at text[start], where it is one that may be
// shown as it is; 0 otherwise.
std::size_t shownCharacter(const std::string &text, std::size_t start)
{
	const auto byteAt = [&](std::size_t offset) {
		return start + offset < text.size()
			? static_cast<unsigned char>(text[start + offset])
			: 0U;
	};
	for (const BidiControls &controls : bidiControls) {
		const bool isControl = byteAt(0) == bidiFirst && byteAt(1) == controls.second &&
			byteAt(2) >= controls.thirdFrom && byteAt(2) <= controls.thirdTo;
		if (isControl)
			return 0;
	}
	for (const CharacterForm &form : characterForms) {
		if (byteAt(0) < form.firstFrom || byteAt(0) > form.firstTo)
			continue;
		if (form.length == 1)
			return 1;
		bool whole = byteAt(1) >= form.secondFrom && byteAt(1) <= form.secondTo;
		for (std::size_t offset = 2; offset < form.length; ++offset)
			whole = whole && byteAt(offset) >= continuationFrom &&
				byteAt(offset) <= continuationTo;
		return whole ? form.length : 0;
	}
	return 0;
}

} // namespace

// The text as it can be shown anywhere: ASCII's control codes as ^X, other
// bytes that are no character to show as ?, at most longest bytes of it and
// then "…". Nothing in it can start a new line or steer a terminal.
std::string visibleText(const std::string &text, std::size_t longest)
{
	std::string shown;
	for (std::size_t start = 0; start < text.size();) {
		const std::size_t size = shownCharacter(text, start);
		const auto byte = static_cast<unsigned char>(text[start]);
		std::string piece = text.substr(start, size);
		// As cat -v shows them: ESC as ^[, DEL as ^?.
		constexpr unsigned char deleteCode = 0x7F;
		constexpr unsigned char controlFlip = 0x40;
		if (size == 0 && (byte < ' ' || byte == deleteCode))
			piece = {'^', static_cast<char>(byte ^ controlFlip)};
		else if (size == 0)
			piece = "?";
		if (shown.size() + piece.size() > longest)
			return shown + "…";
		shown += piece;
		start += size == 0 ? 1 : size;
	}
	return shown;
}

// The value of a line "key" and a separator, up to the line's end or a
// tab: "Name:\t" of /proc/PID/status, "name=" of module.prop.
std::string lineValue(const std::string &text, const std::string &key)
{
	const std::size_t found = ("\n" + text).find("\n" + key);
	if (found == std::string::npos)
		return "";
	const std::size_t start = found + key.size();
	std::string value = text.substr(start, text.find_first_of("\t\n", start) - start);
	// A line that ends as on Windows, CR LF: the CR is the line's end too.
	if (!value.empty() && value.back() == '\r' && start + value.size() < text.size())
		value.pop_back();
	return value;
}

// At most that many bytes of the file, a piece at a time: a bound of
// megabytes costs only what the file holds, which the heap would keep. ""
// where it cannot be read. A FIFO is not waited for: nothing that a module
// leaves in its directory may hold up the pass.
std::string readBounded(const std::string &path, std::size_t longest)
{
	std::string text;
	const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (file < 0)
		return text;
	constexpr std::size_t pieceSize = 4096;
	char piece[pieceSize];
	for (ssize_t size = 1; size > 0 || (size < 0 && errno == EINTR);) {
		size = read(file, piece, std::min(pieceSize, longest - text.size()));
		if (size > 0)
			text.append(piece, static_cast<std::size_t>(size));
	}
	close(file);
	return text;
}

namespace {

// What is read of a file of /proc, and of outside text what is shown, in bytes.
constexpr std::size_t procFileBytes = 4096;
constexpr std::size_t propertiesBytes = 65536;
constexpr std::size_t packagesBytes = 4 << 20;
constexpr std::size_t shownName = 60;
constexpr std::size_t shownWord = 40;
constexpr std::size_t shownContext = 80;
constexpr std::size_t shownLine = 120;
// The writer and at most that many of its parents are looked at.
constexpr std::size_t chainLength = 16;
// Android's uids: per user 100000 of them, the apps' from 10000 on.
constexpr long uidsPerUser = 100000;
constexpr long firstAppId = 10000;
constexpr int decimal = 10;

long number(const std::string &text)
{
	return std::strtol(text.c_str(), nullptr, decimal);
}

// A module's id, taken from a path below /data/adb/modules/, if it is one
// that names a module's directory and nothing else.
std::string moduleIn(const std::string &text)
{
	const std::string modules = "/data/adb/modules/";
	const std::size_t found = text.find(modules);
	if (found == std::string::npos)
		return "";
	const std::size_t start = found + modules.size();
	const std::string module = text.substr(start, text.find_first_of("/ ", start) - start);
	const bool plain = !module.empty() && module != "." && module != ".." &&
		std::all_of(module.begin(), module.end(), [](unsigned char letter) {
			return std::isalnum(letter) != 0 || letter == '.' || letter == '_' ||
				letter == '-';
		});
	return plain ? module : "";
}

// The package of an app id, from the list the package manager keeps: its
// lines begin with the package's name and its app id.
std::string packageOf(long appId)
{
	const std::string list = readBounded("/data/system/packages.list", packagesBytes);
	for (std::size_t start = 0; start < list.size();) {
		std::size_t end = list.find('\n', start);
		if (end == std::string::npos)
			end = list.size();
		const std::string line = list.substr(start, end - start);
		const std::size_t space = line.find(' ');
		if (space != std::string::npos && number(line.substr(space + 1)) == appId)
			return line.substr(0, space);
		start = end + 1;
	}
	return "";
}

// What the descriptor is, where it is a pipe or a socket, which only the
// processes that were handed it hold: "pipe:[INODE]" or "socket:[INODE]".
// "" for anything else: a file or a device (/dev/null, /dev/zero, a
// terminal) that any process may open for itself; the manager gives every
// script it starts /dev/zero and /dev/null.
std::string connectionOf(const std::string &descriptor)
{
	constexpr std::size_t linkBytes = 64;
	char target[linkBytes] = {};
	const ssize_t size = readlink(descriptor.c_str(), target, sizeof target);
	const std::string link(target, size > 0 ? static_cast<std::size_t>(size) : 0);
	return link.rfind("pipe:[", 0) == 0 || link.rfind("socket:[", 0) == 0 ? link : "";
}

// When the process started, in clock ticks since boot; 0 where it cannot be
// read.
unsigned long long startOf(pid_t pid)
{
	const std::string stat =
		readBounded("/proc/" + std::to_string(pid) + "/stat", procFileBytes);
	// The name may hold anything, but it ends at the last ")"; the start is
	// the 20th field after it.
	constexpr int startField = 20;
	std::size_t space = stat.rfind(')');
	for (int field = 0; field < startField && space != std::string::npos; ++field)
		space = stat.find(' ', space + 1);
	return space == std::string::npos
		? 0
		: std::strtoull(stat.c_str() + space + 1, nullptr, decimal);
}

// One process of the writer's chain, as /proc tells of it: among it, the
// connection of each of its standard streams, as connectionOf gives it, and
// when it started, as startOf does.
struct Process {
	pid_t pid;
	std::string name, commandLine, program;
	long uid;
	std::vector<std::string> streams;
	unsigned long long started;
};

// The writer and its parents up to init: what /proc holds of each while it
// still runs, the writer's first, its streams at once after its status: a
// shell of Magisk's su ends, and its caller with it, as soon as the command.
std::vector<Process> chainOf(pid_t writer)
{
	std::vector<Process> chain;
	for (pid_t pid = writer; pid > 0 && chain.size() < chainLength;) {
		const std::string proc = "/proc/" + std::to_string(pid);
		const std::string status = readBounded(proc + "/status", procFileBytes);
		if (status.empty())
			break;
		const std::vector<std::string> streams = {connectionOf(proc + "/fd/0"),
			connectionOf(proc + "/fd/1"), connectionOf(proc + "/fd/2")};
		std::string commandLine = readBounded(proc + "/cmdline", procFileBytes);
		std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
		commandLine.erase(commandLine.find_last_not_of(' ') + 1);
		std::string program(procFileBytes, '\0');
		const ssize_t size =
			readlink((proc + "/exe").c_str(), program.data(), program.size());
		program.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
		chain.push_back({pid, lineValue(status, "Name:\t"), commandLine, program,
			number(lineValue(status, "Uid:\t")), streams, startOf(pid)});
		pid = static_cast<pid_t>(number(lineValue(status, "PPid:\t")));
	}
	return chain;
}

// Whether a thread of the process bears the name, as the kernel's record
// gives the writing thread's: its comm as it is (status escapes a name's
// backslashes and odd bytes), and a thread may have renamed itself.
bool hasThreadNamed(pid_t pid, const std::string &name)
{
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
	DIR *threads = opendir(tasks.c_str());
	if (threads == nullptr)
		return false;
	constexpr int mostThreads = 4096;
	bool found = false;
	const dirent *thread = readdir(threads);
	for (int looked = 0; thread != nullptr && !found && looked < mostThreads; ++looked) {
		std::string comm = readBounded(tasks + thread->d_name + "/comm", procFileBytes);
		if (!comm.empty() && comm.back() == '\n')
			comm.pop_back();
		found = thread->d_name[0] != '.' && comm == name;
		thread = readdir(threads);
	}
	closedir(threads);
	return found;
}

// The first module on the chain, where a command line or a program lies in
// a module's directory: "中文\tEnglish", or "".
std::string moduleOnChain(const std::vector<Process> &chain)
{
	for (const Process &process : chain) {
		std::string module = moduleIn(process.commandLine);
		if (module.empty())
			module = moduleIn(process.program);
		if (module.empty())
			continue;
		const std::string name = visibleText(
			lineValue(readBounded("/data/adb/modules/" + module + "/module.prop",
					  propertiesBytes),
				"name="),
			shownName);
		return name.empty() ? "模块 " + module + "\tthe module " + module
				    : "模块 " + name + "（" + module + "）\tthe module " + name +
				" (" + module + ")";
	}
	return "";
}

// The first app on the chain: "中文\tEnglish", or "".
std::string appOnChain(const std::vector<Process> &chain)
{
	for (const Process &process : chain) {
		const long appId = process.uid % uidsPerUser;
		if (appId < firstAppId)
			continue;
		const std::string package = visibleText(packageOf(appId), shownLine);
		const std::string uid = std::to_string(process.uid);
		return package.empty() ? "应用（uid " + uid + "）\tan app (uid " + uid + ")"
				       : "应用 " + package + "\tthe app " + package;
	}
	return "";
}

// The first of the root manager's boot scripts (those of service.d and
// post-fs-data.d) on the chain, by its path: "中文\tEnglish", or "". The
// manager runs them with its own BusyBox, which lies in /data/adb too.
std::string bootScriptOnChain(const std::vector<Process> &chain)
{
	for (const Process &process : chain)
		for (const std::string folder :
			{"/data/adb/service.d/", "/data/adb/post-fs-data.d/"}) {
			const std::string &line = process.commandLine;
			const std::size_t found = line.find(folder);
			if (found == std::string::npos || (found != 0 && line[found - 1] != ' '))
				continue;
			const std::string script = visibleText(
				line.substr(found, line.find(' ', found) - found), shownLine);
			return "启动脚本 " + script + "\tthe boot script " + script;
		}
	return "";
}

// The pids of the processes that run now.
std::vector<pid_t> runningProcesses()
{
	std::vector<pid_t> pids;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return pids;
	constexpr std::size_t mostProcesses = 65536;
	for (const dirent *entry = readdir(proc); entry != nullptr && pids.size() < mostProcesses;
		entry = readdir(proc))
		if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) != 0)
			pids.push_back(static_cast<pid_t>(number(entry->d_name)));
	closedir(proc);
	return pids;
}

// Whether a descriptor of the process is one of the connections.
bool holdsAnyOf(pid_t pid, const std::vector<std::string> &connections)
{
	const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd/";
	DIR *held = connections.empty() ? nullptr : opendir(descriptors.c_str());
	if (held == nullptr)
		return false;
	constexpr int mostDescriptors = 4096;
	bool found = false;
	const dirent *descriptor = readdir(held);
	for (int looked = 0; descriptor != nullptr && !found && looked < mostDescriptors;
		++looked) {
		const std::string connection = connectionOf(descriptors + descriptor->d_name);
		found = !connection.empty() &&
			std::find(connections.begin(), connections.end(), connection) !=
				connections.end();
		descriptor = readdir(held);
	}
	closedir(held);
	return found;
}

// Whether the process is named su, as the manager's su client is.
bool isSuClient(pid_t pid)
{
	constexpr std::size_t commBytes = 32;
	return readBounded("/proc/" + std::to_string(pid) + "/comm", commBytes) == "su\n";
}

// The chain of the first of the pids that the test holds for, and that is
// neither on the writer's chain nor started by the shell at chain[shell];
// empty where there is none.
template <typename Test>
std::vector<Process> firstCallerOf(const std::vector<pid_t> &pids,
	const std::vector<Process> &chain, std::size_t shell, const Test &test)
{
	const auto isOf = [](const std::vector<Process> &processes, pid_t pid) {
		return std::any_of(processes.begin(), processes.end(),
			[&](const Process &process) { return process.pid == pid; });
	};
	for (const pid_t pid : pids) {
		if (isOf(chain, pid) || !test(pid))
			continue;
		std::vector<Process> caller = chainOf(pid);
		if (!caller.empty() && !isOf(caller, chain[shell].pid))
			return caller;
	}
	return {};
}

// Who asked Magisk's daemon, at chain[daemon], for the root shell below it
// that the writer runs in, as the chain of that caller; empty where it has
// ended. The su client waits while the shell runs, holding the streams that
// it handed the daemon, and its caller the other ends of their pipes: the
// su client that holds one of the shell's pipes or sockets, else any other
// process that does; else, where the streams say nothing (a script's
// /dev/null), the newest su client started before the shell. None of the
// writer's chain, nor anything that the shell started.
std::vector<Process> callerOf(const std::vector<Process> &chain, std::size_t daemon)
{
	std::vector<std::string> connections;
	for (std::size_t below = 0; below < daemon; ++below)
		std::copy_if(chain[below].streams.begin(), chain[below].streams.end(),
			std::back_inserter(connections),
			[](const std::string &stream) { return !stream.empty(); });
	const auto holdsOne = [&](pid_t pid) { return holdsAnyOf(pid, connections); };
	const std::size_t shell = daemon - 1;
	const std::vector<pid_t> pids = runningProcesses();
	std::vector<pid_t> suClients;
	std::copy_if(pids.begin(), pids.end(), std::back_inserter(suClients), isSuClient);
	std::vector<Process> caller = firstCallerOf(suClients, chain, shell, holdsOne);
	if (caller.empty())
		caller = firstCallerOf(pids, chain, shell, holdsOne);
	if (!caller.empty())
		return caller;
	std::vector<std::pair<unsigned long long, pid_t>> before;
	for (const pid_t pid : suClients) {
		const unsigned long long started = startOf(pid);
		if (started != 0 && started <= chain[shell].started)
			before.emplace_back(started, pid);
	}
	std::sort(before.rbegin(), before.rend());
	std::vector<pid_t> newestFirst;
	std::transform(before.begin(), before.end(), std::back_inserter(newestFirst),
		[](const auto &client) { return client.second; });
	return firstCallerOf(newestFirst, chain, shell, [](pid_t /*pid*/) { return true; });
}

// The root manager's daemon, or else a root shell, on the chain; else the
// writer's own program: "中文\tEnglish".
std::string rootOnChain(const std::vector<Process> &chain)
{
	const auto daemon = std::find_if(chain.begin(), chain.end(), [](const Process &process) {
		return process.name == "magiskd" || process.name == "ksud" ||
			process.name == "apd" || process.program.rfind("/data/adb/", 0) == 0;
	});
	if (daemon != chain.end()) {
		const std::string name = visibleText(daemon->name, shownWord);
		return "root 管理器的守护进程 " + name + "\tthe root manager's daemon " + name;
	}
	const auto shell = std::find_if(chain.begin(), chain.end(), [](const Process &process) {
		return process.uid == 0 &&
			(process.name == "sh" || process.name == "mksh" || process.name == "bash" ||
				process.name == "ash" || process.name == "busybox");
	});
	if (shell != chain.end()) {
		const std::string named =
			visibleText(shell->name, shownWord) + ", pid " + std::to_string(shell->pid);
		return "root shell（" + named + "）\ta root shell (" + named + ")";
	}
	const Process &writer = chain.front();
	const std::string program =
		visibleText(writer.program.empty() ? writer.name : writer.program, shownLine);
	return "程序 " + program + "\tthe program " + program;
}

// Of the chain, a module tells most, then an app, then the root manager's
// boot script: "中文\tEnglish", or "".
std::string originOn(const std::vector<Process> &chain)
{
	std::string origin = moduleOnChain(chain);
	if (origin.empty())
		origin = appOnChain(chain);
	if (origin.empty())
		origin = bootScriptOnChain(chain);
	return origin;
}

// Where the chain reaches Magisk's daemon, who asked its su for the shell:
// "中文\tEnglish", or "" where the chain has no such daemon.
std::string callerThroughSu(const std::vector<Process> &chain)
{
	const auto daemon = std::find_if(chain.begin(), chain.end(),
		[](const Process &process) { return process.name == "magiskd"; });
	if (daemon == chain.end() || daemon == chain.begin())
		return "";
	std::vector<Process> caller = callerOf(chain, daemon - chain.begin());
	if (caller.empty())
		return "通过 Magisk 的 su 的进程，调用者已结束\ta process through Magisk's su; the "
		       "caller had ended";
	std::string origin = originOn(caller);
	// Nothing tells more than the program that ran su.
	if (origin.empty() && caller.size() > 1 && caller.front().name == "su")
		caller.erase(caller.begin());
	if (origin.empty())
		origin = rootOnChain(caller);
	const std::size_t tab = origin.find('\t');
	return origin.substr(0, tab) + "，通过 Magisk 的 su\t" + origin.substr(tab + 1) +
		" through Magisk's su";
}

} // namespace

// Who switched, as the console tells it: "中文\tEnglish\tdetails", from the
// writer's pid, program name and context as the kernel's record gives them.
// The writer is read first: it may end at any moment. Of the chain, a
// module tells most, then an app, then the root manager's boot script, then
// the caller of Magisk's su, then the root manager or a root shell.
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
	if (!chain.front().commandLine.empty())
		details += ", command line: " + visibleText(chain.front().commandLine, shownLine);
	std::string origin = originOn(chain);
	if (origin.empty())
		origin = callerThroughSu(chain);
	if (origin.empty())
		origin = rootOnChain(chain);
	return origin + "\t" + details;
}

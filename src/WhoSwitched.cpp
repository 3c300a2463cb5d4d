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
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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

// The characters that are shown as "?" though they are no control codes
// of ASCII's or C1's, by their UTF-8 bytes but the last and the range of
// that last one: the zero-width space, the left-to-right and right-to-left
// marks, the line and paragraph separators (U+2028, U+2029) and the
// bidirectional controls (U+202A to U+202E, U+2066 to U+2069), the Arabic
// letter mark (U+061C) and the byte order mark (U+FEFF). Shown, they would
// break a line, or hide or reorder how the rest of it reads.
struct HiddenControls {
	const char *leading;
	unsigned char lastFrom, lastTo;
};
constexpr HiddenControls hiddenControls[] = {
	{"\xe2\x80", 0x8B, 0x8B},
	{"\xe2\x80", 0x8E, 0x8F},
	{"\xe2\x80", 0xA8, 0xAE},
	{"\xe2\x81", 0xA6, 0xA9},
	{"\xd8", 0x9C, 0x9C},
	{"\xef\xbb", 0xBF, 0xBF},
};

// The length of the character at text[start], where it is one that may be
// shown as it is; 0 otherwise.
std::size_t shownCharacter(const std::string &text, std::size_t start)
{
	const auto byteAt = [&](std::size_t offset) {
		return start + offset < text.size()
			? static_cast<unsigned char>(text[start + offset])
			: 0U;
	};
	for (const HiddenControls &controls : hiddenControls) {
		const std::size_t leading = std::strlen(controls.leading);
		const bool isControl = text.compare(start, leading, controls.leading) == 0 &&
			byteAt(leading) >= controls.lastFrom && byteAt(leading) <= controls.lastTo;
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
// The caller of Magisk's su is looked for for at most that long, in at most
// that many looks at /proc (a descriptor, a program), among at most that
// many processes, at most that many descriptors of each; of a su client, its
// first ones only. A root shell of Magisk's in which su ran again is looked
// through, at most that many of them.
constexpr std::chrono::milliseconds searchTime(1000);
constexpr std::size_t searchLooks = 65536;
constexpr std::size_t mostProcesses = 16384;
constexpr std::size_t mostDescriptors = 4096;
constexpr int clientDescriptors = 32;
constexpr std::size_t mostShellsWithin = 4;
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

// Where the link points, at most longest bytes of it; "" where it is none.
// A descriptor's link to a pipe or a socket is shorter than linkBytes.
constexpr std::size_t linkBytes = 64;
std::string linkOf(const std::string &path, std::size_t longest = linkBytes)
{
	std::string target(longest, '\0');
	const ssize_t size = readlink(path.c_str(), target.data(), target.size());
	target.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
	return target;
}

// The first of the majors of ptys' slaves, and their count; a pty's master
// as /dev/ptmx (and the ptmx of each devpts) is.
constexpr unsigned int slaveMajor = 136;
constexpr unsigned int slaveMajors = 8;
constexpr unsigned int ptmxMajor = 5;
constexpr unsigned int ptmxMinor = 2;

// A pty's slave, by its devpts and its device.
std::string terminalTie(dev_t devpts, dev_t slave)
{
	return "tty:" + std::to_string(devpts) + ":" + std::to_string(slave);
}

// What the descriptor is, where it ties the processes that hold it: a pipe
// or a socket, which only the processes that were handed it hold
// ("pipe:[INODE]", "socket:[INODE]"), and, where terminals count, a pty's
// slave, as terminalTie gives it. "" for anything else: a file or a device
// (/dev/null, /dev/zero) that any process may open for itself; the manager
// gives every script it starts /dev/zero and /dev/null.
std::string tieOf(const std::string &descriptor, bool terminals)
{
	std::string link = linkOf(descriptor);
	if (link.rfind("pipe:[", 0) == 0 || link.rfind("socket:[", 0) == 0)
		return link;
	struct stat held = {};
	if (!terminals || link.empty() || stat(descriptor.c_str(), &held) != 0 ||
		!S_ISCHR(held.st_mode) || major(held.st_rdev) < slaveMajor ||
		major(held.st_rdev) >= slaveMajor + slaveMajors)
		return "";
	return terminalTie(held.st_dev, held.st_rdev);
}

// The descriptor of the process, where it is a pty's master, as the tie of
// its slave: the one whose number its fdinfo gives (tty-index), on the
// devpts that it was opened from, that devpts's own ptmx or else the pts
// folder beside it (/dev/ptmx, /dev/pts) as the process sees it. "" for any
// other descriptor.
std::string masterTieOf(pid_t pid, int descriptor)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	const std::string path = proc + "/fd/" + std::to_string(descriptor);
	const std::string link = linkOf(path, procFileBytes);
	const std::size_t slash = link.rfind('/');
	struct stat master = {};
	if (slash == std::string::npos || link.substr(slash) != "/ptmx" ||
		stat(path.c_str(), &master) != 0 || !S_ISCHR(master.st_mode) ||
		master.st_rdev != makedev(ptmxMajor, ptmxMinor))
		return "";
	const std::string index = lineValue(
		readBounded(proc + "/fdinfo/" + std::to_string(descriptor), procFileBytes),
		"tty-index:\t");
	struct statfs holder = {};
	struct stat pts = {};
	if (index.empty() ||
		!std::all_of(index.begin(), index.end(),
			[](unsigned char digit) { return std::isdigit(digit) != 0; }) ||
		statfs(path.c_str(), &holder) != 0)
		return "";
	dev_t devpts = master.st_dev;
	if (holder.f_type != DEVPTS_SUPER_MAGIC) {
		if (stat((proc + "/root" + link.substr(0, slash) + "/pts").c_str(), &pts) != 0)
			return "";
		devpts = pts.st_dev;
	}
	return terminalTie(devpts, makedev(slaveMajor, static_cast<unsigned int>(number(index))));
}

// A number of the process's stat, by its place after the name: its
// parent's pid, when it started (in clock ticks since boot); 0 where it
// cannot be read.
enum class StatPlace { parent = 2, start = 20 };
unsigned long long statNumber(pid_t pid, StatPlace place)
{
	const std::string stat =
		readBounded("/proc/" + std::to_string(pid) + "/stat", procFileBytes);
	// The name may hold anything, but it ends at the last ")".
	std::size_t space = stat.rfind(')');
	for (int field = 0; field < static_cast<int>(place) && space != std::string::npos; ++field)
		space = stat.find(' ', space + 1);
	return space == std::string::npos
		? 0
		: std::strtoull(stat.c_str() + space + 1, nullptr, decimal);
}

unsigned long long startOf(pid_t pid)
{
	return statNumber(pid, StatPlace::start);
}

// A file by its device and inode: the same file whatever path it was
// reached by. {0, 0} where it cannot be looked at.
using FileId = std::pair<dev_t, ino_t>;

FileId fileOf(const std::string &path)
{
	struct stat found = {};
	return stat(path.c_str(), &found) == 0 ? FileId{found.st_dev, found.st_ino} : FileId{};
}

// One process of the writer's chain, as /proc tells of it: among it, the
// tie of each of its standard streams, as tieOf gives it, when it started,
// as startOf does, its program's file and its mount namespace's, and the
// script it runs, as scriptOf tells.
struct Process {
	pid_t pid;
	std::string name, commandLine, program;
	long uid;
	std::vector<std::string> streams;
	unsigned long long started;
	FileId programFile, mounts;
	std::string script;
};

// The part of a path after its last "/".
std::string lastPart(const std::string &path)
{
	return path.substr(path.rfind('/') + 1);
}

// The script that the process shell, a shell, runs by its path, as root
// placed both: the shell a program of the system's or of the root manager's
// (what no app can write), the same file at that path as this process sees
// it (not one that a mount of the shell's own put there), and the word after
// the shell's name an absolute path without "." or "..", the same file in
// the shell's view as in this process's: "sh SCRIPT", "busybox sh
// SCRIPT", as the managers run their scripts and the kernel a script's "#!"
// line. "" for any other process: which words it was given, any process
// says of itself, but a shell runs what they name. No options, and no
// login shell (a first word that begins "-", "-/system/bin/sh" too), nor
// bash: each of those runs files that the caller's environment names before
// the script. And only in init's mount namespace, where the managers run
// their scripts: a root shell of an app's runs in the app's, and what it
// runs there, it runs for the app.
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
		chain.push_back({pid, lineValue(status, "Name:\t"), line, program,
			number(lineValue(status, "Uid:\t")), streams, startOf(pid), programFile,
			fileOf(proc + "/ns/mnt"), scriptOf(pid, program, programFile, words)});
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

// Whether the uid is an app's.
bool isAppUid(long uid)
{
	return uid % uidsPerUser >= firstAppId;
}

// The first module on the chain, from what only root can place or run: a
// program that lies in a module's directory, or a script from there that a
// root process's shell runs: "中文\tEnglish", or "". Any process may give
// itself any command line.
std::string moduleOnChain(const std::vector<Process> &chain)
{
	const std::string modules = "/data/adb/modules/";
	for (const Process &process : chain) {
		std::string module =
			process.program.rfind(modules, 0) == 0 ? moduleIn(process.program) : "";
		if (module.empty() && process.uid == 0 && process.script.rfind(modules, 0) == 0)
			module = moduleIn(process.script);
		if (module.empty())
			continue;
		const std::string name = visibleText(
			lineValue(readBounded(modules + module + "/module.prop", propertiesBytes),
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
		if (!isAppUid(process.uid))
			continue;
		const std::string package =
			visibleText(packageOf(process.uid % uidsPerUser), shownLine);
		const std::string uid = std::to_string(process.uid);
		return package.empty() ? "应用（uid " + uid + "）\tan app (uid " + uid + ")"
				       : "应用 " + package + "\tthe app " + package;
	}
	return "";
}

// The first of the root manager's boot scripts (those of service.d and
// post-fs-data.d) that a root process's shell of the chain runs, by its
// path: "中文\tEnglish", or "".
std::string bootScriptOnChain(const std::vector<Process> &chain)
{
	for (const Process &process : chain)
		for (const std::string folder :
			{"/data/adb/service.d/", "/data/adb/post-fs-data.d/"}) {
			if (process.uid != 0 || process.script.rfind(folder, 0) != 0)
				continue;
			const std::string script = visibleText(process.script, shownLine);
			return "启动脚本 " + script + "\tthe boot script " + script;
		}
	return "";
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

// Of the chain, an app tells most: a process of an app's uid is that app's,
// whatever its command line or its name says, so that no app can have a
// module or a boot script named for what it runs. Then a module, then the
// root manager's boot script: "中文\tEnglish", or "".
std::string originOn(const std::vector<Process> &chain)
{
	std::string origin = appOnChain(chain);
	if (origin.empty())
		origin = moduleOnChain(chain);
	if (origin.empty())
		origin = bootScriptOnChain(chain);
	return origin;
}

// What the caller's chain tells of it, as the one who asked Magisk's su,
// whose client's program is client: as originOn, else as rootOnChain of the
// chain above the client, where that is on it: nothing tells more than the
// program that ran su.
std::string callerNamed(std::vector<Process> caller, const FileId &client)
{
	std::string origin = originOn(caller);
	if (origin.empty() && caller.size() > 1 && caller.front().programFile == client)
		caller.erase(caller.begin());
	return origin.empty() ? rootOnChain(caller) : origin;
}

// The pids of the processes that run now.
std::vector<pid_t> runningProcesses()
{
	std::vector<pid_t> pids;
	DIR *proc = opendir("/proc");
	if (proc == nullptr)
		return pids;
	for (const dirent *entry = readdir(proc); entry != nullptr && pids.size() < mostProcesses;
		entry = readdir(proc))
		if (std::isdigit(static_cast<unsigned char>(entry->d_name[0])) != 0)
			pids.push_back(static_cast<pid_t>(number(entry->d_name)));
	closedir(proc);
	return pids;
}

// What the search for the caller of Magisk's su may still take: the time
// until end, and looks, the files of /proc it may still look at (a
// descriptor, a program). Processes that hold thousands of descriptors must
// not hold up the pass.
struct Budget {
	std::chrono::steady_clock::time_point end;
	std::size_t looks;
};

// Whether the budget is spent; else one look is taken from it.
bool spent(Budget &budget)
{
	if (budget.looks > 0 && std::chrono::steady_clock::now() >= budget.end)
		budget.looks = 0;
	if (budget.looks == 0)
		return true;
	--budget.looks;
	return false;
}

// Whether a descriptor of the process is one of the ties. Of a su client,
// its standard streams, a terminal too, and a pty's master among its first
// descriptors, where it copies between its own terminal and the shell's;
// of any other process, its pipes and sockets, at most mostDescriptors.
bool holdsAnyOf(pid_t pid, const std::vector<std::string> &ties, bool client, Budget &budget)
{
	const auto isTie = [&](const std::string &tie) {
		return !tie.empty() && std::find(ties.begin(), ties.end(), tie) != ties.end();
	};
	const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd/";
	if (client) {
		for (int descriptor = 0; descriptor < clientDescriptors && !spent(budget);
			++descriptor)
			if (isTie(descriptor <= STDERR_FILENO
					    ? tieOf(descriptors + std::to_string(descriptor), true)
					    : masterTieOf(pid, descriptor)))
				return true;
		return false;
	}
	DIR *held = opendir(descriptors.c_str());
	if (held == nullptr)
		return false;
	bool found = false;
	const dirent *descriptor = readdir(held);
	for (std::size_t looked = 0;
		descriptor != nullptr && !found && looked < mostDescriptors && !spent(budget);
		++looked) {
		found = isTie(tieOf(descriptors + descriptor->d_name, false));
		descriptor = readdir(held);
	}
	closedir(held);
	return found;
}

// How the caller of Magisk's su was found: tied to the shell by what they
// share, taken by start time alone, or not at all, as it had ended, the
// search ran out of its budget, or su clients of several callers held what
// the shell was handed.
enum class Found { unsought, tied, guessed, ended, outOfBudget, several };

// What the search passes over: the processes of the chains looked at, and
// whatever their shells started.
struct Passed {
	std::vector<pid_t> processes, shells;
};

bool isPassed(const Passed &passed, pid_t pid)
{
	return std::find(passed.processes.begin(), passed.processes.end(), pid) !=
		passed.processes.end();
}

// The chain of the first of the pids that the test holds for, and that the
// search does not pass over; empty where there is none.
template <typename Test>
std::vector<Process> firstCallerOf(
	const std::vector<pid_t> &pids, const Passed &passed, const Test &test)
{
	for (const pid_t pid : pids) {
		if (isPassed(passed, pid) || !test(pid))
			continue;
		std::vector<Process> caller = chainOf(pid);
		const bool startedByAShell =
			std::any_of(caller.begin(), caller.end(), [&](const Process &process) {
				return std::find(passed.shells.begin(), passed.shells.end(),
					       process.pid) != passed.shells.end();
			});
		if (!caller.empty() && !startedByAShell)
			return caller;
	}
	return {};
}

// Where nothing ties the shell to its caller, of the su clients that are no
// other shell's of the daemon's (that hold none of what such a shell was
// handed: root may run su in another app's mount namespace, where that
// app's client waits for its own shell): the one in the shell's mount
// namespace (the shell enters its client's, and each app's process has its
// own, unlike the daemon), where no other shell of the daemon's runs there;
// else the newest started before the shell or in its very clock tick, among
// those in that mount namespace where there are any (always, where it is
// the daemon's), a guess. Empty where there is none.
std::vector<Process> untiedCallerOf(const Process &shell, const Process &daemon,
	const std::vector<pid_t> &clients, const Passed &passed, const std::vector<pid_t> &pids,
	Budget &budget, Found &found)
{
	bool anotherShellThere = false;
	std::vector<std::string> othersTies;
	for (const pid_t pid : pids) {
		if (spent(budget))
			return {};
		const std::string proc = "/proc/" + std::to_string(pid);
		if (pid == shell.pid ||
			statNumber(pid, StatPlace::parent) !=
				static_cast<unsigned long long>(daemon.pid))
			continue;
		anotherShellThere = anotherShellThere || fileOf(proc + "/ns/mnt") == shell.mounts;
		for (const char *stream : {"/fd/0", "/fd/1", "/fd/2"}) {
			const std::string tie = tieOf(proc + stream, true);
			if (!tie.empty())
				othersTies.push_back(tie);
		}
	}
	std::vector<pid_t> free;
	std::copy_if(clients.begin(), clients.end(), std::back_inserter(free),
		[&](pid_t pid) { return !holdsAnyOf(pid, othersTies, true, budget); });
	std::vector<pid_t> sameMounts;
	if (shell.mounts != FileId{})
		std::copy_if(
			free.begin(), free.end(), std::back_inserter(sameMounts), [&](pid_t pid) {
				return fileOf("/proc/" + std::to_string(pid) + "/ns/mnt") ==
					shell.mounts;
			});
	// The daemon's mount namespace is every root process's: one client in it
	// ties nothing, but an app's client is never in it.
	const bool daemonsMounts = shell.mounts == daemon.mounts;
	const auto any = [](pid_t /*pid*/) { return true; };
	std::vector<Process> caller = sameMounts.size() == 1 && !daemonsMounts && !anotherShellThere
		? firstCallerOf(sameMounts, passed, any)
		: std::vector<Process>{};
	found = Found::tied;
	if (!caller.empty())
		return caller;
	std::vector<std::pair<unsigned long long, pid_t>> before;
	for (const pid_t pid : sameMounts.empty() && !daemonsMounts ? free : sameMounts) {
		const unsigned long long started = startOf(pid);
		if (started != 0 && started <= shell.started)
			before.emplace_back(started, pid);
	}
	std::sort(before.rbegin(), before.rend());
	std::vector<pid_t> newestFirst;
	std::transform(before.begin(), before.end(), std::back_inserter(newestFirst),
		[](const auto &client) { return client.second; });
	caller = firstCallerOf(newestFirst, passed, any);
	found = caller.empty() ? Found::ended : Found::guessed;
	return caller;
}

// The caller of the first su client that holds one of the ties, where no
// client of another caller holds one: root may hand its own su a pipe that
// another caller's client holds, and clients of several callers (found then
// tells so) tie the shell to none of them. A client in a shell of the
// daemon's is looked through, not told apart.
std::vector<Process> tiedClientsCaller(const Process &daemon, const std::vector<pid_t> &clients,
	const std::vector<std::string> &ties, const Passed &passed, Budget &budget, Found &found)
{
	found = Found::tied;
	std::vector<Process> caller;
	std::string outsideName;
	const auto any = [](pid_t /*pid*/) { return true; };
	for (const pid_t pid : clients) {
		if (!holdsAnyOf(pid, ties, true, budget))
			continue;
		std::vector<Process> holder = firstCallerOf(std::vector<pid_t>{pid}, passed, any);
		const bool inAShell = std::any_of(holder.begin(), holder.end(),
			[&](const Process &process) { return process.pid == daemon.pid; });
		const std::string name =
			holder.empty() || inAShell ? "" : callerNamed(holder, daemon.programFile);
		if (!name.empty() && !outsideName.empty() && name != outsideName) {
			found = Found::several;
			return {};
		}
		if (!name.empty())
			outsideName = name;
		if (caller.empty())
			caller = std::move(holder);
	}
	return caller;
}

// Who asked Magisk's daemon, at chain[daemon], for the root shell below it
// that the writer runs in, as the chain of that caller; empty where none was
// found, found telling how. The su client, the daemon's own program, waits
// while the shell runs, holding the streams that it handed the daemon, and
// its caller the other ends of their pipes; for a session on a terminal,
// it holds the master of the pty that the shell runs on. So: the su client
// that holds one of the shell's pipes, sockets or terminals, else any other
// process that holds one of the pipes or sockets. Where the shell was handed
// any of those and none is held, the caller had ended. Only where its
// streams say nothing (a script's /dev/null, a file), untiedCallerOf. None
// that the search passes over, which this chain and its shell are added to.
std::vector<Process> callerOf(const std::vector<Process> &chain, std::size_t daemon, Passed &passed,
	Budget &budget, Found &found)
{
	const Process &shell = chain[daemon - 1];
	std::vector<std::string> ties;
	for (std::size_t below = 0; below < daemon; ++below)
		std::copy_if(chain[below].streams.begin(), chain[below].streams.end(),
			std::back_inserter(ties),
			[](const std::string &stream) { return !stream.empty(); });
	// The writer's own pipes may be of the shell's making: only what the
	// shell was handed tells whether it had a caller to be tied to.
	const bool handed = std::any_of(shell.streams.begin(), shell.streams.end(),
		[](const std::string &stream) { return !stream.empty(); });
	const bool connected = std::any_of(ties.begin(), ties.end(),
		[](const std::string &tie) { return tie.rfind("tty:", 0) != 0; });
	for (const Process &process : chain)
		passed.processes.push_back(process.pid);
	passed.shells.push_back(shell.pid);
	const std::vector<pid_t> pids = runningProcesses();
	std::vector<pid_t> clients;
	for (const pid_t pid : pids) {
		if (spent(budget))
			break;
		if (!isPassed(passed, pid) && chain[daemon].programFile != FileId{} &&
			fileOf("/proc/" + std::to_string(pid) + "/exe") ==
				chain[daemon].programFile)
			clients.push_back(pid);
	}
	std::vector<Process> caller =
		tiedClientsCaller(chain[daemon], clients, ties, passed, budget, found);
	if (found == Found::several)
		return {};
	if (caller.empty() && connected)
		caller = firstCallerOf(pids, passed,
			[&](pid_t pid) { return holdsAnyOf(pid, ties, false, budget); });
	if (!caller.empty())
		return caller;
	found = spent(budget) ? Found::outOfBudget : Found::ended;
	if (handed || found == Found::outOfBudget)
		return {};
	return untiedCallerOf(shell, chain[daemon], clients, passed, pids, budget, found);
}

// Where the chain reaches Magisk's daemon, who asked its su for the shell,
// through as many root shells of Magisk's as ran su again: "中文\tEnglish",
// or "" where the chain has no such daemon; tied, whether each shell was
// tied to its caller. A caller found by start time alone is told as a guess.
std::string callerThroughSu(const std::vector<Process> &chain, bool &tied)
{
	tied = false;
	const auto isDaemon = [](const Process &process) {
		return process.name == "magiskd" && process.uid == 0;
	};
	Budget budget = {std::chrono::steady_clock::now() + searchTime, searchLooks};
	Passed passed;
	Found found = Found::unsought;
	bool guessed = false;
	FileId client;
	std::vector<Process> caller = chain;
	for (std::size_t shellsPassed = 0; shellsPassed < mostShellsWithin; ++shellsPassed) {
		const auto daemon = std::find_if(caller.begin(), caller.end(), isDaemon);
		if (daemon == caller.end() || daemon == caller.begin())
			break;
		client = daemon->programFile;
		const std::vector<Process> below = caller;
		caller = callerOf(below, static_cast<std::size_t>(daemon - caller.begin()), passed,
			budget, found);
		guessed = guessed || found == Found::guessed;
		if (caller.empty() || !originOn(caller).empty())
			break;
	}
	if (found == Found::unsought)
		return "";
	if (found == Found::outOfBudget)
		return "通过 Magisk 的 su 的进程，未能及时找到调用者\ta process through Magisk's "
		       "su; its "
		       "caller could not be found in time";
	if (found == Found::several)
		return "通过 Magisk 的 su 的进程，不止一个调用者的 su 持有其输入输出\ta process "
		       "through Magisk's su; su clients of more than one caller hold its streams";
	if (caller.empty())
		return "通过 Magisk 的 su 的进程，调用者已结束\ta process through Magisk's su; the "
		       "caller had ended";
	tied = !guessed && found == Found::tied;
	const std::string origin = callerNamed(caller, client);
	const std::size_t tab = origin.find('\t');
	return (guessed ? "可能是" : "") + origin.substr(0, tab) + "，通过 Magisk 的 su\t" +
		(guessed ? "probably " : "") + origin.substr(tab + 1) + " through Magisk's su";
}

} // namespace

// Who switched, as the console tells it: "中文\tEnglish\tdetails", from the
// writer's pid, program name and context as the kernel's record gives them.
// The writer is read first: it may end at any moment. Of the chain, an app
// tells most; then the caller of Magisk's su, where its client was tied to
// the shell: whatever the shell then ran, a module's script too, ran for
// that caller, in its environment; then a module, then the root manager's
// boot script, then a caller of Magisk's su found otherwise, then the root
// manager or a root shell.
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
	const std::string throughSu = origin.empty() ? callerThroughSu(chain, tied) : "";
	if (tied)
		origin = throughSu;
	if (origin.empty())
		origin = moduleOnChain(chain);
	if (origin.empty())
		origin = bootScriptOnChain(chain);
	if (origin.empty())
		origin = throughSu;
	if (origin.empty())
		origin = rootOnChain(chain);
	return origin + "\t" + details;
}

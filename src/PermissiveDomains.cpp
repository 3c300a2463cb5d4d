// The domains that the live policy makes permissive: SELinux checks and logs
// what runs in them but never refuses it, though getenforce says Enforcing.
// Those that the phone's own policy makes permissive (its CIL files'
// typepermissive, its precompiled policy) and the root manager's own domain
// are the baseline, never told as a fault; a policy file that a module put
// in its partition's folder (by the manager's mount, or its own) is the
// module's, not the phone's. Each other one is told as it is found, with
// who asked for it, and again once it is enforcing. The policy
// is read by Policy.cpp; the loads' writers are named by WhoSwitched.cpp, as
// a switch's, from the records that KernelEvents.cpp reads.
#include "PermissiveDomains.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "Chain.h"
#include "MagiskSuCaller.h"
#include "ModuleFlags.h"
#include "Origin.h"
#include "Policy.h"
#include "Processes.h"
#include "Text.h"

namespace {

constexpr const char *livePolicy = "/sys/fs/selinux/policy";
constexpr const char *modules = "/data/adb/modules/";
// What is read of a module's sepolicy.rule.
constexpr std::size_t ruleBytes = 262144;
constexpr std::size_t lineBytes = 4096;
// The name of every type, as the console tells a policy that makes each
// one permissive.
constexpr char everyType[] = "*";

// The names in the folder, "." and ".." left out; none where it cannot be
// read.
std::vector<std::string> namesIn(const std::string &folder)
{
	std::vector<std::string> names;
	DIR *listed = opendir(folder.c_str());
	if (listed == nullptr)
		return names;
	for (const dirent *entry = readdir(listed); entry != nullptr; entry = readdir(listed)) {
		const std::string name = entry->d_name;
		if (name != "." && name != "..")
			names.push_back(name);
	}
	closedir(listed);
	std::sort(names.begin(), names.end());
	return names;
}

// The types that a CIL file's (typepermissive X) lines name, read a line at
// a time: the phone's policy files are megabytes.
void typepermissiveIn(const std::string &path, std::vector<std::string> &types)
{
	FILE *file = std::fopen(path.c_str(), "re");
	if (file == nullptr)
		return;
	const std::string statement = "(typepermissive ";
	char line[lineBytes];
	while (std::fgets(line, sizeof line, file) != nullptr) {
		const std::string text = line;
		for (std::size_t found = text.find(statement); found != std::string::npos;
			found = text.find(statement, found + 1)) {
			const std::size_t start =
				text.find_first_not_of(' ', found + statement.size());
			const std::size_t end = text.find_first_of(" )\n", start);
			if (start != std::string::npos && end != std::string::npos && end > start)
				types.push_back(text.substr(start, end - start));
		}
	}
	static_cast<void>(std::fclose(file));
}

// The root manager's own domains: Magisk's and APatch's magisk, KernelSU's su
// (up to 3.2.1) or ksu (from 3.2.2); where no manager's folder is found,
// each of them.
std::vector<std::string> managersDomains()
{
	const auto found = [](const char *folder) { return access(folder, F_OK) == 0; };
	const bool magisk = found("/data/adb/magisk") || found("/data/adb/ap");
	const bool kernelSu = found("/data/adb/ksu");
	std::vector<std::string> domains;
	if (magisk || !kernelSu)
		domains.push_back("magisk");
	if (kernelSu || !magisk)
		domains.insert(domains.end(), {"ksu", "su"});
	return domains;
}

bool isCil(const std::string &path)
{
	return path.size() > 4 && path.compare(path.size() - 4, 4, ".cil") == 0;
}

// The types that a policy file makes permissive: a CIL file's typepermissive,
// a precompiled policy's permissive map ("*" where it makes every type so).
std::vector<std::string> permissiveIn(const std::string &path)
{
	std::vector<std::string> types;
	if (isCil(path)) {
		typepermissiveIn(path, types);
		return types;
	}
	const PermissiveTypes precompiled = permissiveTypesAt(path);
	if (precompiled.every)
		types.emplace_back(everyType);
	types.insert(types.end(), precompiled.names.begin(), precompiled.names.end());
	return types;
}

// Where in a module's folder its own copy of the partition's file at the
// path would be: the managers mount MODULE/system/X on /system/X, and
// MODULE/system/vendor/X on /vendor/X (and so for the other partitions);
// MODULE/vendor/X is looked at too, as a manager may take it, which can
// only tell more.
std::vector<std::string> placesInAModule(const std::string &path)
{
	if (path.rfind("/system/", 0) == 0)
		return {path};
	return {"/system" + path, path};
}

bool isThere(const std::string &path)
{
	struct stat found = {};
	return lstat(path.c_str(), &found) == 0;
}

// A module switched on, neither to be removed nor off, whose sepolicy.rule
// or files ask for domains to be permissive, and those domains.
struct AskingModule {
	std::string module;
	std::vector<std::string> asked;
};

bool isSwitchedOn(const std::string &module)
{
	const std::string folder = modules + module + "/";
	return !fileExists(folder + "disable") && !fileExists(folder + "remove");
}

// A file of a partition's policy that is not the partition's own: one that a
// module has a copy of at the same place, or that is on the device of /data
// where its partition is not (mounted from there); the domains that it makes
// permissive, and the modules switched on whose copy asks for each.
struct ModulesFile {
	std::string path;
	std::vector<std::string> permissive;
	std::vector<AskingModule> asking;
};

// The policy files of the partitions: the domains of their own, and those
// that are not theirs.
struct PolicyFiles {
	std::vector<std::string> own;
	std::vector<ModulesFile> modules;
};

// Whether the file is on the device of /data, or of the modules' folder,
// where its partition's folder is not: a module's file mounted over the
// partition's. Cheap and sure; a mount from elsewhere is not seen.
bool isFromData(const std::string &path, const std::string &partition)
{
	const dev_t device = fileOf(path).first;
	const std::array<const char *, 2> folders{"/data", modules};
	return std::any_of(folders.begin(), folders.end(), [&](const char *folder) {
		const dev_t data = fileOf(folder).first;
		return data != 0 && data == device && data != fileOf(partition).first;
	});
}

void readPolicyFile(const std::string &partition, const std::string &inside,
	const std::vector<std::string> &installed, PolicyFiles &files)
{
	const std::string path = partition + inside;
	if (!isThere(path))
		return;
	ModulesFile file{path, permissiveIn(path), {}};
	bool supplied = false;
	for (const std::string &module : installed)
		for (const std::string &place : placesInAModule(path)) {
			const std::string copy = modules + module + place;
			if (!isThere(copy))
				continue;
			supplied = true;
			std::vector<std::string> asked = permissiveIn(copy);
			if (!asked.empty() && isSwitchedOn(module))
				file.asking.push_back({module, std::move(asked)});
		}
	if (supplied || isFromData(path, partition))
		files.modules.push_back(std::move(file));
	else
		files.own.insert(files.own.end(), file.permissive.begin(), file.permissive.end());
}

PolicyFiles policyFiles()
{
	PolicyFiles files;
	const std::vector<std::string> installed = namesIn(modules);
	for (const std::string partition :
		{"/system", "/system_ext", "/product", "/vendor", "/odm"}) {
		const std::string folder = "/etc/selinux/";
		for (const std::string &name : namesIn(partition + folder))
			if (isCil(name))
				readPolicyFile(partition, folder + name, installed, files);
	}
	readPolicyFile("/vendor", "/etc/selinux/precompiled_sepolicy", installed, files);
	return files;
}

// The phone's own permissive domains and the manager's, sorted, each once.
std::vector<std::string> baselineDomains(const PolicyFiles &files)
{
	std::vector<std::string> domains = managersDomains();
	// A phone's own policy never makes every type permissive: "*" is no name.
	std::remove_copy(files.own.begin(), files.own.end(), std::back_inserter(domains),
		std::string(everyType));
	std::sort(domains.begin(), domains.end());
	domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
	return domains;
}

// What is in first and not in second, both sorted.
std::vector<std::string> without(
	const std::vector<std::string> &first, const std::vector<std::string> &second)
{
	std::vector<std::string> left;
	std::set_difference(
		first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(left));
	return left;
}

std::string joined(const std::vector<std::string> &names, const std::string &between)
{
	std::string line;
	for (const std::string &name : names)
		line += (line.empty() ? "" : between) + name;
	return line;
}

std::string shown(const std::string &domain)
{
	return visibleText(domain, shownLine);
}

// The permissive domains beyond the baseline of what was read ("*" alone
// where every type is permissive), or false where it could not be read,
// told once.
bool beyondBaseline(
	PermissiveWatch &watch, const PermissiveTypes &found, std::vector<std::string> &beyond)
{
	if (!found.reason.empty()) {
		if (!watch.unreadableTold)
			printLine(stdout, "无法读取策略\tcannot read the policy: " + found.reason);
		watch.unreadableTold = true;
		return false;
	}
	beyond = found.every ? std::vector<std::string>{everyType}
			     : without(found.names, watch.baseline);
	return true;
}

// The domains that a module's rules ask to be permissive, "*" for every
// type: its statements "permissive X", "permissive { X Y }" and
// "permissive *", one to a line or several, split by ";".
std::vector<std::string> askedPermissive(const std::string &rules)
{
	std::vector<std::string> asked;
	std::size_t start = 0;
	while (start < rules.size()) {
		const std::size_t end = std::min(rules.find_first_of(";\n", start), rules.size());
		std::string statement = rules.substr(start, end - start);
		start = end + 1;
		statement.erase(std::min(statement.find('#'), statement.size()));
		std::vector<std::string> words;
		for (std::size_t at = statement.find_first_not_of(" \t\r{}");
			at != std::string::npos; at = statement.find_first_not_of(" \t\r{}", at)) {
			const std::size_t after = statement.find_first_of(" \t\r{}", at);
			words.push_back(statement.substr(at, after - at));
			at = after;
		}
		if (!words.empty() && words.front() == "permissive")
			asked.insert(asked.end(), words.begin() + 1, words.end());
	}
	return asked;
}

// Each module whose sepolicy.rule asks for a domain to be permissive: read
// once for all the domains found at the start.
std::vector<AskingModule> askingModules()
{
	std::vector<AskingModule> asking;
	for (const std::string &module : namesIn(modules)) {
		if (!isSwitchedOn(module))
			continue;
		std::vector<std::string> asked = askedPermissive(
			readBounded(modules + module + "/sepolicy.rule", ruleBytes));
		if (!asked.empty())
			asking.push_back({module, std::move(asked)});
	}
	return asking;
}

// Whether the domains asked for hold the domain, or every type.
bool asks(const std::vector<std::string> &asked, const std::string &domain)
{
	return std::find(asked.begin(), asked.end(), domain) != asked.end() ||
		std::find(asked.begin(), asked.end(), everyType) != asked.end();
}

// The module added to who asked, in its sepolicy.rule or in its files.
void nameAsking(
	const std::string &module, bool inItsRule, std::string &chinese, std::string &english)
{
	const std::string named = moduleNamed(module);
	const std::size_t tab = named.find('\t');
	chinese += (chinese.empty() ? "" : "；") + named.substr(0, tab) + " 在其" +
		(inItsRule ? "sepolicy.rule" : "文件") + "中要求";
	english += (english.empty() ? "" : "; ") + named.substr(tab + 1) + ", asked for in its " +
		(inItsRule ? "sepolicy.rule" : "files");
}

// Who asked for a domain found permissive at the start: each of the modules
// whose sepolicy.rule, or whose copy of a partition's policy file, asks for
// it or for every type; else a policy file that is not the phone's own whose
// module cannot be told.
std::string askedFor(const std::string &domain, const std::vector<AskingModule> &asking,
	const std::vector<ModulesFile> &modulesFiles)
{
	std::string chinese;
	std::string english;
	for (const AskingModule &module : asking)
		if (asks(module.asked, domain))
			nameAsking(module.module, true, chinese, english);
	std::string paths;
	std::vector<std::string> named;
	for (const ModulesFile &file : modulesFiles) {
		if (!asks(file.permissive, domain))
			continue;
		paths += (paths.empty() ? "" : " ") + visibleText(file.path, shownLine);
		for (const AskingModule &module : file.asking)
			if (asks(module.asked, domain) &&
				std::find(named.begin(), named.end(), module.module) ==
					named.end()) {
				named.push_back(module.module);
				nameAsking(module.module, false, chinese, english);
			}
	}
	const std::string before = "made permissive before the guard started";
	const std::string files =
		paths.empty() ? "" : "; by policy files that are not the phone's own: " + paths;
	if (!chinese.empty())
		return chinese + "\t" + english + "\t" + before + files;
	if (!paths.empty())
		return "守护启动前已被非本机自有的策略文件设为宽容，无法得知是哪个模块放的\t" +
			before +
			" by a policy file that is not the phone's own; which module put it there "
			"cannot be told\t" +
			paths + ": no module switched on has a copy there that asks for it";
	return "守护启动前已被设为宽容，没有模块的规则要求它\tmade permissive before the "
	       "guard started; no module's rule asks for it\tno sepolicy.rule of a module "
	       "switched on names it";
}

void tellFound(const std::string &domain, const std::string &origin)
{
	printLine(stdout, "发现宽容域：" + shown(domain) + "\t" + origin);
}

} // namespace

void watchPermissiveDomains(PermissiveWatch &watch)
{
	const PolicyFiles files = policyFiles();
	watch.baseline = baselineDomains(files);
	const PermissiveTypes found = permissiveTypesAt(livePolicy);
	std::vector<std::string> beyond;
	if (!beyondBaseline(watch, found, beyond))
		return;
	std::vector<std::string> own;
	std::set_intersection(found.names.begin(), found.names.end(), watch.baseline.begin(),
		watch.baseline.end(), std::back_inserter(own));
	if (found.every)
		own = watch.baseline;
	for (std::string &name : own)
		name = shown(name);
	printLine(stdout,
		"本机与管理器自有的宽容域：" + (own.empty() ? "无" : joined(own, " ")) +
			"\tpermissive domains of the phone's and the manager's own: " +
			(own.empty() ? "none" : joined(own, " ")));
	const std::vector<AskingModule> asking = askingModules();
	for (const std::string &domain : beyond)
		tellFound(domain, askedFor(domain, asking, files.modules));
	watch.told = beyond;
}

void tellPolicyLoaded(PermissiveWatch &watch, const std::string &origin)
{
	std::vector<std::string> beyond;
	if (!beyondBaseline(watch, permissiveTypesAt(livePolicy), beyond))
		return;
	for (const std::string &domain : without(watch.told, beyond))
		printLine(stdout, "宽容域已恢复强制执行：" + shown(domain));
	const std::vector<std::string> added = without(beyond, watch.told);
	for (const std::string &domain : added)
		tellFound(domain, origin);
	if (added.empty())
		printLine(stdout, "策略已加载，未增加宽容域：" + origin);
	watch.told = beyond;
}

namespace {

// Whether the process runs as root a program, or a script of its shell,
// that only root may place (below /system/ or /data/adb/, the same file as
// in init's mount namespace): any app may call a process ksud and give it
// a command line that names sepolicy.
bool isRootsOwn(const Process &process)
{
	const auto rootPlaced = [](const std::string &path) {
		return path.rfind("/system/", 0) == 0 || path.rfind("/data/adb/", 0) == 0;
	};
	const bool placed = process.programFile != FileId{} &&
		fileOf(process.program) == process.programFile && rootPlaced(process.program);
	return process.uid == 0 && (placed || rootPlaced(process.script));
}

} // namespace

std::string inPlaceChanger()
{
	for (const pid_t pid : runningProcesses()) {
		const std::string proc = "/proc/" + std::to_string(pid);
		if (readBounded(proc + "/comm", procFileBytes) != "ksud\n" ||
			!containsString(readBounded(proc + "/cmdline", procFileBytes), "sepolicy"))
			continue;
		std::vector<Process> chain = chainOf(pid);
		if (chain.empty() || !isRootsOwn(chain.front()))
			continue;
		const std::string details = "via ksud, pid " + std::to_string(pid) +
			", command line: " + visibleText(chain.front().commandLine, shownLine);
		chain.erase(chain.begin());
		std::string origin = originOn(chain);
		if (origin.empty() && !chain.empty())
			origin = rootOnChain(chain);
		if (!origin.empty())
			return origin + "\t" + details;
	}
	return "";
}

std::string unknownLoader(bool inPlace)
{
	if (inPlace)
		return "不明：无法得知是谁改了策略\tunknown: who changed the policy could not be "
		       "told\tKernelSU changes it in place, which the kernel records nowhere, and "
		       "no ksud that asks for it ran as it was announced";
	return "不明：内核没有记下加载者\tunknown: the kernel does not record the "
	       "loader\tits record was lost (the audit rate limit, a full socket), or the "
	       "module's sepolicy.rule was not applied";
}

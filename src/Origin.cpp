// An origin, named from a writer's chain: an app, a module, a boot script,
// the root manager, a root shell or the writer's program. The chain is
// Chain.cpp's; whoever asked Magisk's su is MagiskSuCaller.cpp's to find,
// and which origin the console tells, WhoSwitched.cpp's.
#include "Origin.h"

#include <algorithm>
#include <cctype>

#include "Processes.h"
#include "Text.h"

namespace {

constexpr std::size_t propertiesBytes = 65536;
constexpr std::size_t packagesBytes = 4 << 20;
// Android's uids: per user 100000 of them, the apps' from 10000 on.
constexpr long uidsPerUser = 100000;
constexpr long firstAppId = 10000;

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

// Whether the uid is an app's.
bool isAppUid(long uid)
{
	return uid % uidsPerUser >= firstAppId;
}

// The domains that root runs in: the root managers' (where root may give
// itself any uid) and the system's own root daemons'. Android never starts
// an app's process in one of them, whatever its version or vendor names
// the apps' own domains (untrusted_app_32, priv_app, gmscore_app, …).
// Held as characters, not pointers: a table of pointers is relocated as
// the program starts, a page of memory written for good.
constexpr char rootDomains[][sizeof "vendor_init"] = {"magisk", "su", "ksu", "init", "kernel",
	"vendor_init", "ueventd", "vold", "zygote", "installd", "netd", "lmkd", "apexd"};

// The domain of the context "u:r:DOMAIN:s0…", "" where it has none.
std::string domainOf(const std::string &context)
{
	const std::size_t role = context.find(':');
	const std::size_t type = role == std::string::npos ? role : context.find(':', role + 1);
	return type == std::string::npos
		? ""
		: context.substr(type + 1, context.find(':', type + 1) - type - 1);
}

// Whether the context is in one of the root domains.
bool inARootDomain(const std::string &context)
{
	const std::string domain = domainOf(context);
	return std::any_of(std::begin(rootDomains), std::end(rootDomains),
		[&](const char *root) { return domain == root; });
}

// Whether the process is one of Android's zygotes: zygote itself, or the
// webview's or an app's own that it starts (their children are the
// isolated processes).
bool isAZygote(const Process &process)
{
	const std::string domain = domainOf(process.context);
	return domain == "zygote" || domain == "webview_zygote" || domain == "app_zygote";
}

// Whether the program that the process runs is the same file at its path
// in this process's view, init's mount namespace: not one that a mount of
// the process's own put there.
bool isPlaced(const Process &process)
{
	return process.programFile != FileId{} && fileOf(process.program) == process.programFile;
}

// Whether the process at that place of the chain is an app's own: one that
// Android's zygote started, as it starts every app's process, or that such
// a process started (an app's own zygote, which runs as the app, too).
// Above it, processes of its uid in no root domain (the app's own), then
// zygotes, the first of which init started: in zygote's domain (or the
// webview's, as Android 8 and 9 start it), zygote's program at its path in
// init's mount namespace, its parent init. A process with an app's uid that
// another started (root, that gave itself the uid and the app's domain) is
// not the app's, whatever its domain.
bool isAppsOwn(const std::vector<Process> &chain, std::size_t place)
{
	const long uid = chain[place].uid;
	if (!isAppUid(uid))
		return false;
	std::size_t above = place;
	while (above < chain.size() && !isAZygote(chain[above]) && chain[above].uid == uid &&
		!inARootDomain(chain[above].context))
		++above;
	if (above == chain.size() || !isAZygote(chain[above]))
		return false;
	while (above + 1 < chain.size() && isAZygote(chain[above + 1]))
		++above;
	const Process &first = chain[above];
	const std::string domain = domainOf(first.context);
	return above + 1 < chain.size() && chain[above + 1].pid == 1 &&
		(domain == "zygote" || domain == "webview_zygote") && isPlaced(first) &&
		first.program.rfind("/system/bin/app_process", 0) == 0;
}

// The app of the uid, by its package: "中文\tEnglish".
std::string appNamed(long uid)
{
	const std::string package = visibleText(packageOf(uid % uidsPerUser), shownLine);
	const std::string shown = std::to_string(uid);
	return package.empty() ? "应用（uid " + shown + "）\tan app (uid " + shown + ")"
			       : "应用 " + package + "\tthe app " + package;
}

// The module whose program the process runs, one that lies in the
// module's directory and is the same file there as in init's mount
// namespace: its id (its folder's name), or "".
std::string modulesProgram(const Process &process)
{
	return isPlaced(process) && process.program.rfind("/data/adb/modules/", 0) == 0
		? moduleIn(process.program)
		: "";
}

// The module whose script the process, a root process's shell, runs, as
// scriptOf tells it: its id, or "".
std::string modulesScript(const Process &process)
{
	return process.uid == 0 && process.script.rfind("/data/adb/modules/", 0) == 0
		? moduleIn(process.script)
		: "";
}

// The module whose program or script the process is, from what only root
// can place or run: its id, or "".
std::string moduleOf(const Process &process)
{
	const std::string module = modulesProgram(process);
	return module.empty() ? modulesScript(process) : module;
}

// Whether the process is the root manager's daemon, by its own file:
// KernelSU's ksud and APatch's apd at their paths, or Magisk's.
bool isManagersDaemon(const Process &process)
{
	return isMagisksDaemon(process) ||
		(process.uid == 0 && isPlaced(process) &&
			(process.program == "/data/adb/ksud" ||
				process.program == "/data/adb/apd"));
}

bool isRootShell(const Process &process)
{
	return process.uid == 0 &&
		(process.name == "sh" || process.name == "mksh" || process.name == "bash" ||
			process.name == "ash" || process.name == "busybox");
}

// Where on the chain the highest process of a module is: what started it
// started that module's program or script, and all that ran below it. The
// chain's size where there is none.
std::size_t highestModulesProcess(const std::vector<Process> &chain)
{
	for (std::size_t above = chain.size(); above > 0; --above)
		if (!moduleOf(chain[above - 1]).empty())
			return above - 1;
	return chain.size();
}

} // namespace

bool isMagisksDaemon(const Process &process)
{
	// Magisk puts its magisk command (its daemon's own file) in a folder of
	// PATH that only root may write: /system/bin, or /sbin on a phone that
	// has one, or its own /debug_ramdisk.
	constexpr char magiskCommands[][sizeof "/debug_ramdisk/magisk"] = {
		"/system/bin/magisk", "/sbin/magisk", "/debug_ramdisk/magisk"};
	return process.name == "magiskd" && process.uid == 0 && process.programFile != FileId{} &&
		std::any_of(std::begin(magiskCommands), std::end(magiskCommands),
			[&](const char *command) {
				return fileOf(command) == process.programFile;
			});
}

std::string moduleOnChain(const std::vector<Process> &chain)
{
	// Whatever a module's own process runs, runs for the module, a shell
	// or another module's program too. What started the highest of them
	// tells whether it is the module's doing: init, which the daemons'
	// forks are left to, and the programs that a module's script leaves
	// running; or KernelSU's or APatch's daemon, which runs the modules'
	// scripts and never their programs. Magisk's daemon leaves the scripts
	// that it runs once the phone has booted to init: its own children are
	// root shells of its su, which may become any module's file (exec).
	// Anything else (a root shell, a boot script's, any root program) ran
	// the module's file for its own ends, and whoever that is did, not the
	// module. An app's process above it is named before any module.
	const std::size_t highest = highestModulesProcess(chain);
	if (highest + 1 >= chain.size())
		return "";
	const Process &starter = chain[highest + 1];
	const bool managers = starter.pid == 1 ||
		(isManagersDaemon(starter) && !isMagisksDaemon(starter) &&
			!modulesScript(chain[highest]).empty());
	return managers ? moduleNamed(moduleOf(chain[highest])) : "";
}

std::string moduleNamed(const std::string &module)
{
	const std::string name =
		visibleText(lineValue(readBounded("/data/adb/modules/" + module + "/module.prop",
					      propertiesBytes),
				    "name="),
			shownName);
	const std::string shownId = visibleText(module, shownName);
	return name.empty()
		? "模块 " + shownId + "\tthe module " + shownId
		: "模块 " + name + "（" + shownId + "）\tthe module " + name + " (" + shownId + ")";
}

std::string appOnChain(const std::vector<Process> &chain)
{
	for (std::size_t place = 0; place < chain.size(); ++place)
		if (isAppsOwn(chain, place))
			return appNamed(chain[place].uid);
	return "";
}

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

std::string rootOnChain(const std::vector<Process> &chain)
{
	auto posing = chain.begin();
	while (posing != chain.end() &&
		(!isAppUid(posing->uid) ||
			isAppsOwn(chain, static_cast<std::size_t>(posing - chain.begin()))))
		++posing;
	if (posing != chain.end()) {
		const std::string app = appNamed(posing->uid);
		const std::size_t tab = app.find('\t');
		return "以" + app.substr(0, tab) +
			" 的 uid 运行的 root 进程\ta root process with the uid of " +
			app.substr(tab + 1);
	}
	// A module's file that something else ran is told as that, by whoever
	// ran it: the root shell or the daemon nearest above it, else the
	// program that did.
	const std::size_t highest = highestModulesProcess(chain);
	const std::size_t from = highest == chain.size() ? 0 : highest + 1;
	const auto runner = std::find_if(chain.begin() + static_cast<std::ptrdiff_t>(from),
		chain.end(), [](const Process &process) {
			return isManagersDaemon(process) || isRootShell(process);
		});
	std::string who;
	if (runner != chain.end() && isManagersDaemon(*runner)) {
		const std::string name = visibleText(runner->name, shownWord);
		who = "root 管理器的守护进程 " + name + "\tthe root manager's daemon " + name;
	} else if (runner != chain.end()) {
		const std::string named = visibleText(runner->name, shownWord) + ", pid " +
			std::to_string(runner->pid);
		who = "root shell（" + named + "）\ta root shell (" + named + ")";
	} else if (highest == chain.size()) {
		const Process &writer = chain.front();
		const std::string program = visibleText(
			writer.program.empty() ? writer.name : writer.program, shownLine);
		return "程序 " + program + "\tthe program " + program;
	} else if (from < chain.size()) {
		const Process &starter = chain[from];
		const std::string program = visibleText(
			starter.program.empty() ? starter.name : starter.program, shownLine);
		const std::string pid = std::to_string(starter.pid);
		who = "程序 " + program + "（pid " + pid + "）\tthe program " + program + " (pid " +
			pid + ")";
	}
	if (highest == chain.size())
		return who;
	std::string ran = modulesFileOn(chain);
	if (who.empty())
		return ran;
	const std::size_t ranTab = ran.find('\t');
	const std::size_t whoTab = who.find('\t');
	// A space between Chinese and Latin letters, as in the other origins.
	const auto latin = [](char letter) {
		return std::isalnum(static_cast<unsigned char>(letter)) != 0 ? " " : "";
	};
	return ran.substr(0, ranTab) + "，由" + latin(who.front()) + who.substr(0, whoTab) +
		latin(who[whoTab - 1]) + "运行\t" + ran.substr(ranTab + 1) + ", run by " +
		who.substr(whoTab + 1);
}

std::string modulesFileOn(const std::vector<Process> &chain)
{
	const std::size_t highest = highestModulesProcess(chain);
	if (highest == chain.size())
		return "";
	const Process &process = chain[highest];
	const std::string module = moduleNamed(moduleOf(process));
	const std::size_t tab = module.find('\t');
	const bool program = !modulesProgram(process).empty();
	const std::string file = visibleText(program ? process.program : process.script, shownLine);
	return module.substr(0, tab) + (program ? "的程序 " : "的脚本 ") + file + "\tthe " +
		(program ? "program " : "script ") + file + " of " + module.substr(tab + 1);
}

std::string originOn(const std::vector<Process> &chain)
{
	std::string origin = appOnChain(chain);
	if (origin.empty())
		origin = moduleOnChain(chain);
	if (origin.empty())
		origin = bootScriptOnChain(chain);
	return origin;
}

std::string callerNamed(std::vector<Process> caller, const FileId &client)
{
	std::string origin = originOn(caller);
	if (origin.empty() && caller.size() > 1 && caller.front().programFile == client)
		caller.erase(caller.begin());
	return origin.empty() ? rootOnChain(caller) : origin;
}

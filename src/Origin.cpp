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

} // namespace

std::string moduleOnChain(const std::vector<Process> &chain)
{
	const std::string modules = "/data/adb/modules/";
	for (const Process &process : chain) {
		std::string module = isPlaced(process) && process.program.rfind(modules, 0) == 0
			? moduleIn(process.program)
			: "";
		if (module.empty() && process.uid == 0 && process.script.rfind(modules, 0) == 0)
			module = moduleIn(process.script);
		if (!module.empty())
			return moduleNamed(module);
	}
	return "";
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
	const auto daemon = std::find_if(chain.begin(), chain.end(), [](const Process &process) {
		return process.name == "magiskd" || process.name == "ksud" ||
			process.name == "apd" ||
			(process.program.rfind("/data/adb/", 0) == 0 && isPlaced(process));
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

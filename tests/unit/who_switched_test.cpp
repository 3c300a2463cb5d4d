// WhoSwitched.cpp, and the files of the writer's chain and its origin that
// it tells through (Chain.cpp, Scripts.cpp, Origin.cpp, MagiskSuCaller.cpp):
// who switched, a module, an app, a boot script, and whoever asked Magisk's
// su for the shell that wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../src/WhoSwitched.h"

#include "fixtures.h"

namespace {

// A module is named by a program in its directory, never by one whose path
// only holds a module's somewhere below another folder (an app's files): a
// root process of an app's could run one from there.
TEST_F(Scratch, AProgramNamesAModuleOnlyFromTheModulesOwnDirectory)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "runs a writer as root: run as root";
	const fs::path elsewhere = dir / "data/adb/modules/foo";
	fs::create_directories(elsewhere);
	fs::copy_file(fs::canonical("/bin/sleep"), elsewhere / "sleep");
	fs::permissions(elsewhere / "sleep", fs::perms::owner_all);
	const pid_t writer = sleeper({"sleep", "30"}, 0, elsewhere / "sleep");
	const std::string told = whoSwitched(writer, "sleep", "u:r:magisk:s0", madeNow());
	ended(writer);
	const std::string origin = told.substr(0, told.find('\t'));
	EXPECT_EQ(origin.find("模块"), std::string::npos) << told;
}

// A child named name, its second thread renamed thread (none where
// nullptr), until killed.
pid_t namedWriter(const char *name, const char *thread)
{
	int ready[2];
	EXPECT_EQ(pipe(ready), 0);
	const pid_t child = fork();
	if (child == 0) {
		prctl(PR_SET_NAME, name);
		if (thread != nullptr)
			std::thread([&] {
				prctl(PR_SET_NAME, thread);
				static_cast<void>(write(ready[1], "x", 1));
				pause();
			}).detach();
		else
			static_cast<void>(write(ready[1], "x", 1));
		pause();
		_exit(0);
	}
	char named = 0;
	EXPECT_EQ(read(ready[0], &named, 1), 1);
	close(ready[0]);
	close(ready[1]);
	return child;
}

TEST(WhoSwitched, AWriterIsKnownByTheNameOfAnyOfItsThreads)
{
	// The record's comm is the writing thread's, as it is; status shows the
	// process's, with a backslash escaped.
	const struct {
		const char *name, *thread, *comm;
	} cases[] = {
		{"a\\b", nullptr, "a\\b"},
		{"sleep", "setenforce", "setenforce"},
	};
	for (const auto &c : cases) {
		const pid_t writer = namedWriter(c.name, c.thread);
		const std::string told = whoSwitched(writer, c.comm, "u:r:magisk:s0", madeNow());
		ended(writer);
		EXPECT_EQ(told.find("已结束的进程"), std::string::npos) << c.comm << ": " << told;
		EXPECT_NE(told.find("\tvia " + std::string(c.comm) + ", pid " +
				  std::to_string(writer)),
			std::string::npos)
			<< told;
	}
}

TEST(WhoSwitched, AWriterThatHasEndedIsToldFromItsRecord)
{
	const pid_t writer = sleeper({"sleep", "30"});
	ended(writer);
	EXPECT_EQ(whoSwitched(writer, "setenforce", "u:r:magisk:s0\x1b[2J", madeNow()),
		"已结束的进程 setenforce\ta process that had ended before it could be read\tvia "
		"setenforce, pid " +
			std::to_string(writer) + ", u:r:magisk:s0^[[2J");
	// Its pid taken by another program: the writer has ended all the same.
	const pid_t other = sleeper({"sleep", "30"});
	const std::string told = whoSwitched(other, "setenforce", "u:r:magisk:s0", madeNow());
	ended(other);
	EXPECT_EQ(told.rfind("已结束的进程 setenforce\t", 0), 0U) << told;
}

// What the descriptor gives until its end, which it is closed at: what a
// child told.
std::string allReadFrom(int descriptor)
{
	std::string text;
	char piece[4096];
	for (ssize_t size = 0; (size = read(descriptor, piece, sizeof piece)) > 0;)
		text.append(piece, static_cast<std::size_t>(size));
	close(descriptor);
	return text;
}

TEST(WhoSwitched, AWritersCommandLineStaysOnItsLine)
{
	// Any program may give itself a command line with a line feed and tabs:
	// shown as they are, they would forge a console line of their own that
	// names an innocent module.
	const std::string forged =
		"SELinux已被切换为宽容模式：模块 innocent\tthe module innocent\tvia x";
	const pid_t writer = sleeper({"sleep\n" + forged, "30"});
	const std::string told = whoSwitched(writer, "sleep", "u:r:magisk:s0", madeNow());
	ended(writer);
	const std::size_t details = told.find("\tvia sleep, pid ");
	ASSERT_NE(details, std::string::npos) << told;
	EXPECT_EQ(told.substr(details),
		"\tvia sleep, pid " + std::to_string(writer) +
			", u:r:magisk:s0, command line: sleep^JSELinux已被切换为宽容模式：模块 "
			"innocent^Ithe module innocent^Ivia x 30");
	EXPECT_EQ(std::count(told.begin(), told.end(), '\t'), 2) << told;
}

// The phone's shell, where a case's root has it, and a copy of it where an
// app's root process may place one.
const fs::path systemShell = "/system/bin/sh";
const fs::path placedShell = "/data/local/tmp/sh";
const fs::path placedDeeper = "/data/local/tmp/system/bin/sh";
// bash, where a case's root has it: a shell that runs what its caller's
// environment names (BASH_ENV) before any script.
const fs::path systemBash = "/system/bin/bash";
// The root manager's BusyBox, which runs the modules' scripts.
const fs::path managersBusybox = "/data/adb/magisk/busybox";
// Android's zygote, which starts every app's process.
const fs::path zygotesProgram = "/system/bin/app_process64";
const fs::path magiskCommand = "/system/bin/magisk";

// A process of a case: program run with argv (sleep, where no program is
// given; a shell, which runs the script that argv names), where there is an
// argv, else a copy of this program named name, that waits; as uid, in the
// mount namespace of the descriptor mounts (where it is not -1), or in one
// of its own that puts shellOver at the phone's shell and scriptOver at the
// script that argv names (where those are given), or programOver at its
// program, in the mount namespace it runs in, before it starts, and
// programCovered over that once it has started, which all see; or its
// program, from where it is, run in a root of its own, jail (enterAJail);
// its standard streams on the case's descriptor streams (/dev/null for
// -1), its standard error on error where that is given; the case's
// descriptor held kept open, that many copies of it besides; and the
// processes that it starts first. soon: started at once after the one
// before it. Its SELinux context, as the kernel tells it, where one is given.
struct Started {
	std::string name;
	std::vector<std::string> argv;
	int streams = -1;
	int held = -1;
	std::vector<Started> children;
	bool writes = false;
	uid_t uid = 0;
	fs::path program = "/bin/sleep";
	int error = -1;
	int mounts = -1;
	int copies = 0;
	bool soon = false;
	fs::path shellOver = {};
	fs::path scriptOver = {};
	fs::path programOver = {};
	fs::path programCovered = {};
	fs::path jail = {};
	std::string context = {};
	// Whether it enters init's mount namespace again, as root may.
	bool intoInits = false;
};

// Makes the process's jail its root, its program's folder opened first:
// the host's /usr and the links to it, and another file at the script that
// argv names, which waits on a FIFO. The folder's descriptor, or -1.
int enterAJail(const Started &process)
{
	const int folder = open(process.program.parent_path().c_str(), O_PATH | O_DIRECTORY);
	const fs::path &jail = process.jail;
	const fs::path script = jail / process.argv.at(1).substr(1);
	std::error_code failed;
	fs::create_directories(jail / "usr", failed);
	fs::create_directories(script.parent_path(), failed);
	for (const char *link : {"bin", "lib", "lib64"})
		if (fs::is_symlink(fs::path("/") / link))
			fs::create_symlink(
				fs::read_symlink(fs::path("/") / link), jail / link, failed);
	std::ofstream(script) << "read -r x </waits\n";
	if (folder < 0 ||
		mount("/usr", (jail / "usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
		mkfifo((jail / "waits").c_str(), 0600) != 0 || chroot(jail.c_str()) != 0 ||
		chdir("/") != 0)
		return -1;
	return folder;
}

// A root shell that runs the script.
Started script(const std::string &path)
{
	Started shell;
	shell.argv = {"sh", path};
	shell.program = systemShell;
	return shell;
}

// Where a process of a case holds its descriptor held: among its first
// ones, as a su client holds its pty's master.
constexpr int heldAt = 10;

// Starts the process, and it what it starts, one at a time and each a while
// after the one before, unless it is to start soon: no two start within a
// tick of the kernel's clock. Their pids go to pids in that order, the
// process's first.
void start(const Started &process, std::vector<pid_t> &pids)
{
	constexpr useconds_t apart = 30000;
	if (!process.soon)
		usleep(apart);
	int ready[2];
	int started[2];
	if (pipe(ready) != 0 || pipe(started) != 0)
		std::abort();
	const pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		close(started[0]);
		const bool shellOver = !process.shellOver.empty();
		const bool scriptOver = !process.scriptOver.empty();
		const bool programOver = !process.programOver.empty();
		const bool ownMounts =
			shellOver || scriptOver || (programOver && process.programCovered.empty());
		const int inits = process.intoInits ? open("/proc/1/ns/mnt", O_RDONLY) : -1;
		if ((process.intoInits && (inits < 0 || setns(inits, CLONE_NEWNS) != 0)) ||
			(process.mounts >= 0 && setns(process.mounts, CLONE_NEWNS) != 0) ||
			(ownMounts &&
				(unshare(CLONE_NEWNS) != 0 ||
					mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
						nullptr) != 0)) ||
			(shellOver &&
				mount(process.shellOver.c_str(), systemShell.c_str(), nullptr,
					MS_BIND, nullptr) != 0) ||
			(scriptOver &&
				mount(process.scriptOver.c_str(), process.argv.at(1).c_str(),
					nullptr, MS_BIND, nullptr) != 0) ||
			(programOver &&
				mount(process.programOver.c_str(), process.program.c_str(), nullptr,
					MS_BIND, nullptr) != 0) ||
			(process.uid != 0 &&
				(setgid(process.uid) != 0 || setuid(process.uid) != 0)))
			_exit(2);
		const int jailed = process.jail.empty() ? -1 : enterAJail(process);
		if (!process.jail.empty() && jailed < 0)
			_exit(2);
		std::vector<pid_t> below;
		for (const Started &child : process.children)
			start(child, below);
		const auto size = static_cast<ssize_t>(below.size() * sizeof(pid_t));
		if (write(started[1], below.data(), below.size() * sizeof(pid_t)) != size)
			_exit(2);
		const int null = open("/dev/null", O_RDWR);
		const int readyAt = fcntl(ready[1], F_DUPFD, heldAt + 1);
		for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
			dup2(process.streams >= 0 ? process.streams : null, stream);
		if (process.error >= 0)
			dup2(process.error, STDERR_FILENO);
		if (process.held >= 0)
			dup2(process.held, heldAt);
		else
			close(heldAt);
		constexpr int mostDescriptors = 1024;
		for (int descriptor = STDERR_FILENO + 1; descriptor < mostDescriptors; ++descriptor)
			if (descriptor != heldAt && descriptor != readyAt && descriptor != jailed)
				close(descriptor);
		if (process.copies > 0) {
			const rlimit room = {static_cast<rlim_t>(process.copies) + mostDescriptors,
				static_cast<rlim_t>(process.copies) + mostDescriptors};
			if (setrlimit(RLIMIT_NOFILE, &room) != 0)
				_exit(2);
		}
		for (int copy = 0; copy < process.copies; ++copy)
			if (fcntl(heldAt, F_DUPFD, mostDescriptors) < 0)
				_exit(2);
		if (process.argv.empty())
			prctl(PR_SET_NAME, process.name.c_str());
		if (write(readyAt, "x", 1) != 1)
			_exit(2);
		close(readyAt);
		if (jailed >= 0) {
			// Its program from outside the jail, by its folder: the
			// kernel names it by its path there, as at a root's start.
			std::vector<char *> words;
			for (const std::string &word : process.argv)
				words.push_back(const_cast<char *>(word.c_str()));
			words.push_back(nullptr);
			syscall(SYS_execveat, jailed, process.program.filename().c_str(),
				words.data(), environ, 0);
			_exit(127);
		}
		if (!process.argv.empty())
			sleepAs(process.argv, process.program);
		for (;;)
			pause();
	}
	close(ready[1]);
	close(started[1]);
	pids.push_back(pid);
	pid_t below = 0;
	while (read(started[0], &below, sizeof below) == sizeof below)
		pids.push_back(below);
	char set = 0;
	if (read(ready[0], &set, 1) != 1)
		std::abort();
	close(ready[0]);
	close(started[0]);
	if (!process.argv.empty())
		awaitSleeping(pid, process.argv, process.program);
	if (!process.programCovered.empty() &&
		mount(process.programCovered.c_str(), process.program.c_str(), nullptr, MS_BIND,
			nullptr) != 0)
		std::abort();
}

// The writer's place among the processes, in the order in which they start.
std::size_t writerAmong(const std::vector<Started> &processes, std::size_t &place)
{
	for (const Started &process : processes) {
		if (process.writes)
			return place;
		++place;
		const std::size_t found = writerAmong(process.children, place);
		if (found != SIZE_MAX)
			return found;
	}
	return SIZE_MAX;
}

// The context of the one among the processes that writes, as the kernel
// records it: "" where it is given none.
std::string writersContext(const std::vector<Started> &processes)
{
	for (const Started &process : processes) {
		if (process.writes)
			return process.context;
		const std::string found = writersContext(process.children);
		if (!found.empty())
			return found;
	}
	return "";
}

// The scripts that the processes run, and what they start: the words after
// a shell's name, and what is put over them.
void scriptsOf(const std::vector<Started> &processes, std::vector<std::string> &scripts)
{
	for (const Started &process : processes) {
		for (std::size_t word = 1; word < process.argv.size(); ++word)
			if (process.argv[word].rfind("/data/", 0) == 0)
				scripts.push_back(process.argv[word]);
		if (process.scriptOver.string().rfind("/data/", 0) == 0)
			scripts.push_back(process.scriptOver);
		if (!process.programOver.empty() &&
			process.program.string().rfind("/data/", 0) == 0)
			scripts.push_back(process.program);
		scriptsOf(process.children, scripts);
	}
}

// The programs that the processes run, and what they start, that lie in
// the root manager's folder and nothing is put over: a module's, the
// manager's daemon.
void programsOf(const std::vector<Started> &processes, std::vector<fs::path> &programs)
{
	for (const Started &process : processes) {
		if (process.programOver.empty() &&
			process.program.string().rfind("/data/adb/", 0) == 0)
			programs.push_back(process.program);
		programsOf(process.children, programs);
	}
}

// Makes a root as a phone's at where (an empty folder) and makes it this
// process's, in the mount namespace of its own that this process is in:
// the host's folders and /proc, the host's shell as the phone's and at
// placedShell and placedDeeper, bash at systemBash, BusyBox at
// managersBusybox, this program at magiskCommand, sleep as zygote's program,
// each script that the processes run, a shell's loop of sleeps, each program
// of theirs in the manager's folder that is not there yet, sleep, and the
// files given (path, text). False where it cannot be made.
bool enterAPhonesRoot(const fs::path &where, const std::vector<Started> &processes,
	const std::vector<std::pair<std::string, std::string>> &files)
{
	if (mount("tmpfs", where.c_str(), "tmpfs", 0, "mode=0755") != 0)
		return false;
	std::error_code failed;
	for (const fs::directory_entry &entry : fs::directory_iterator("/", failed)) {
		const fs::path inside = where / entry.path().filename();
		const std::string name = entry.path().filename().string();
		if (name == "data" || name == "system")
			continue;
		if (entry.is_symlink())
			fs::create_symlink(fs::read_symlink(entry.path()), inside, failed);
		else if (entry.is_directory() &&
			(!fs::create_directory(inside, failed) ||
				mount(entry.path().c_str(), inside.c_str(), nullptr,
					MS_BIND | (name == "dev" ? MS_REC : 0), nullptr) != 0))
			return false;
	}
	std::vector<std::string> scripts;
	scriptsOf(processes, scripts);
	for (const fs::path &shell : {systemShell, placedShell, placedDeeper}) {
		fs::create_directories((where / shell.relative_path()).parent_path());
		fs::copy_file(fs::canonical("/bin/sh"), where / shell.relative_path());
	}
	fs::create_directories((where / managersBusybox.relative_path()).parent_path());
	fs::copy_file(fs::canonical("/bin/busybox"), where / managersBusybox.relative_path());
	if (fs::exists("/bin/bash"))
		fs::copy_file(fs::canonical("/bin/bash"), where / systemBash.relative_path());
	fs::copy_file(fs::canonical("/bin/sleep"), where / zygotesProgram.relative_path());
	// Magisk's magisk command, the file of its daemon and its su clients:
	// this program, which the processes named magiskd and su are.
	std::ofstream(where / magiskCommand.relative_path()).close();
	if (mount(fs::canonical("/proc/self/exe").c_str(),
		    (where / magiskCommand.relative_path()).c_str(), nullptr, MS_BIND,
		    nullptr) != 0)
		return false;
	for (const std::string &path : scripts) {
		fs::create_directories((where / path.substr(1)).parent_path());
		std::ofstream(where / path.substr(1)) << "while :; do sleep 600; done\n";
	}
	for (const auto &[path, text] : files) {
		fs::create_directories((where / path.substr(1)).parent_path());
		std::ofstream(where / path.substr(1)) << text;
	}
	std::vector<fs::path> programs;
	programsOf(processes, programs);
	for (const fs::path &program : programs)
		if (!fs::exists(where / program.relative_path())) {
			fs::create_directories((where / program.relative_path()).parent_path());
			fs::copy_file(fs::canonical("/bin/sleep"), where / program.relative_path());
		}
	const fs::path host = where / "host";
	return fs::create_directory(host, failed) &&
		syscall(SYS_pivot_root, where.c_str(), host.c_str()) == 0 && chdir("/") == 0 &&
		umount2("/host", MNT_DETACH) == 0;
}

// The start of the process, in clock ticks since boot.
unsigned long long startTicks(pid_t pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	const std::string text(
		(std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	std::istringstream fields(text.substr(text.rfind(')') + 2));
	std::string field;
	for (int taken = 0; taken < 20; ++taken)
		fields >> field;
	return std::strtoull(field.c_str(), nullptr, 10);
}

// Gives each of the processes (and what they start) that has a context
// that context, as the kernel would tell it: a file of it over its
// /proc/PID/attr/current, in this process's mount namespace. Their pids
// from place on, in the order in which they started. False where it cannot.
bool labelled(
	const std::vector<Started> &processes, const std::vector<pid_t> &pids, std::size_t &place)
{
	for (const Started &process : processes) {
		const pid_t pid = pids.at(place++);
		if (!process.context.empty()) {
			const std::string label = "/context-" + std::to_string(pid);
			std::ofstream(label) << process.context;
			if (mount(label.c_str(),
				    ("/proc/" + std::to_string(pid) + "/attr/current").c_str(),
				    nullptr, MS_BIND, nullptr) != 0)
				return false;
		}
		if (!labelled(process.children, pids, place))
			return false;
	}
	return true;
}

// Android's zygote as init starts it, in its domain, and the apps'
// processes that it starts.
Started zygote(std::vector<Started> apps)
{
	Started started{"", {"zygote64", "30"}, -1, -1, std::move(apps), false};
	started.program = zygotesProgram;
	started.context = "u:r:zygote:s0";
	return started;
}

// What whoSwitched tells of the writer among the processes, started in a
// PID namespace of their own, whose /proc shows nothing else (no process of
// the host's, whose su may be running, can be taken for the caller), and in
// a phone's root of their own. Its first process, the namespace's init,
// starts them and holds every descriptor of the case; with it the
// namespace ends. Told where the processes at the places of sameTick (in
// the order in which they start) started in one tick of the kernel's
// clock, else "again". The phone's files given (path, text) are there.
// The record names the writer's context (u:r:magisk:s0 where it has none),
// or recorded where that is given. nullopt where no such namespace can be
// made.
std::optional<std::string> toldInANamespaceOfItsOwn(const std::vector<Started> &processes,
	const std::string &program, std::pair<std::size_t, std::size_t> sameTick = {0, 0},
	const std::vector<std::pair<std::string, std::string>> &files = {},
	const std::string &recorded = "")
{
	int told[2];
	if (pipe(told) != 0)
		return std::nullopt;
	std::string where = (fs::temp_directory_path() / "phone-XXXXXX").string();
	if (mkdtemp(where.data()) == nullptr)
		return std::nullopt;
	const pid_t helper = fork();
	if (helper == 0) {
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
			_exit(2);
		const pid_t init = fork();
		if (init == 0) {
			if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
				mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
				!enterAPhonesRoot(where, processes, files))
				_exit(2);
			std::vector<pid_t> pids;
			for (const Started &process : processes)
				start(process, pids);
			std::size_t labels = 0;
			if (!labelled(processes, pids, labels))
				_exit(1);
			std::size_t place = 0;
			const std::string own = writersContext(processes);
			const std::string context = !recorded.empty() ? recorded
				: own.empty()                         ? "u:r:magisk:s0"
								      : own;
			std::string whom = whoSwitched(pids.at(writerAmong(processes, place)),
				program, context, madeNow());
			if (startTicks(pids.at(sameTick.first)) !=
				startTicks(pids.at(sameTick.second)))
				whom = "again";
			_exit(write(told[1], whom.data(), whom.size()) ==
						static_cast<ssize_t>(whom.size())
					? 0
					: 1);
		}
		int status = 0;
		_exit(init > 0 && waitpid(init, &status, 0) == init && WIFEXITED(status)
				? WEXITSTATUS(status)
				: 1);
	}
	close(told[1]);
	const std::string whom = allReadFrom(told[0]);
	int status = 0;
	waitpid(helper, &status, 0);
	fs::remove(where);
	if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
		return std::nullopt;
	return whom;
}

TEST(PhoneFiles, AnAppIsNamedByItsPackageWhateverItsUser)
{
	// packages.list gives each package its app id; user N's apps run as N
	// times 100000 and that id: a secondary user's, a work profile's.
	std::string list = "com.example.terminal 10123 0 /data/user/0/com.example.terminal "
			   "default:targetSdkVersion=33 3003\n"
			   "com.example.other 10124 0 /data/user/0/com.example.other "
			   "default:targetSdkVersion=33 3003\n";
	// A phone's list is tens of kB: hundreds of apps.
	for (int app = 20000; app < 20600; ++app)
		list += "com.example.app" + std::to_string(app) + " " + std::to_string(app) +
			" 0 /data/user/0/com.example.app" + std::to_string(app) +
			" default:targetSdkVersion=33 3003\n";
	list += "com.example.last 10125 0 /data/user/0/com.example.last "
		"default:targetSdkVersion=33 3003\n";
	struct {
		const char *what;
		uid_t uid;
		std::string origin;
	} const cases[] = {
		{"the owner's", 10123, "应用 com.example.terminal\tthe app com.example.terminal\t"},
		{"a secondary user's", 1010123,
			"应用 com.example.terminal\tthe app com.example.terminal\t"},
		{"a work profile's", 1110124,
			"应用 com.example.other\tthe app com.example.other\t"},
		{"the last of a long list", 10125,
			"应用 com.example.last\tthe app com.example.last\t"},
		{"one not in the list", 1010126, "应用（uid 1010126）\tan app (uid 1010126)\t"},
	};
	for (const auto &c : cases) {
		Started app{"", {"sleep", "30"}, -1, -1, {}, true};
		app.uid = c.uid;
		const std::optional<std::string> told = toldInANamespaceOfItsOwn(
			{zygote({app})}, "sleep", {0, 0}, {{"/data/system/packages.list", list}});
		if (!told)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
	}
}

// A module or a boot script is named from what root runs: a script that a
// root process's shell runs, a shell of the system's. Any process may give
// itself any command line, and an app's process is the app's, whatever its
// own says.
TEST(WhoSwitched, NamesAModuleOrABootScriptByTheScriptThatRootsShellRuns)
{
	const auto writing = [](Started process, uid_t uid) {
		process.writes = true;
		process.uid = uid;
		return process;
	};
	const auto sleeping = [](const std::string &first) {
		return Started{"", {first, "30"}, -1, -1, {}, false};
	};
	const auto thus = [](Started process, auto change) {
		change(process);
		return process;
	};
	const std::string rootShell = "root shell（sh, pid 2）\ta root shell (sh, pid 2)\t";
	const std::string sleep = fs::canonical("/bin/sleep").string();
	const struct {
		const char *what;
		Started writer;
		std::string origin;
		bool startedByZygote = false;
	} cases[] = {
		{"a module's script", writing(script("/data/adb/modules/foo/service.sh"), 0),
			"模块 foo\tthe module foo\t"},
		{"a module's id", writing(script("/data/adb/modules/foo.bar-1_2/x"), 0),
			"模块 foo.bar-1_2\tthe module foo.bar-1_2\t"},
		{"a module's script that the manager's BusyBox runs",
			writing(thus(script("/data/adb/modules/foo/service.sh"),
					[](Started &sh) {
						sh.argv.insert(sh.argv.begin(), managersBusybox);
						sh.program = managersBusybox;
					}),
				0),
			"模块 foo\tthe module foo\t"},
		{"a module's script that BusyBox runs by the name sh",
			writing(thus(script("/data/adb/modules/foo/service.sh"),
					[](Started &sh) { sh.program = managersBusybox; }),
				0),
			"模块 foo\tthe module foo\t"},
		{"a boot script", writing(script("/data/adb/service.d/late.sh"), 0),
			"启动脚本 /data/adb/service.d/late.sh\tthe boot script "
			"/data/adb/service.d/late.sh\t"},
		{"an early boot script", writing(script("/data/adb/post-fs-data.d/x"), 0),
			"启动脚本 /data/adb/post-fs-data.d/x\tthe boot script "
			"/data/adb/post-fs-data.d/x\t"},
		{"an app's shell that runs a module's script",
			writing(script("/data/adb/modules/foo/service.sh"), 10123),
			"应用（uid 10123）\tan app (uid 10123)\t", true},
		{"an app that names a module",
			writing(sleeping("/data/adb/modules/foo/service.sh"), 10123),
			"应用（uid 10123）\tan app (uid 10123)\t", true},
		{"an app that names a boot script",
			writing(sleeping("/data/adb/service.d/late.sh"), 10123),
			"应用（uid 10123）\tan app (uid 10123)\t", true},
		{"an app of another user", writing(sleeping("sleep"), 1010123),
			"应用（uid 1010123）\tan app (uid 1010123)\t", true},
		// A root shell of Magisk's runs what its caller asks, with a
		// command line that says what the caller likes.
		{"a root process that names a module",
			writing(sleeping("/data/adb/modules/innocent/x"), 0),
			"程序 " + sleep + "\tthe program " + sleep + "\t"},
		{"a root shell's command that names a module",
			writing(thus(script("-c"),
					[](Started &sh) {
						sh.argv.push_back(
							"sleep 30; : /data/adb/modules/innocent/");
					}),
				0),
			rootShell},
		{"a root shell's command that names a boot script",
			writing(thus(script("-c"),
					[](Started &sh) {
						sh.argv.push_back(
							"sleep 30; : /data/adb/service.d/x");
					}),
				0),
			rootShell},
		{"a login shell, which runs the profile its caller's home holds",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) { sh.argv[0] = "-sh"; }),
				0),
			rootShell},
		{"a login shell called by its path, which the name's start tells as well",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) { sh.argv[0] = "-/system/bin/sh"; }),
				0),
			rootShell},
		{"a shell that an app's root process placed",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) { sh.program = placedShell; }),
				0),
			rootShell},
		{"a shell that an app's root process placed in a folder of its own named system",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) { sh.program = placedDeeper; }),
				0),
			rootShell},
		{"a module's script that a shell in a mount namespace of its own runs, as an "
		 "app's root shell runs in the app's",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) { sh.shellOver = systemShell; }),
				0),
			rootShell},
		{"a shell that its own mount namespace put at the system's",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) { sh.shellOver = placedShell; }),
				0),
			rootShell},
		// A program names a module where it is the same file as in init's
		// mount namespace, as a script does.
		{"a program that a mount of its own namespace put in a module's directory",
			writing(thus(sleeping("/data/adb/modules/innocent/x"),
					[&](Started &program) {
						program.program = "/data/adb/modules/innocent/x";
						program.programOver = sleep;
					}),
				0),
			"程序 /data/adb/modules/innocent/x\tthe program "
			"/data/adb/modules/innocent/x\t"},
		// The shell in init's mount namespace, but not the file that its
		// path is now.
		{"a shell that was another file at the system's shell's path, covered since",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) {
						sh.programOver = placedShell;
						sh.programCovered = placedDeeper;
					}),
				0),
			rootShell},
		// In init's mount namespace, the system's shell, but in a root of
		// its own, where the script's path is another file.
		{"a module's script that the shell's own root puts another at",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) { sh.jail = "/data/local/tmp/jail"; }),
				0),
			rootShell},
		{"a module's script that the shell's own mount namespace put another over",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) {
						sh.scriptOver = "/data/local/tmp/x.sh";
					}),
				0),
			rootShell},
		{"bash, which runs the file that BASH_ENV names first",
			writing(thus(script("/data/adb/modules/innocent/service.sh"),
					[](Started &sh) {
						sh.argv[0] = "bash";
						sh.program = systemBash;
					}),
				0),
			"root shell（bash, pid 2）\ta root shell (bash, pid 2)\t"},
		{"a shell given an option, -i, which runs the file that ENV names first",
			writing(thus(script("-i"),
					[](Started &sh) {
						sh.argv.push_back(
							"/data/adb/modules/innocent/service.sh");
					}),
				0),
			rootShell},
		{"a script below another folder that holds a module's path",
			writing(script("/data/local/tmp/data/adb/modules/innocent/x"), 0),
			rootShell},
		{"a script below another folder that holds a boot script's path",
			writing(script("/data/local/tmp/data/adb/service.d/x"), 0), rootShell},
		{"a path out of the modules",
			writing(script("/data/adb/modules/innocent/../../x"), 0), rootShell},
		{"a path out of the boot scripts", writing(script("/data/adb/service.d/../x"), 0),
			rootShell},
		// Only a root process's shell: one of the Shell user's (adb's, or
		// what it runs) or of a system service's may run anything.
		{"the Shell user's shell",
			writing(script("/data/adb/modules/foo/service.sh"), 2000),
			"程序 /system/bin/sh\tthe program /system/bin/sh\t"},
		{"the Shell user's shell that runs a boot script",
			writing(script("/data/adb/service.d/late.sh"), 2000),
			"程序 /system/bin/sh\tthe program /system/bin/sh\t"},
		{"a system service's shell",
			writing(script("/data/adb/modules/foo/service.sh"), 1000),
			"程序 /system/bin/sh\tthe program /system/bin/sh\t"},
	};
	for (const auto &c : cases) {
		const std::string program = c.writer.program.filename().string();
		const std::optional<std::string> told = toldInANamespaceOfItsOwn(
			{c.startedByZygote ? zygote({c.writer}) : c.writer}, program);
		if (!told)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
		std::string line;
		for (const std::string &word : c.writer.argv)
			line += (line.empty() ? "" : " ") + word;
		const std::string pid = c.startedByZygote ? "3" : "2";
		EXPECT_NE(told->find("\tvia " + program + ", pid " + pid +
				  ", u:r:magisk:s0, command line: " + line),
			std::string::npos)
			<< c.what << ": " << *told;
	}
}

// An app is named for a process of its own: one that Android's zygote
// started, as init started zygote, or that such a process started. Root may
// give its own process an app's uid and domain, not zygote's start.
TEST(WhoSwitched, NamesAnAppOnlyForItsOwnProcessesFromZygote)
{
	const auto app = [](uid_t uid, std::vector<Started> children, bool writes) {
		Started process{"", {"sleep", "30"}, -1, -1, std::move(children), writes};
		process.uid = uid;
		return process;
	};
	const auto writer = [&](uid_t uid) { return app(uid, {}, true); };
	const auto rootShell = [](std::vector<Started> children) {
		return Started{"sh", {}, -1, -1, std::move(children), false};
	};
	const auto thus = [](Started process, auto change) {
		change(process);
		return process;
	};
	// A zygote that zygote starts, in that domain, and its isolated
	// processes: the webview's (which init starts on Android 8 and 9), an
	// app's own.
	const auto childZygote = [](const std::string &domain, std::vector<Started> isolated) {
		Started started{"", {domain, "30"}, -1, -1, std::move(isolated), false};
		started.program = zygotesProgram;
		started.context = "u:r:" + domain + ":s0";
		return started;
	};
	const auto webviewZygote = [&](std::vector<Started> isolated) {
		return childZygote("webview_zygote", std::move(isolated));
	};
	const std::string app10123 = "应用（uid 10123）\tan app (uid 10123)\t";
	const std::string posing = "以应用（uid 10123） 的 uid 运行的 root 进程\ta root process "
				   "with the uid of an app (uid 10123)\t";
	const struct {
		const char *what;
		std::vector<Started> processes;
		std::string origin;
	} cases[] = {
		{"an app's process that zygote started", {zygote({writer(10123)})}, app10123},
		{"what an app's process started", {zygote({app(10123, {writer(10123)}, false)})},
			app10123},
		{"an isolated process of the webview's zygote",
			{zygote({webviewZygote({writer(99001)})})},
			"应用（uid 99001）\tan app (uid 99001)\t"},
		{"an isolated process of the webview's zygote that init started",
			{webviewZygote({writer(99001)})},
			"应用（uid 99001）\tan app (uid 99001)\t"},
		{"an app's own zygote, which runs as the app",
			{zygote({thus(childZygote("app_zygote", {}),
				[](Started &own) {
					own.uid = 10123;
					own.writes = true;
					own.program = "/bin/sleep";
				})})},
			app10123},
		{"an app's uid that a root shell gave its process", {rootShell({writer(10123)})},
			posing},
		{"an app's uid in a root domain that zygote started",
			{zygote({thus(
				writer(10123), [](Started &w) { w.context = "u:r:magisk:s0"; })})},
			posing},
		// KernelSU makes an app's process root in place, in its su domain
		// (or ksu), where root may then take another app's uid.
		{"an app's uid in KernelSU's su domain that zygote started",
			{zygote({thus(
				writer(10123), [](Started &w) { w.context = "u:r:su:s0"; })})},
			posing},
		{"an app's uid in KernelSU's ksu domain that zygote started",
			{zygote({thus(
				writer(10123), [](Started &w) { w.context = "u:r:ksu:s0"; })})},
			posing},
		{"an app's uid below one of its uid in a root domain that zygote started",
			{zygote({thus(app(10123, {writer(10123)}, false),
				[](Started &p) { p.context = "u:r:magisk:s0"; })})},
			posing},
		{"an app's uid that a root process in zygote's domain gave its process",
			{rootShell({zygote({writer(10123)})})}, posing},
		{"an app's uid below zygote's program outside zygote's domain",
			{thus(zygote({writer(10123)}), [](Started &z) { z.context.clear(); })},
			posing},
		{"an app's uid below another program in zygote's domain",
			{thus(zygote({writer(10123)}),
				[](Started &z) { z.program = "/bin/sleep"; })},
			posing},
		{"an app's uid below a program that its own mount put at zygote's",
			{thus(zygote({writer(10123)}),
				[](Started &z) { z.programOver = fs::canonical("/bin/sleep"); })},
			posing},
		{"an app's uid below a root process that zygote started",
			{zygote({rootShell({writer(10123)})})}, posing},
		{"an isolated process of an app's zygote",
			{zygote({childZygote("app_zygote", {writer(90001)})})},
			"应用（uid 90001）\tan app (uid 90001)\t"},
		{"an app's uid below an app's zygote that init started",
			{childZygote("app_zygote", {writer(10123)})}, posing},
		{"an app's uid below the webview's zygote that a root shell started",
			{rootShell({webviewZygote({writer(10123)})})}, posing},
	};
	for (const auto &c : cases) {
		const std::optional<std::string> told =
			toldInANamespaceOfItsOwn(c.processes, "sleep");
		if (!told)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
	}
}

// A module's program names its module only where the module's own
// processes, the root manager's daemon (by its file) or init stand above
// it: root may run any module's program, a BusyBox that it ships too, for
// its own ends. Each case: who started it, and the origin told.
TEST(WhoSwitched, NamesAModuleForItsProgramOnlyWhereTheManagerRanIt)
{
	const fs::path busybox = "/data/adb/modules/foo/system/bin/busybox";
	const std::string program = busybox.string();
	const auto starting = [](Started process, std::vector<Started> children) {
		process.children = std::move(children);
		return process;
	};
	// The module's program, the writer.
	Started writer{"", {"busybox", "30"}, -1, -1, {}, true, 0, busybox};
	const Started rootShell{"", {"sh", "-c", "sleep 30; :"}, -1, -1, {}, false, 0, systemShell};
	const Started daemon{"", {"ksud", "30"}, -1, -1, {}, false, 0, "/data/adb/ksud"};
	// Root's own program at the daemon's path, by a mount of its own
	// mount namespace.
	Started placedDaemon = daemon;
	placedDaemon.programOver = fs::canonical("/bin/sleep");
	const auto intoInits = [](Started process) {
		process.intoInits = true;
		return process;
	};
	// The streams of a root shell of Magisk's, whose su client holds them.
	int pipe[2];
	ASSERT_EQ(::pipe(pipe), 0);
	Started app{"", {"/system/bin/app_process", "30"}, -1, -1, {}, false};
	app.uid = 10123;
	const std::string ran = "the program " + program + " of the module foo";
	const std::string byRootShell = "模块 foo的程序 " + program + "，由 root shell（sh, pid ";
	const struct {
		const char *what;
		std::vector<Started> processes;
		std::string origin, end = {};
	} cases[] = {
		{"init, which the manager's forks are left to", {writer},
			"模块 foo\tthe module foo\t"},
		{"the module's own script",
			{starting(script("/data/adb/modules/foo/service.sh"), {writer})},
			"模块 foo\tthe module foo\t"},
		{"a root shell that the module's own script started",
			{starting(script("/data/adb/modules/foo/service.sh"),
				{starting(rootShell, {writer})})},
			"模块 foo\tthe module foo\t"},
		{"the module's script that the manager's daemon, its own file, ran",
			{starting(daemon,
				{starting(script("/data/adb/modules/foo/service.sh"), {writer})})},
			"模块 foo\tthe module foo\t"},
		// The daemons run the modules' scripts, never their programs: a
		// root shell of Magisk's su that runs one as itself (exec) leaves
		// it as the daemon's child.
		{"the manager's daemon itself", {starting(daemon, {writer})},
			"模块 foo的程序 " + program + "，由 root 管理器的守护进程 ksud 运行\t" +
				ran + ", run by the root manager's daemon ksud\t"},
		{"the module's script that a program its own mount put at the daemon's path ran in "
		 "init's mount namespace",
			{starting(placedDaemon,
				{starting(intoInits(script("/data/adb/modules/foo/service.sh")),
					{writer})})},
			"模块 foo的脚本 /data/adb/modules/foo/service.sh，由程序 "
			"/data/adb/ksud（pid 2）"
			"运行\tthe script /data/adb/modules/foo/service.sh of the module foo, run "
			"by "
			"the program /data/adb/ksud (pid 2)\t"},
		{"a root shell", {starting(rootShell, {writer})},
			byRootShell + "2）运行\t" + ran + ", run by a root shell (sh, pid 2)\t"},
		{"a root shell that the manager's daemon started",
			{starting(daemon, {starting(rootShell, {writer})})},
			byRootShell + "3）运行\t" + ran + ", run by a root shell (sh, pid 3)\t"},
		{"another module's script",
			{starting(script("/data/adb/modules/other/service.sh"), {writer})},
			"模块 other\tthe module other\t"},
		{"another module's script that a root shell started",
			{starting(rootShell,
				{starting(
					script("/data/adb/modules/other/service.sh"), {writer})})},
			"模块 other的脚本 /data/adb/modules/other/service.sh，由 root shell（sh, "
			"pid "
			"2）运行\tthe script /data/adb/modules/other/service.sh of the module "
			"other, run "
			"by a root shell (sh, pid 2)\t"},
		{"a boot script", {starting(script("/data/adb/service.d/late.sh"), {writer})},
			"启动脚本 /data/adb/service.d/late.sh\tthe boot script "
			"/data/adb/service.d/late.sh\t"},
		// The manager's BusyBox is no daemon of its: root runs it at will.
		{"the manager's BusyBox, which a root shell ran",
			{starting(rootShell,
				{Started{"", {"busybox", "sleep", "30"}, -1, -1, {}, true, 0,
					managersBusybox}})},
			"root shell（busybox, pid 3）\ta root shell (busybox, pid 3)\t"},
		{"a process that calls itself the manager's daemon",
			{Started{"ksud", {}, -1, -1, {writer}, false}},
			"模块 foo的程序 " + program + "，由程序 "},
		{"a root shell of Magisk's whose streams say nothing",
			{Started{"magiskd", {}, -1, -1,
				{Started{"sh", {}, -1, -1, {writer}, false}}, false}},
			"通过 Magisk 的 su 的进程，没有什么把它与调用者联系起来\ta process through "
			"Magisk's su; nothing ties it to a caller\t",
			", its shell ran " + ran},
		{"a root shell of Magisk's that became the module's script",
			{Started{"magiskd", {}, -1, -1,
				{starting(script("/data/adb/modules/foo/service.sh"), {writer})},
				false}},
			"通过 Magisk 的 su 的进程，没有什么把它与调用者联系起来\ta process through "
			"Magisk's su; nothing ties it to a caller\t",
			", its shell ran the script /data/adb/modules/foo/service.sh of the module "
			"foo"},
		{"a root shell of Magisk's that an app's su client is tied to",
			{zygote({starting(app, {Started{"su", {}, pipe[1], -1, {}, false}})}),
				Started{"magiskd", {}, -1, -1,
					{Started{"sh", {}, pipe[1], -1, {writer}, false}}, false}},
			"应用（uid 10123），通过 Magisk 的 su\tan app (uid 10123) through Magisk's "
			"su\t"},
	};
	for (const auto &c : cases) {
		const std::optional<std::string> told =
			toldInANamespaceOfItsOwn(c.processes, "busybox");
		if (!told)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
		EXPECT_EQ(told->substr(told->size() - std::min(told->size(), c.end.size())), c.end)
			<< c.what << ": " << *told;
	}
	close(pipe[0]);
	close(pipe[1]);
}

// The process at the record's pid in a context other than the record's is
// not its writer: root that wrote in its own domain, then had an app's
// process take its pid, gets no app named. The same context, categories
// and all, and the app is named.
TEST(WhoSwitched, AProcessInAnotherContextThanTheRecordsIsNotItsWriter)
{
	const auto appsWriter = [](const std::string &context) {
		Started process{"", {"sleep", "30"}, -1, -1, {}, true};
		process.uid = 10123;
		process.context = context;
		return std::vector<Started>{zygote({process})};
	};
	const std::string app = "u:r:untrusted_app:s0:c123,c256,c512,c768";
	const std::string hadEnded = "已结束的进程 sleep\ta process that had ended before it "
				     "could be read\t";
	const struct {
		const char *what;
		std::string context, recorded, origin;
	} cases[] = {
		{"recorded in a root manager's domain", app, "u:r:magisk:s0", hadEnded},
		{"recorded in another app's categories", app,
			"u:r:untrusted_app:s0:c124,c256,c512,c768", hadEnded},
		{"recorded in another app's domain", app, "u:r:platform_app:s0:c512,c768",
			hadEnded},
		{"recorded in its own context", app, app,
			"应用（uid 10123）\tan app (uid 10123)\t"},
	};
	for (const auto &c : cases) {
		const std::optional<std::string> told = toldInANamespaceOfItsOwn(
			appsWriter(c.context), "sleep", {0, 0}, {}, c.recorded);
		if (!told)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
	}
}

TEST(WhoSwitched, NamesWhoAskedMagisksSuForTheShell)
{
	// The shell's streams, a pipe as an app's Runtime.exec gives: the su
	// client holds them as it waits, the caller the other end.
	int pipe[2];
	ASSERT_EQ(::pipe(pipe), 0);
	const int shellEnd = pipe[1];
	const int callerEnd = pipe[0];
	const auto holding = [](Started process, int held) {
		process.held = held;
		return process;
	};
	const auto thus = [](Started process, auto change) {
		change(process);
		return process;
	};
	const auto asking = [](Started caller, int streams) {
		caller.children.push_back({"su", {}, streams, -1, {}, false});
		return caller;
	};
	// Magisk's daemon and its root shell, the writer.
	const auto daemon = [](Started shell) {
		shell.writes = true;
		return Started{"magiskd", {}, -1, -1, {shell}, false};
	};
	const Started shell{"sh", {}, shellEnd, -1, {}, false};
	const Started scriptShell{"sh", {}, -1, -1, {}, false};
	const std::string throughSu = "，通过 Magisk 的 su\t";
	const std::string untied = "通过 Magisk 的 su 的进程，没有什么把它与调用者联系起来\ta "
				   "process through Magisk's su; "
				   "nothing ties it to a caller\t";
	const std::string sleep = fs::canonical("/bin/sleep").string();
	const struct {
		const char *what;
		std::vector<Started> processes;
		std::string program, origin;
	} cases[] = {
		{"the su client that holds the shell's pipe, before another process that does",
			{holding(script("/data/adb/modules/other/x"), callerEnd),
				asking(script("/data/adb/modules/foo/service.sh"), shellEnd),
				daemon(shell)},
			"sh", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		// Its su client gone, what holds the other end proves no caller: root
		// may have opened it through /proc/PID/fd for its own su.
		{"its su client gone, the caller that holds the other end, before the newest "
		 "su client",
			{holding(script("/data/adb/modules/foo/app"), callerEnd),
				asking(script("/data/adb/modules/other/service.sh"), -1),
				daemon(shell)},
			"sh", untied},
		// /dev/null, as a script's, says nothing: every su client holds it.
		// Nothing ties the shell to one of them, not even its start.
		{"su clients whose streams say nothing",
			{asking(script("/data/adb/modules/older/service.sh"), -1),
				asking(script("/data/adb/modules/foo/service.sh"), -1),
				daemon(scriptShell),
				asking(script("/data/adb/modules/later/service.sh"), -1)},
			"sh", untied},
		// Neither the daemon, nor what the shell started, nor the case's
		// first process, of the writer's chain, asked.
		{"none but the writer's chain and the shell's own",
			{{"magiskd", {}, -1, callerEnd,
				 {{"sh", {}, shellEnd, -1,
					 {thus(script("/data/adb/modules/child/x"),
						 [&](Started &child) {
							 child.streams = shellEnd;
						 })},
					 true}},
				 false},
				asking(script("/data/adb/modules/later/service.sh"), -1)},
			"sh",
			"通过 Magisk 的 su 的进程，调用者已结束\ta process through Magisk's su; "
			"the "
			"caller had ended\t"},
		{"a writer whose streams say nothing, in a shell whose pipe the su client holds",
			{asking(script("/data/adb/modules/foo/service.sh"), shellEnd),
				asking(script("/data/adb/modules/other/service.sh"), -1),
				{"magiskd", {}, -1, -1,
					{{"sh", {}, shellEnd, -1,
						{{"", {"setenforce", "30"}, -1, -1, {}, true}},
						false}},
					false}},
			"sleep", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		// Whatever a shell that its caller's client is tied to runs, ran for
		// that caller, in its environment: a module's script or a boot
		// script too.
		{"a boot script that a tied caller had the shell run",
			{asking(script("/data/adb/modules/foo/service.sh"), shellEnd),
				daemon(thus(script("/data/adb/service.d/late.sh"),
					[&](Started &sh) { sh.streams = shellEnd; }))},
			"sh", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		{"a module's script that an app's tied client had the shell run",
			{zygote({asking(thus(Started{"", {"/system/bin/app_process", "30"}, -1, -1,
						     {}, false},
						[](Started &app) { app.uid = 10123; }),
				 shellEnd)}),
				daemon(thus(script("/data/adb/modules/innocent/service.sh"),
					[&](Started &sh) { sh.streams = shellEnd; }))},
			"sh",
			"应用（uid 10123）" + throughSu +
				"an app (uid 10123) through Magisk's su\t"},
		// A caller found by start time alone tells less than the script.
		{"a boot script that the daemon runs itself",
			{asking(script("/data/adb/modules/older/service.sh"), -1),
				daemon(script("/data/adb/service.d/late.sh"))},
			"sh",
			"启动脚本 /data/adb/service.d/late.sh\tthe boot script "
			"/data/adb/service.d/late.sh\t"},
		{"a boot script that asked",
			{asking(script("/data/adb/post-fs-data.d/x"), shellEnd), daemon(shell)},
			"sh",
			"启动脚本 /data/adb/post-fs-data.d/x" + throughSu +
				"the boot script /data/adb/post-fs-data.d/x through Magisk's su\t"},
		// A caller whose only pipe is the shell's standard error: its su
		// client holds that pipe on its own standard error.
		{"the su client that holds the shell's standard error alone, before another "
		 "process that holds its pipe",
			{holding(script("/data/adb/modules/other/x"), callerEnd),
				thus(script("/data/adb/modules/foo/service.sh"),
					[&](Started &sh) {
						sh.children.push_back({"su", {}, -1, -1, {}, false,
							0, "/bin/sleep", shellEnd});
					}),
				daemon({"sh", {}, -1, -1, {}, false, 0, "/bin/sleep", shellEnd})},
			"sh", "模块 foo" + throughSu + "the module foo through Magisk's su\t"},
		// Its uid an app's, but not started by zygote: root's own.
		{"a su client that root gave an app's uid",
			{asking(thus(Started{"", {"/system/bin/app_process", "30"}, -1, -1, {},
					     false},
					[](Started &app) { app.uid = 10123; }),
				 shellEnd),
				daemon(shell)},
			"sh",
			"以应用（uid 10123） 的 uid 运行的 root 进程" + throughSu +
				"a root process with the uid of an app (uid 10123) through "
				"Magisk's su\t"},
		{"what ran su, where nothing tells more",
			{asking(Started{"", {"/system/bin/terminal", "30"}, -1, -1, {}, false},
				 shellEnd),
				daemon(shell)},
			"sh",
			"程序 " + sleep + throughSu + "the program " + sleep +
				" through Magisk's su\t"},
	};
	for (const auto &c : cases) {
		const std::optional<std::string> told =
			toldInANamespaceOfItsOwn(c.processes, c.program);
		if (!told)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
	}
	close(shellEnd);
	close(callerEnd);
}

// A mount namespace of its own, as each app's process has: its descriptor,
// or -1.
int mountNamespaceOfItsOwn()
{
	int made[2];
	if (pipe(made) != 0)
		return -1;
	const pid_t child = fork();
	if (child == 0) {
		const char done = unshare(CLONE_NEWNS) == 0 ? 'y' : 'n';
		static_cast<void>(write(made[1], &done, 1));
		pause();
		_exit(0);
	}
	char done = 'n';
	static_cast<void>(read(made[0], &done, 1));
	const int mounts = done == 'y'
		? open(("/proc/" + std::to_string(child) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC)
		: -1;
	ended(child);
	close(made[0]);
	close(made[1]);
	return mounts;
}

// A pty: its master and its slave.
std::pair<int, int> pty()
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	EXPECT_GE(master, 0);
	EXPECT_EQ(grantpt(master), 0);
	EXPECT_EQ(unlockpt(master), 0);
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	EXPECT_GE(slave, 0);
	return {master, slave};
}

TEST(WhoSwitched, NamesWhoAskedMagisksSuInEachShapeItTakes)
{
	int pipes[4][2];
	int socket[2];
	for (auto &ends : pipes)
		ASSERT_EQ(pipe(ends), 0);
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket), 0);
	// The shell's pipe, whose other end the caller holds; a pipe between
	// root shells of Magisk's; one whose other end nobody holds; another.
	const int shellEnd = pipes[0][1];
	const int callerEnd = pipes[0][0];
	const int innerEnd = pipes[1][1];
	const int endedEnd = pipes[2][1];
	const int unrelated = pipes[3][0];
	const auto [master, slave] = pty();
	const auto [otherMaster, otherSlave] = pty();
	const auto [endedMaster, endedSlave] = pty();
	const int appMounts = mountNamespaceOfItsOwn();
	const int otherAppMounts = mountNamespaceOfItsOwn();
	std::string folder = (fs::temp_directory_path() / "shapes-XXXXXX").string();
	ASSERT_NE(mkdtemp(folder.data()), nullptr);
	fs::permissions(
		folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
	// Any program may bear the name su.
	const fs::path namedSu = fs::path(folder) / "su";
	fs::create_symlink("/bin/sleep", namedSu);

	const auto sleeping = [](const std::string &path) {
		return Started{"", {path, "30"}, -1, -1, {}, false};
	};
	// An app's process, which its su client starts from.
	const auto app = [](uid_t uid) {
		Started process{"", {"/system/bin/app_process", "30"}, -1, -1, {}, false};
		process.uid = uid;
		return process;
	};
	// The su client, this program as Magisk's daemon's, started by caller.
	const auto client = [](int streams) { return Started{"su", {}, streams, -1, {}, false}; };
	const auto asking = [](Started caller, Started su) {
		caller.children.push_back(std::move(su));
		return caller;
	};
	const auto daemon = [](Started shell) {
		shell.writes = true;
		return Started{"magiskd", {}, -1, -1, {shell}, false};
	};
	const auto onStreams = [](Started process, int streams, int held) {
		process.streams = streams;
		process.held = held;
		return process;
	};
	const auto thus = [](Started process, auto change) {
		change(process);
		return process;
	};
	const Started shell{"sh", {}, shellEnd, -1, {}, false};
	const Started scriptShell{"sh", {}, -1, -1, {}, false};
	const std::string throughSu = "，通过 Magisk 的 su\t";
	const std::string foo = "模块 foo" + throughSu + "the module foo through Magisk's su\t";
	const std::string untied = "通过 Magisk 的 su 的进程，没有什么把它与调用者联系起来\ta "
				   "process through Magisk's su; "
				   "nothing ties it to a caller\t";
	const std::string callerEnded = "通过 Magisk 的 su 的进程，调用者已结束\ta process through "
					"Magisk's su; the caller had ended\t";
	const std::string sleep = fs::canonical("/bin/sleep").string();
	const Started older = asking(script("/data/adb/modules/older/service.sh"), client(-1));
	const Started newer = asking(script("/data/adb/modules/newer/service.sh"), client(-1));
	std::vector<Started> decoys;
	for (int decoy = 0; decoy < 20; ++decoy)
		decoys.push_back(thus(client(-1), [&](Started &su) {
			su.held = unrelated;
			su.copies = 4000;
		}));
	// Processes of Magisk's program that an app starts by the thousand, each
	// waiting as on a full pipe: what they hold is told by one look each.
	std::vector<Started> manyDecoys(
		2000, thus(client(-1), [](Started &su) { su.soon = true; }));
	std::vector<Started> plainDecoys;
	for (int decoy = 0; decoy < 20; ++decoy)
		plainDecoys.push_back(thus(sleeping("/system/bin/app_process"), [&](Started &app) {
			app.held = unrelated;
			app.copies = 4000;
		}));
	const auto after = [](std::vector<Started> first, const std::vector<Started> &then) {
		first.insert(first.end(), then.begin(), then.end());
		return first;
	};
	// Each case: the processes, the writer's program, the origin that the
	// line begins with, the places of processes started in one tick, and
	// how the line ends.
	const struct {
		const char *what;
		std::vector<Started> processes;
		std::string program, origin;
		std::pair<std::size_t, std::size_t> sameTick;
		std::string end = {};
	} cases[] = {
		// A terminal app's su: the shell on a new pty, whose master the
		// client holds and copies its own terminal to.
		{"the client that holds the master of the shell's pty",
			{asking(script("/data/adb/modules/other/x"),
				 onStreams(client(otherSlave), otherSlave, otherMaster)),
				asking(script("/data/adb/modules/foo/x"),
					onStreams(client(otherSlave), otherSlave, master)),
				newer, daemon(onStreams(scriptShell, slave, -1))},
			"sh", foo, {0, 0}},
		{"the client that handed the shell its own terminal",
			{asking(script("/data/adb/modules/foo/x"), client(slave)), newer,
				daemon(onStreams(scriptShell, slave, -1))},
			"sh", foo, {0, 0}},
		{"the client that holds the shell's socket",
			{asking(script("/data/adb/modules/foo/x"), client(socket[0])), newer,
				daemon(onStreams(scriptShell, socket[0], -1))},
			"sh", foo, {0, 0}},
		{"the client that holds the shell's standard error only",
			{asking(script("/data/adb/modules/foo/x"),
				 thus(client(-1), [&](Started &su) { su.error = shellEnd; })),
				newer,
				daemon(thus(
					scriptShell, [&](Started &sh) { sh.error = shellEnd; }))},
			"sh", foo, {0, 0}},
		// magisk su: the client is named magisk, but is the daemon's
		// program; a program named su is no client.
		{"a client called as magisk su",
			{older,
				asking(script("/data/adb/modules/foo/service.sh"),
					thus(client(-1), [](Started &su) { su.name = "magisk"; })),
				daemon(scriptShell)},
			"sh", untied, {0, 0},
			", su clients then: the module older (pid 3), the module foo (pid 6)"},
		{"an app's process named su",
			{asking(script("/data/adb/modules/foo/service.sh"), client(-1)),
				thus(sleeping("su"),
					[&](Started &su) {
						su.uid = 10123;
						su.program = namedSu;
					}),
				daemon(scriptShell)},
			"sh", untied, {0, 0}, ", su clients then: the module foo (pid 3)"},
		{"a client started in the very tick of its shell",
			{older,
				thus(Started{"app", {}, -1, -1,
					     {thus(client(-1),
						     [](Started &su) { su.soon = true; })},
					     false},
					[](Started &app) { app.uid = 10123; }),
				thus(daemon(thus(scriptShell, [](Started &sh) { sh.soon = true; })),
					[](Started &magiskd) { magiskd.soon = true; })},
			"sh", untied, {3, 5}},
		// The shell in its client's mount namespace, which only it has: a
		// client that waits for the owner's answer, with no shell of its own
		// yet, would be there too, and root may run its own su there. The
		// namespace tells where, not whose.
		{"the client in the shell's mount namespace",
			{zygote({thus(asking(app(10123), client(-1)),
				 [&](Started &app) { app.mounts = appMounts; })}),
				newer,
				daemon(thus(
					scriptShell, [&](Started &sh) { sh.mounts = appMounts; }))},
			"sh", untied, {0, 0},
			", su clients then: an app (uid 10123) (pid 4, in the shell's mount "
			"namespace), "
			"the module newer (pid 6)"},
		// Several clients in the shell's mount namespace: none of them.
		{"several su clients in the shell's mount namespace, and a newer one of another "
		 "app's",
			{thus(asking(asking(app(10123), client(-1)), client(-1)),
				 [&](Started &app) { app.mounts = appMounts; }),
				thus(asking(Started{"app", {}, -1, -1, {}, false}, client(-1)),
					[&](Started &app) {
						app.uid = 10456;
						app.mounts = otherAppMounts;
					}),
				daemon(thus(
					scriptShell, [&](Started &sh) { sh.mounts = appMounts; }))},
			"sh", untied, {0, 0}},
		// A shell in the daemon's mount namespace, as a boot script's: one
		// su client in it ties nothing, as every root process runs there.
		{"a shell in the daemon's mount namespace, one su client in it and one of an "
		 "app's",
			{asking(script("/data/adb/modules/foo/x"), client(-1)),
				thus(asking(Started{"app", {}, -1, -1, {}, false}, client(-1)),
					[&](Started &app) {
						app.uid = 10456;
						app.mounts = otherAppMounts;
					}),
				daemon(scriptShell)},
			"sh", untied, {0, 0}},
		// Streams tied to a caller that nobody holds the other end of.
		{"a pipe that nobody else holds",
			{older, daemon(onStreams(scriptShell, endedEnd, -1))}, "sh", callerEnded,
			{0, 0}},
		{"a pty whose master nobody holds",
			{older, daemon(onStreams(scriptShell, endedSlave, -1))}, "sh", callerEnded,
			{0, 0}},
		// su run in a root shell of Magisk's: its caller is the outer
		// shell's.
		{"su in a root shell of Magisk's",
			{asking(script("/data/adb/modules/foo/x"), client(shellEnd)),
				{"magiskd", {}, -1, -1,
					{asking(onStreams(scriptShell, shellEnd, innerEnd),
						 client(innerEnd)),
						{"sh", {}, innerEnd, -1, {}, true}},
					false}},
			"sh", foo, {0, 0}},
		// Nothing ties its inner shell to the client in the outer one.
		{"su in a root shell of Magisk's, its inner shell untied",
			{asking(script("/data/adb/modules/foo/x"), client(shellEnd)),
				{"magiskd", {}, -1, -1,
					{asking(onStreams(scriptShell, shellEnd, -1), client(-1)),
						{"sh", {}, -1, -1, {}, true}},
					false}},
			"sh", untied, {0, 0},
			", su clients then: the module foo (pid 3), a su client in a root shell of "
			"Magisk's (pid 6), a su client in a root shell of Magisk's (pid 7)"},
		// Root's own su client in a shell of a process that calls itself
		// magiskd is told by that shell, not as in a root shell of Magisk's.
		{"su in a shell of a root process that calls itself magiskd, untied",
			{Started{"", {"magiskd", "30"}, -1, -1,
				 {Started{"", {"sh", "-c", "sleep 30; :"}, -1, -1, {client(-1)},
					 false, 0, systemShell}},
				 false, 0, "/data/adb/x/magiskd"},
				{"magiskd", {}, -1, -1, {{"sh", {}, -1, -1, {}, true}}, false}},
			"sh", untied, {0, 0},
			", su clients then: a root shell (sh, pid 3) (pid 4)"},
		// What a process says of itself: an app's process that names a
		// module is the app's.
		{"an app's process that names a module",
			{zygote({asking(thus(script("/data/adb/modules/innocent/x"),
						[](Started &app) { app.uid = 10123; }),
				 client(shellEnd))}),
				daemon(shell)},
			"sh",
			"应用（uid 10123）" + throughSu +
				"an app (uid 10123) through Magisk's su\t",
			{0, 0}},
		// A process that holds the shell's pipe, where no su client does,
		// proves no caller: root may have handed its su another's pipe.
		{"a plain program that holds the shell's pipe",
			{{"terminal", {}, -1, -1,
				 {onStreams(sleeping("/system/bin/holder"), -1, callerEnd)}, false},
				daemon(shell)},
			"sh", untied, {0, 0}},
		// Only the first descriptors of a client are looked at: decoys
		// that hold thousands cost the search little.
		{"clients holding thousands of descriptors before the caller's",
			after(decoys,
				{asking(script("/data/adb/modules/foo/x"), client(shellEnd)),
					daemon(shell)}),
			"sh", foo, {0, 0}},
		{"two thousand clients that hold nothing of the shell's, before the caller's",
			after(manyDecoys,
				{asking(script("/data/adb/modules/foo/x"), client(shellEnd)),
					daemon(shell)}),
			"sh", foo, {0, 0}},
		// A search that ran out of its budget among them told nothing else.
		{"nineteen hundred clients, before a shell whose streams say nothing",
			after({manyDecoys.begin(), manyDecoys.begin() + 1900},
				{daemon(scriptShell)}),
			"sh", untied, {0, 0}, ", and 1896 more"},
		{"processes holding more descriptors than the search looks at",
			after(plainDecoys,
				{onStreams(script("/data/adb/modules/foo/x"), -1, callerEnd),
					daemon(shell)}),
			"sh",
			"通过 Magisk 的 su 的进程，未能及时找到调用者\ta process through Magisk's "
			"su; its "
			"caller could not be found in time\t",
			{0, 0}},
		// A module's script far above the writer.
		{"a module's script six processes above the writer",
			{asking(script("/data/adb/modules/deep/service.sh"),
				{"sh", {}, -1, -1,
					{{"sh", {}, -1, -1,
						{{"sh", {}, -1, -1,
							{{"sh", {}, -1, -1,
								{{"sh", {}, -1, -1,
									{{"", {"setenforce", "30"},
										-1, -1, {}, true}},
									false}},
								false}},
							false}},
						false}},
					false})},
			"sleep", "模块 deep\tthe module deep\t", {0, 0}},
	};
	for (const auto &c : cases) {
		std::optional<std::string> told;
		for (int tries = 0; tries < 100 && (!told || *told == "again"); ++tries)
			told = toldInANamespaceOfItsOwn(c.processes, c.program, c.sameTick);
		if (!told || appMounts < 0 || otherAppMounts < 0)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
		EXPECT_EQ(told->substr(told->size() - std::min(told->size(), c.end.size())), c.end)
			<< c.what << ": " << *told;
	}
	fs::remove_all(folder);
	for (const int descriptor :
		{pipes[0][0], pipes[0][1], pipes[1][0], pipes[1][1], pipes[2][0], pipes[2][1],
			pipes[3][0], pipes[3][1], socket[0], socket[1], master, slave, otherMaster,
			otherSlave, endedMaster, endedSlave, appMounts, otherAppMounts})
		close(descriptor);
}

// What an app with a grant of Magisk's su can make of the caller search,
// to have another app or a module named for its switch for certain: a su
// client that any root process may make its own shell's tie.
TEST(WhoSwitched, NamesNoOtherForATieThatTheCallerMade)
{
	int pipes[3][2];
	for (auto &ends : pipes)
		ASSERT_EQ(pipe(ends), 0);
	// The writer's pipe, which root may reopen from any process that holds
	// it (/proc/PID/fd/N); a pipe of another app's own root shell.
	const int shellEnd = pipes[0][1];
	const int otherEnd = pipes[1][1];
	// A pipe whose other end nobody holds: the caller that was handed it
	// had ended.
	const int endedEnd = pipes[2][1];
	const int otherAppMounts = mountNamespaceOfItsOwn();
	// An app's process, which zygote starts.
	const auto app = [](uid_t uid, int mounts) {
		Started process{"", {"/system/bin/app_process", "30"}, -1, -1, {}, false};
		process.uid = uid;
		process.mounts = mounts;
		return process;
	};
	const auto client = [](int streams) { return Started{"su", {}, streams, -1, {}, false}; };
	const auto asking = [](Started caller, Started su) {
		caller.children.push_back(std::move(su));
		return caller;
	};
	const auto onStreams = [](Started process, int streams, int mounts) {
		process.streams = streams;
		process.mounts = mounts;
		return process;
	};
	const Started writer{"sh", {}, -1, -1, {}, true};
	// The other app's shell, the system's as Magisk's daemon runs it, not
	// the daemon's program.
	const Started otherShell{"", {"sh", "30"}, -1, -1, {}, false};
	const std::string untied = "通过 Magisk 的 su 的进程，没有什么把它与调用者联系起来\ta "
				   "process through Magisk's su; nothing ties it to a caller\t";
	const std::string callerEnded = "通过 Magisk 的 su 的进程，调用者已结束\ta process through "
					"Magisk's su; the caller had ended\t";
	const std::string several =
		"通过 Magisk 的 su 的进程，不止一个调用者的 su 持有其输入输出\ta "
		"process through Magisk's su; su clients of more than one caller "
		"hold its streams\t";
	const struct {
		const char *what;
		std::vector<Started> processes;
		std::string origin;
	} cases[] = {
		// Another app's su client waits for its own shell, in its own mount
		// namespace: the writer's shell entered it (the attacker's root ran
		// su there) and its own client ended early, as Magisk lets it. The
		// other app's client is its own shell's caller: nothing ties the
		// writer's shell to any.
		{"another app's client in the shell's mount namespace, tied to its own shell",
			{zygote({asking(app(10456, otherAppMounts), client(otherEnd)),
				 app(10123, -1)}),
				{"magiskd", {}, -1, -1,
					{onStreams(otherShell, otherEnd, otherAppMounts),
						onStreams(writer, -1, otherAppMounts)},
					false}},
			untied},
		// The same where the other app's shell was handed nothing that
		// ties it: two shells of the daemon's in that namespace leave its
		// one client untied.
		{"another app's client in the shell's mount namespace, its own shell untied",
			{zygote({asking(app(10456, otherAppMounts), client(-1)), app(10123, -1)}),
				{"magiskd", {}, -1, -1,
					{onStreams(otherShell, -1, otherAppMounts),
						onStreams(writer, -1, otherAppMounts)},
					false}},
			untied},
		// A module's long-lived su client holds a pipe that the attacker's
		// root reopened and handed its own su: the clients of two callers
		// hold it, and neither is told for the other.
		{"a module's su client that holds the shell's pipe beside the app's own",
			{asking(script("/data/adb/modules/innocent/service.sh"), client(shellEnd)),
				zygote({asking(app(10123, -1), client(shellEnd))}),
				{"magiskd", {}, -1, -1, {onStreams(writer, shellEnd, -1)}, false}},
			several},
		// The other app's own shell holds its pipe, which the attacker's
		// root reopened for its own su, whose client it then ended: a tie
		// that another shell of the daemon's holds ties no one.
		{"a pipe that another app's shell and client hold, the writer's own client ended",
			{zygote({asking(app(10456, -1), client(otherEnd)), app(10123, -1)}),
				{"magiskd", {}, -1, -1,
					{onStreams(otherShell, otherEnd, -1),
						onStreams(writer, otherEnd, -1)},
					false}},
			callerEnded},
		// su run in the attacker's own root shell, handed the other app's
		// pipe: the inner client counts as a caller of its own, its outer
		// shell's, beside the other app's client that holds the pipe.
		{"an inner client in the attacker's root shell beside another app's client",
			{zygote({asking(app(10456, -1), client(shellEnd)),
				 asking(app(10123, -1), client(otherEnd))}),
				{"magiskd", {}, -1, -1,
					{asking(onStreams(otherShell, otherEnd, -1),
						 client(shellEnd)),
						onStreams(writer, shellEnd, -1)},
					false}},
			several},
		// su run in the attacker's own root shell, whose caller had ended:
		// the inner client is the writer's caller, looked through to its
		// ended one.
		{"an inner client in a root shell whose caller had ended",
			{zygote({app(10456, -1), app(10123, -1)}),
				{"magiskd", {}, -1, -1,
					{asking(onStreams(otherShell, endedEnd, -1),
						 client(shellEnd)),
						onStreams(writer, shellEnd, -1)},
					false}},
			callerEnded},
		// The same in a root shell that nothing ties to a caller.
		{"an inner client in a root shell that nothing ties",
			{zygote({app(10456, -1), app(10123, -1)}),
				{"magiskd", {}, -1, -1,
					{asking(otherShell, client(shellEnd)),
						onStreams(writer, shellEnd, -1)},
					false}},
			untied},
		// Any root process may call itself magiskd: its program is no
		// Magisk's, and whatever else runs that file (an app's process
		// that holds the pipe that root handed its shell) is no su client.
		{"a root process that calls itself magiskd, whose file an app's process runs",
			{Started{"", {"magiskd", "30"}, -1, -1, {onStreams(writer, shellEnd, -1)},
				 false, 0, "/data/adb/x/magiskd"},
				Started{"", {"magiskd", "30"}, shellEnd, -1, {}, false, 10123,
					"/data/adb/x/magiskd"}},
			"root shell（sh, pid 3）\ta root shell (sh, pid 3)\t"},
		// Root's own su client, run in a shell of a process that calls
		// itself magiskd, a shell that root handed another app's pipe: no
		// shell of Magisk's to look through, and the caller is that shell.
		{"a client in a shell of a root process that calls itself magiskd",
			{zygote({asking(app(10456, -1), client(otherEnd))}),
				Started{"", {"magiskd", "30"}, -1, -1,
					{Started{"", {"sh", "-c", "sleep 30; :"}, otherEnd, -1,
						{client(shellEnd)}, false, 0, systemShell}},
					false, 0, "/data/adb/x/magiskd"},
				{"magiskd", {}, -1, -1, {onStreams(writer, shellEnd, -1)}, false}},
			"root shell（sh, pid 6），通过 Magisk 的 su\ta root shell (sh, pid 6) "
			"through "
			"Magisk's su\t"},
		// The inner client's root shell is held by the clients of two
		// callers: that is told of the writer's shell too, not an ended
		// caller.
		{"an inner client in a root shell that the clients of two callers hold",
			{zygote({asking(app(10456, -1), client(otherEnd)),
				 asking(app(10123, -1), client(otherEnd))}),
				{"magiskd", {}, -1, -1,
					{asking(onStreams(otherShell, otherEnd, -1),
						 client(shellEnd)),
						onStreams(writer, shellEnd, -1)},
					false}},
			several},
	};
	for (const auto &c : cases) {
		const std::optional<std::string> told = toldInANamespaceOfItsOwn(c.processes, "sh");
		if (!told || otherAppMounts < 0)
			GTEST_SKIP() << "needs a PID and a mount namespace of its own: run as root";
		EXPECT_EQ(told->rfind(c.origin, 0), 0U) << c.what << ": " << *told;
	}
	for (const int descriptor : {pipes[0][0], pipes[0][1], pipes[1][0], pipes[1][1],
		     pipes[2][0], endedEnd, otherAppMounts})
		close(descriptor);
}

using RecordOfALiveWriter = Scratch;

TEST_F(RecordOfALiveWriter, AWriterNamedAsMagisksDaemonIsNoShellOfIts)
{
	// Any root process may call itself magiskd: with no shell below it, no
	// caller of su is looked for, and the name is no daemon's.
	const fs::path program = dir / "magiskd";
	fs::create_symlink("/bin/sleep", program);
	const pid_t writer = sleeper({"magiskd", "30"}, 0, program);
	const std::string told = whoSwitched(writer, "magiskd", "u:r:magisk:s0", madeNow());
	ended(writer);
	const std::string origin = told.substr(0, told.find("\tvia "));
	EXPECT_EQ(origin.find("Magisk"), std::string::npos) << told;
	EXPECT_EQ(origin.find("daemon"), std::string::npos) << told;
}

} // namespace

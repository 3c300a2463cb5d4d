// Writers to be named, and the audit records that the kernel sends of a
// switch: what the cases of several files share.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <csignal>
#include <linux/netlink.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"

// Audit records as the kernel sends them: a netlink header, then the text,
// the message's length counting the text alone, padded to 4 bytes but for
// the last.
std::string auditMessage(std::uint16_t type, const std::string &text, bool last)
{
	nlmsghdr header = {};
	header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(text.size()));
	header.nlmsg_type = type;
	std::string message(NLMSG_HDRLEN, '\0');
	std::memcpy(message.data(), &header, sizeof header);
	message += text;
	if (!last)
		message.resize(NLMSG_ALIGN(message.size()), '\0');
	return message;
}

long long madeNow()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::system_clock::now().time_since_epoch())
		.count();
}

std::string auditStamp(long long made, int serial)
{
	char stamp[64];
	std::snprintf(
		stamp, sizeof stamp, "audit(%lld.%03lld:%d): ", made / 1000, made % 1000, serial);
	return stamp;
}

std::string grant(pid_t pid, const std::string &comm)
{
	return auditStamp(madeNow(), 41) +
		"avc:  granted  { setenforce } for  pid=" + std::to_string(pid) + " comm=" + comm +
		" scontext=u:r:magisk:s0 tcontext=u:object_r:kernel:s0 tclass=security";
}

std::string modeRecord(int enforcing, int before)
{
	return "audit(1766480000.123:42): enforcing=" + std::to_string(enforcing) +
		" old_enforcing=" + std::to_string(before) +
		" auid=4294967295 ses=4294967295 enabled=1 old-enabled=1 lsm=selinux res=1";
}

// Runs sleep with argv (its command line), in the process that calls it,
// through program, a link to sleep whose name the kernel gives it.
[[noreturn]] void sleepAs(const std::vector<std::string> &argv, const fs::path &program)
{
	std::vector<char *> words;
	for (const std::string &word : argv)
		words.push_back(const_cast<char *>(word.c_str()));
	words.push_back(nullptr);
	execv(program.c_str(), words.data());
	_exit(127);
}

// Until the process is the program it was started as, its command line in
// place: the kernel names it before it sets up its arguments.
void awaitSleeping(pid_t pid, const std::vector<std::string> &argv, const fs::path &program)
{
	std::string commandLine;
	for (const std::string &word : argv)
		commandLine += word + '\0';
	const std::string proc = "/proc/" + std::to_string(pid);
	for (int tries = 0; tries < 1000; ++tries) {
		std::ifstream status(proc + "/status");
		std::string name;
		std::getline(status, name);
		std::ifstream cmdline(proc + "/cmdline");
		const std::string started((std::istreambuf_iterator<char>(cmdline)),
			std::istreambuf_iterator<char>());
		if (name == "Name:\t" + program.filename().string() && started == commandLine)
			break;
		usleep(10000);
	}
}

// A child that runs sleep with argv (its command line) as uid, until killed;
// started through program, as sleepAs does.
pid_t sleeper(const std::vector<std::string> &argv, uid_t uid, const fs::path &program)
{
	const pid_t child = fork();
	if (child == 0) {
		if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
			_exit(2);
		sleepAs(argv, program);
	}
	awaitSleeping(child, argv, program);
	return child;
}

void ended(pid_t child)
{
	kill(child, SIGKILL);
	waitpid(child, nullptr, 0);
}

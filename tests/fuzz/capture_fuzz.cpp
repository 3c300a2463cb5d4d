// Arbitrary bytes as a command's output, through a real pipe: what
// executeShellCommand captures of them, and what the supervisor decides on
// that, must be what the rules say, whatever the bytes. The same bytes as a
// datagram of the kernel's SELinux announcements are read within their
// bounds, and cannot hide a switch to permissive that comes first; as a
// datagram of audit records, they are read within their bounds, and what is
// shown of them holds no control code and keeps to its length.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <linux/netlink.h>
#include <linux/selinux_netlink.h>
#include <pthread.h>
#include <unistd.h>

#include "../../src/AuditRecords.h"
#include "../../src/Command.h"
#include "../../src/KernelEvents.h"
#include "../../src/Main.h"
#include "../../src/Text.h"

namespace {

// fgets pieces: at most 127 bytes, ending after a line feed; each kept up
// to its first NUL.
std::string expectedCapture(const char *bytes, size_t size)
{
	std::string kept;
	size_t start = 0;
	while (start < size) {
		size_t end = start;
		while (end < size && end - start < 127 && bytes[end++] != '\n') {
		}
		const void *nul = std::memchr(bytes + start, '\0', end - start);
		kept.append(bytes + start,
			nul != nullptr ? static_cast<const char *>(nul) - (bytes + start)
				       : end - start);
		start = end;
	}
	return kept;
}

bool expectedEnforcing(const std::string &text)
{
	return text.rfind("Enforcing", 0) == 0 &&
		text.find_first_not_of(" \n\r\t", 9) == std::string::npos;
}

void check(bool holds, const char *what)
{
	if (!holds) {
		std::fprintf(stderr, "capture_fuzz: %s\n", what);
		std::abort();
	}
}

} // namespace

// libFuzzer runs threads of its own, which would take a command's SIGCHLD
// and leave its wait to the deadline: the supervisor has but one thread.
// Blocked before libFuzzer starts them, it stays blocked in all of them.
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	sigset_t childSignal;
	sigemptyset(&childSignal);
	sigaddset(&childSignal, SIGCHLD);
	check(pthread_sigmask(SIG_BLOCK, &childSignal, nullptr) == 0, "cannot block SIGCHLD");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string path = "/tmp/capture_fuzz." + std::to_string(getpid());
	FILE *file = std::fopen(path.c_str(), "wb");
	check(file != nullptr, "cannot write the input file");
	check(std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0,
		"cannot write the input file");

	const std::string captured = executeShellCommand("cat " + path);
	std::remove(path.c_str());

	const char *bytes = reinterpret_cast<const char *>(data);
	check(captured == expectedCapture(bytes, size), "captured text differs");
	check(isEnforcing(captured) == expectedEnforcing(captured), "wrong enforcing decision");
	const std::string name = "zuzaradozaru";
	check(containsString(captured, name) ==
			(std::search(captured.begin(), captured.end(), name.begin(), name.end()) !=
				captured.end()),
		"wrong listing decision");

	static_cast<void>(announcesPermissive(bytes, size));
	nlmsghdr header = {};
	header.nlmsg_len = NLMSG_LENGTH(sizeof(selnl_msg_setenforce));
	header.nlmsg_type = SELNL_MSG_SETENFORCE;
	const selnl_msg_setenforce permissive = {0};
	std::string datagram(NLMSG_SPACE(sizeof permissive), '\0');
	std::memcpy(datagram.data(), &header, sizeof header);
	std::memcpy(datagram.data() + NLMSG_HDRLEN, &permissive, sizeof permissive);
	datagram.append(bytes, size);
	check(announcesPermissive(datagram.data(), datagram.size()), "switch to permissive missed");

	for (const auto &record : auditRecordsOf(bytes, size)) {
		check(record.second.size() <= size, "a record beyond the datagram");
		static_cast<void>(auditField(record.second, "pid"));
		constexpr std::size_t longest = 40;
		const std::string shown =
			visibleText(auditText(record.second, "comm") + record.second, longest);
		check(shown.size() <= longest + std::strlen("…"), "shown beyond its length");
		check(std::none_of(shown.begin(), shown.end(),
			      [](char byte) {
				      return static_cast<unsigned char>(byte) < ' ' || byte == 0x7f;
			      }),
			"a control code shown");
	}
	return 0;
}

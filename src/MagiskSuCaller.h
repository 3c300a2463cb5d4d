// Who asked Magisk's su for the root shell that a writer runs in: the
// search for the caller, within a budget, by the ties that it shares with
// the shell.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "Chain.h"

// Where the chain reaches Magisk's daemon, who asked its su for the shell,
// through as many root shells of Magisk's as ran su again: "中文\tEnglish",
// or "" where the chain has no such daemon; tied, whether the shell was tied
// to its caller. Where nothing ties it to one, it says so, never a name, and
// alive lists the su clients of the moment, each by its caller, for the
// details.
std::string callerThroughSu(const std::vector<Process> &chain, bool &tied, std::string &alive);

// The pids of the processes that run now, at most some thousands of them.
std::vector<pid_t> runningProcesses();

// Who asked Magisk's su for the root shell that a writer runs in: the
// search for the caller, within a budget, by the ties that it shares with
// the shell, else a guess.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "Chain.h"

// Where the chain reaches Magisk's daemon, who asked its su for the shell,
// through as many root shells of Magisk's as ran su again: "中文\tEnglish",
// or "" where the chain has no such daemon; tied, whether each shell was
// tied to its caller. A caller found by start time alone is told as a guess.
std::string callerThroughSu(const std::vector<Process> &chain, bool &tied);

// The pids of the processes that run now, at most some thousands of them.
std::vector<pid_t> runningProcesses();

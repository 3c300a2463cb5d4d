// A writer's chain: the writer and its parents up to init, as /proc tells
// of each while it still runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Processes.h"

// The writer and at most that many of its parents are looked at.
constexpr std::size_t chainLength = 16;

// One process of the writer's chain, as /proc tells of it: among it, the
// tie of each of its standard streams, as tieOf gives it, when it started,
// as startOf does, its program's file and its mount namespace's, the
// script it runs, as scriptOf tells, and its SELinux context ("" where the
// kernel has none to tell).
struct Process {
	pid_t pid;
	std::string name, commandLine, program;
	long uid;
	std::vector<std::string> streams;
	unsigned long long started;
	FileId programFile, mounts;
	std::string script, context;
};

// The writer and its parents up to init: what /proc holds of each while it
// still runs, the writer's first, its streams at once after its status: a
// shell of Magisk's su ends, and its caller with it, as soon as the command.
std::vector<Process> chainOf(pid_t writer);

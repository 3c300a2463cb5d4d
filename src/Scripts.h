// Which script a shell runs, as root placed both: what names a module or a
// boot script on a writer's chain.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "Processes.h"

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
	const std::vector<std::string> &words);

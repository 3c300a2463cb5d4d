// An origin: where a writer's chain says that a switch came from, as
// "中文\tEnglish", outside text shown as visible text, cut short.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Chain.h"

// What is shown of outside text, in bytes.
constexpr std::size_t shownName = 60;
constexpr std::size_t shownWord = 40;
constexpr std::size_t shownContext = 80;
constexpr std::size_t shownLine = 120;

// Whether the process is Magisk's daemon, magiskd, by its own file, never
// by its name alone, which any process may take: its program is the file
// that Magisk's magisk command in /system/bin is (its su clients run it
// too).
bool isMagisksDaemon(const Process &process);

// The module on the chain, from what only root can place or run: a
// program that lies in a module's directory, the same file there as in
// init's mount namespace, or a script from there that a root process's
// shell runs; where the highest of those on the chain was started by init,
// or is a script that KernelSU's or APatch's daemon (by its own file)
// started, as the managers run the modules' scripts, and by nothing else (a
// root shell, another module's script, a boot script, a root shell of
// Magisk's su may run any module's file): "中文\tEnglish", or "". Any
// process may give itself any command line.
std::string moduleOnChain(const std::vector<Process> &chain);

// The module of that id (its folder's name), by the name that its
// module.prop gives it, both shown as visible text: "中文\tEnglish".
std::string moduleNamed(const std::string &module);

// The first app's own process on the chain: an app's uid, in none of the
// domains that root runs in, started by Android's zygote or by the app's
// own processes from there (root may give itself an app's uid and domain,
// not zygote's start): "中文\tEnglish", or "".
std::string appOnChain(const std::vector<Process> &chain);

// The first of the root manager's boot scripts (those of service.d and
// post-fs-data.d) that a root process's shell of the chain runs, by its
// path: "中文\tEnglish", or "".
std::string bootScriptOnChain(const std::vector<Process> &chain);

// A process with an app's uid that is not the app's own (root's), else the root manager's daemon
// (by its own file) or a root shell, whichever is nearest the writer, or else the writer's own
// program; where a module's file is on the chain, as modulesFileOn tells it, run by the nearest of
// those above it, or by the program that ran it: "中文\tEnglish".
std::string rootOnChain(const std::vector<Process> &chain);

// The highest module's program or script on the chain, where moduleOnChain
// does not name its module: "中文\tEnglish" of "the program P of the module
// X", or "".
std::string modulesFileOn(const std::vector<Process> &chain);

// Of the chain, an app tells most: a process of an app's uid is that app's,
// whatever its command line or its name says, so that no app can have a
// module or a boot script named for what it runs. Then a module, then the
// root manager's boot script: "中文\tEnglish", or "".
std::string originOn(const std::vector<Process> &chain);

// What the caller's chain tells of it, as the one who asked Magisk's su,
// whose client's program is client: as originOn, else as rootOnChain of the
// chain above the client, where that is on it: nothing tells more than the
// program that ran su.
std::string callerNamed(std::vector<Process> caller, const FileId &client);

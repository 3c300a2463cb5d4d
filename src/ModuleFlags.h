// The module's folder, and the flags that the root manager sets in it.
#pragma once

#include <string>

// Where the root manager installs the module, the program in it.
constexpr const char *moduleFolder = "/data/adb/modules/vuzev/";

// Whether a file at the path can be opened for reading.
bool fileExists(const std::string &path);
// Whether the owner has switched the module off, or marked it for removal,
// in the root manager: until the flag goes again.
bool isSwitchedOff();
// A watch on the module's folder, non-blocking, or -1 where none can be had:
// the flags need be looked up again only once it is ready.
int watchModuleFlags();
// Takes what the watch tells, ready: the watch, which holds the folder at
// its path again where it had gone or moved away; or -1, closed, where no
// folder is there to watch: the flags are then to be looked up each time.
int takeFlagsWatch(int watch);

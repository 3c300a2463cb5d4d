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

// The module's own folder and the flags that the root manager sets in it:
// whether the owner has switched the module off or marked it for removal.
// What the supervisor does about them is Main.cpp's and the reflex's.
#include "ModuleFlags.h"

#include <cstdio>
#include <string>

bool fileExists(const std::string &path)
{
	FILE *file = std::fopen(path.c_str(), "r");
	if (file == nullptr)
		return false;
	// Opened for reading only: closing it cannot lose anything.
	static_cast<void>(std::fclose(file));
	return true;
}

// Whether the owner has switched the module off or marked it for removal in
// the root manager, whose flags no manager acts on before the next boot: the
// owner's say holds until the flag goes again.
bool isSwitchedOff()
{
	return fileExists(std::string(moduleFolder) + "disable") ||
		fileExists(std::string(moduleFolder) + "remove");
}

// What Main.cpp's pass reads of the phone, which its tests look at: the
// mode that getenforce gave, and what is at a path of shared storage.
#pragma once

#include <string>

// Whether getenforce's answer is Enforcing, whatever ends its line.
bool isEnforcing(const std::string &modeText);
// Whether nothing is at the path: false where it cannot be looked at.
bool isGone(const std::string &path);
// Whether shared storage is locked until the owner's first unlock.
bool isStorageLocked();

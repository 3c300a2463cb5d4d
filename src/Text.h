// What every part of the program shares: the console's line, and the test
// of text.
#pragma once

#include <cstdio>
#include <string>

bool containsString(const std::string &text, const std::string &wanted);
void printLine(FILE *stream, const std::string &line);

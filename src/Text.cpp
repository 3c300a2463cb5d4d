// What every part of the program shares: the console's line, and the test
// of text.
#include "Text.h"

bool containsString(const std::string &text, const std::string &wanted)
{
	return text.find(wanted) != std::string::npos;
}

// Flushed at once, so that the line stays in order with what the next
// command prints on the same terminal, file or pipe. A console that cannot be
// written to has nowhere to report it: the passes go on without it.
void printLine(FILE *stream, const std::string &line)
{
	static_cast<void>(std::fprintf(stream, "%s\n", line.c_str()));
	static_cast<void>(std::fflush(stream));
}

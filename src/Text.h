// What every part of the program shares: the console's line, and the rules
// of text: the test of text, the visible text of what comes from outside, a
// line's value, a number.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Whether wanted occurs anywhere in text ("" does in any).
bool containsString(const std::string &text, const std::string &wanted);
// The line and a line feed on the stream, flushed at once; a stream that
// cannot be written to is passed over.
void printLine(FILE *stream, const std::string &line);

// The text as it can be shown anywhere: ASCII's control codes as ^X, other
// bytes that are no character to show as ?, at most longest bytes of it and
// then "…". Nothing in it can start a new line or steer a terminal.
std::string visibleText(const std::string &text, std::size_t longest);

// The value of a line "key" and a separator, up to the line's end or a
// tab: "Name:\t" of /proc/PID/status, "name=" of module.prop.
std::string lineValue(const std::string &text, const std::string &key);

// The decimal number that the text begins with; 0 where none.
long number(const std::string &text);

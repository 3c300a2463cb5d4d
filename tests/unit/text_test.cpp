// Text.cpp's rules of text: the test of text, the visible text of what
// comes from outside, a line's value.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "../../src/Text.h"

namespace {

TEST(ContainsString, FindsAnOccurrenceAnywhere)
{
	struct {
		const char *text, *wanted;
		bool found;
	} const cases[] = {
		{"", "", true},
		{"module.prop\n", "", true},
		{"", "zuzaradozaru", false},
		{"zuzaradozaru\n", "zuzaradozaru", true},
		{"old-zuzaradozaru.bak\n", "zuzaradozaru", true},
		{"zuzaradozar\nu\n", "zuzaradozaru", false},
		{"Zuzaradozaru\n", "zuzaradozaru", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(containsString(c.text, c.wanted), c.found) << '"' << c.text << '"';
}

TEST(VisibleText, ShowsOnlyWhatCanBeShown)
{
	struct {
		std::string text;
		std::size_t longest;
		std::string shown;
	} const cases[] = {
		{"plain text", 100, "plain text"},
		{"模块 Foo", 100, "模块 Foo"},
		{"\x1b[2Jline\nfeed\ttab\r\x7f", 100, "^[[2Jline^Jfeed^Itab^M^?"},
		{std::string("nul\0byte", 8), 100, "nul^@byte"},
		// U+009B, the CSI of UTF-8, and bytes that are no UTF-8.
		{"\xc2\x9b"
		 "2J",
			100, "??2J"},
		{"\xff\xfe \xc3\x28 \xe6\xa8", 100, "?? ?( ??"},
		// Overlong and surrogate forms.
		{"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80", 100, "?? ??? ???"},
		{"\xf0\x9f\x98\x80", 100, "\xf0\x9f\x98\x80"},
		// The bidirectional controls (U+202A to U+202E, U+2066 to U+2069),
		// and characters beside them that are none.
		{"a\xe2\x80\xae"
		 "b\xe2\x80\xaa"
		 "c\xe2\x81\xa6"
		 "d\xe2\x81\xa9"
		 "e",
			100, "a???b???c???d???e"},
		{"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", 100,
			"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
		// The line and paragraph separators, which break a line, and the
		// marks that hide or reorder what follows: the zero-width space,
		// LRM, RLM, ALM, the byte order mark.
		{"a\xe2\x80\xa8"
		 "b\xe2\x80\xa9"
		 "c\xe2\x80\x8b"
		 "d\xe2\x80\x8e"
		 "e\xe2\x80\x8f"
		 "f\xd8\x9c"
		 "g\xef\xbb\xbf"
		 "h",
			100, "a???b???c???d???e???f??g???h"},
		// Beside them, characters that are none: the zero-width joiner, an
		// Arabic letter, U+FEFE.
		{"\xe2\x80\x8d\xd8\x9b\xd8\xa8\xef\xbb\xbe", 100,
			"\xe2\x80\x8d\xd8\x9b\xd8\xa8\xef\xbb\xbe"},
		{"abcdef", 3, "abc…"},
		// Cut before a character that does not fit whole.
		{"ab模块", 4, "ab…"},
		{"ab\x1b", 3, "ab…"},
		{"", 0, ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(visibleText(c.text, c.longest), c.shown) << c.text;
}

TEST(LineValue, TakesTheLineWithoutItsEnd)
{
	struct {
		std::string text, key, value;
	} const cases[] = {
		{"id=foo\nname=Foo\nversion=1\n", "name=", "Foo"},
		{"id=foo\r\nname=Foo\r\nversion=1\r\n", "name=", "Foo"},
		{"name=Foo\r\n", "name=", "Foo"},
		// A CR that ends no line is the value's own.
		{"name=Foo\r", "name=", "Foo\r"},
		{"name=a\rb\n", "name=", "a\rb"},
		{"Name:\tsleep\nUmask:\t0022\n", "Name:\t", "sleep"},
		{"xname=Foo\n", "name=", ""},
		{"", "name=", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(lineValue(c.text, c.key), c.value) << c.text;
}

} // namespace

// Text.cpp's test of text.
#include <gtest/gtest.h>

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

} // namespace

/*
 * Unit tests of the text helpers: a table of inputs checked against both trims, and one mixed
 * string run through both case changes.
 */
#include "qx_text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimmingDropsOnlySpacesAndTabsAtTheEnds)
{
    struct Case {
        // in is the input; both is what trim_blanks should give and left what trim_blanks_left
        // should give.
        std::string_view in, both, left;
    } cases[] = {
        {"", "", ""},
        {" \t ", "", ""},
        {"\t a b \t", "a b", "a b \t"},
        {"\r\nx\r\n", "\r\nx\r\n", "\r\nx\r\n"},   // line ends are not blanks
        {"x", "x", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.both, qx::trim_blanks(c.in)) << "[" << c.in << "]";
        EXPECT_EQ(c.left, qx::trim_blanks_left(c.in)) << "[" << c.in << "]";
    }
}

TEST(Text, CaseChangesOnlyAsciiLetters)
{
    // '@', '[', '`' and '{' sit just outside the two letter ranges, and the two high bytes must
    // pass through unchanged.
    const std::string mixed = "Ab-z@[`{\xC7\xE7" "09";
    EXPECT_EQ("ab-z@[`{\xC7\xE7" "09", qx::ascii_lower(mixed));
    EXPECT_EQ("AB-Z@[`{\xC7\xE7" "09", qx::ascii_upper(mixed));
}

}  // namespace

/*
 * Runs each text through both kinds of line splitting side by side, then checks cutting at freely
 * chosen sets.
 */
#include "platform/text/Lines.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

using Pieces = std::vector<std::string>;

// The two expected columns differ only in the CR LF row. LF CR stays two breaks in both, since
// only a CR directly followed by LF is joined. Leading, trailing and doubled breaks must not
// swallow empty pieces.
TEST(Lines, NewlineScalarsCutEachOnItsOwnWhileSplitLinesJoinsCrLf) {
    const struct {
        const char* name;
        std::string text;
        Pieces components;
        Pieces lines;
    } cases[] = {
        {"empty", "", {""}, {""}},
        {"no break", "会議", {"会議"}, {"会議"}},
        {"line feed", "a\nb", {"a", "b"}, {"a", "b"}},
        {"trailing break", "a\n", {"a", ""}, {"a", ""}},
        {"blank line", "a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
        {"CR LF", "a\r\nb", {"a", "", "b"}, {"a", "b"}},
        {"LF CR", "a\n\rb", {"a", "", "b"}, {"a", "", "b"}},
        {"lone CR", "a\rb", {"a", "b"}, {"a", "b"}},
        {"vertical tab and form feed", "a\vb\fc", {"a", "b", "c"}, {"a", "b", "c"}},
        {"next line, line and paragraph separators",
         "a\u0085b\u2028c\u2029d",
         {"a", "b", "c", "d"},
         {"a", "b", "c", "d"}},
        {"ideographic space is no break", "a\u3000b", {"a\u3000b"}, {"a\u3000b"}},
        {"invalid UTF-8 repaired", "\xFF\nb", {"\uFFFD", "b"}, {"\uFFFD", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(componentsSeparatedByNewlines(c.text), c.components);
        EXPECT_EQ(splitLines(c.text), c.lines);
    }
}

TEST(Lines, ComponentsSeparatedByAnySet) {
    // The blank after the first comma is not in the set, so " b" keeps it; two adjacent commas
    // enclose an empty piece.
    EXPECT_EQ(componentsSeparatedBy("a, b,,c", CharacterSet::fromCharacters(",")),
              (Pieces{"a", " b", "", "c"}));
    // The separator is three bytes long and must vanish whole.
    EXPECT_EQ(componentsSeparatedBy("今日は\u3000晴れ", CharacterSet::whitespaces()),
              (Pieces{"今日は", "晴れ"}));
}

} // namespace
} // namespace platform::text

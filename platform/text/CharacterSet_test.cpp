/*
 * Checks set membership, trimming and the any/only queries with tables of cases. Membership rows
 * pair scalars a set must hold with near misses it must reject, so a category added or lost by
 * mistake shows up. The trimming and query tables run whole texts through the same sets, and
 * SCOPED_TRACE reports which row failed.
 */
#include "platform/text/CharacterSet.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

using namespace std::string_literals;

// The near misses mark category borders: U+200B is a format character and not a space, combining
// marks count as letters, and the full-width "５" is a decimal digit while "½" and "万" are not.
TEST(CharacterSet, StandardSetsHoldTheirScalars) {
    const struct {
        const char* name;
        CharacterSet set;
        std::u32string in;
        // A row that includes U+0000 writes its literal with the s suffix; otherwise the string
        // would end at the NUL and that scalar would go untested.
        std::u32string out;
    } cases[] = {
        {"whitespaces", CharacterSet::whitespaces(), U" \t\u00A0\u3000\u2003",
         U"\n\r\u000B\u0085\u2028\u200Ba"},
        {"newlines", CharacterSet::newlines(), U"\n\u000B\u000C\r\u0085\u2028\u2029", U" \t\u3000"},
        {"whitespacesAndNewlines", CharacterSet::whitespacesAndNewlines(),
         U" \t\n\u000B\u000C\r\u0085\u00A0\u2028\u2029\u3000", U"\u200Ba\u0000"s},
        {"punctuationCharacters", CharacterSet::punctuationCharacters(), U".,!?-_()\"'「」。、…",
         U"+$^`~a1 "},
        {"symbols", CharacterSet::symbols(), U"+$^`~<>|¥😀", U".,-a "},
        {"letters", CharacterSet::letters(), U"aZéあア日\u0301\u3099", U"1５ .-"},
        {"decimalDigits", CharacterSet::decimalDigits(), U"09５٣", U"½万a"},
        {"alphanumerics", CharacterSet::alphanumerics(), U"a日\u03011５½", U" .-_"},
        {"controlCharacters", CharacterSet::controlCharacters(), U"\u0000\u0007\n\u007F\u200B\u200D\uFEFF"s,
         U" a\u3000"},
        {"custom", CharacterSet::fromCharacters("<|>"), U"<|>", U"a[]"},
        {"custom scalars", CharacterSet::fromScalars(U"ー・"), U"ー・", U"ｰ-"},
        {"united", CharacterSet::punctuationCharacters().united(CharacterSet::whitespaces()), U". \u3000",
         U"a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scalars are checked one by one, and a failure prints the value in hex, which also
        // identifies invisible ones.
        for (const char32_t scalar : c.in)
            EXPECT_TRUE(c.set.contains(scalar)) << std::hex << uint32_t(scalar);
        for (const char32_t scalar : c.out)
            EXPECT_FALSE(c.set.contains(scalar)) << std::hex << uint32_t(scalar);
    }
}

TEST(CharacterSet, TrimmingRemovesSetScalarsAtBothEndsOnly) {
    const struct {
        const char* name;
        std::string text;
        CharacterSet set;
        std::string trimmed;
    } cases[] = {
        {"empty", "", CharacterSet::whitespacesAndNewlines(), ""},
        {"only white space", " \t\r\n\u3000", CharacterSet::whitespacesAndNewlines(), ""},
        {"inner white space stays", "  a b\u3000c \n", CharacterSet::whitespacesAndNewlines(), "a b\u3000c"},
        {"ideographic spaces", "\u3000\u3000会議\u3000", CharacterSet::whitespaces(), "会議"},
        {"line breaks kept by whitespaces", "\n a \t\r\n", CharacterSet::whitespaces(), "\n a \t\r\n"},
        {"line separators", "\u2028x\u2029\u0085", CharacterSet::whitespacesAndNewlines(), "x"},
        {"no-break space", "\u00A0x\u00A0", CharacterSet::whitespaces(), "x"},
        {"custom set", "<|en|>", CharacterSet::fromCharacters("<|>"), "en"},
        {"combining mark left after a trimmed space", " \u0301e", CharacterSet::whitespaces(), "\u0301e"},
        {"invalid UTF-8 repaired", " \xFF ", CharacterSet::whitespaces(), "\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimmingCharacters(c.text, c.set), c.trimmed);
    }
}

TEST(CharacterSet, AnyAndEveryScalarOfAText) {
    // The symbols are needed for "＋", which is a math symbol and not punctuation. Chaining also
    // exercises united on a set that is itself a union.
    const auto punctuationOrBlank = CharacterSet::punctuationCharacters()
                                        .united(CharacterSet::symbols())
                                        .united(CharacterSet::whitespaces());
    const struct {
        std::string text;
        bool any;
        bool only;
    } cases[] = {
        {"", false, true},        {"。、 !?", true, true},
        {"「…」 ＋", true, true}, {"…\n", true, false}, // a line break is not in the set
        {"えっ!", true, false},   {"abc", false, false},
    };
    // The two answers are independent: the empty text gives any = false but only = true, while
    // "えっ!" gives the reverse because of its kana.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(containsAnyScalar(c.text, punctuationOrBlank), c.any);
        EXPECT_EQ(containsOnlyScalars(c.text, punctuationOrBlank), c.only);
    }
}

} // namespace
} // namespace platform::text

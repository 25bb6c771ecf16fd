/*
 * Checks the Unicode property lookups against tables of chosen scalars. A row holds one scalar
 * beside the answers expected for it, and a loop puts the row through the functions under test, so
 * a new case is one more line in a table. The first test covers general categories and group
 * checks such as isLetter, the second binary properties and numeric values, the third grapheme
 * extension. The tests share no state and may run in any order.
 */
#include "platform/text/UnicodeProperties.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(UnicodeProperties, GeneralCategoriesAndTheirGroups) {
    // The last row, 0x110000, is one past the largest code point. char32_t can still hold it, and
    // the lookup is expected to answer unassigned, with no group, rather than fail.
    const struct {
        char32_t scalar;
        GeneralCategory category;
        // At most one flag is true in a row, because a category belongs to at most one of these
        // groups. Separators, control, format and unassigned belong to none, so their rows are
        // false throughout.
        bool letter, mark, number, punctuation, symbol;
    } cases[] = {
        {U'A', GeneralCategory::uppercaseLetter, true, false, false, false, false},
        {U'あ', GeneralCategory::otherLetter, true, false, false, false, false},
        {U'ー', GeneralCategory::modifierLetter, true, false, false, false, false},
        {0x0301, GeneralCategory::nonspacingMark, false, true, false, false, false},
        {0x3099, GeneralCategory::nonspacingMark, false, true, false, false, false},
        {U'５', GeneralCategory::decimalNumber, false, false, true, false, false},
        {U'½', GeneralCategory::otherNumber, false, false, true, false, false},
        {U'-', GeneralCategory::dashPunctuation, false, false, false, true, false},
        {U'。', GeneralCategory::otherPunctuation, false, false, false, true, false},
        {U'「', GeneralCategory::openPunctuation, false, false, false, true, false},
        {U'“', GeneralCategory::initialPunctuation, false, false, false, true, false},
        {U'+', GeneralCategory::mathSymbol, false, false, false, false, true},
        {U'¥', GeneralCategory::currencySymbol, false, false, false, false, true},
        {U'😀', GeneralCategory::otherSymbol, false, false, false, false, true},
        {0x3000, GeneralCategory::spaceSeparator, false, false, false, false, false},
        {0x2028, GeneralCategory::lineSeparator, false, false, false, false, false},
        {U'\t', GeneralCategory::control, false, false, false, false, false},
        {0x200D, GeneralCategory::format, false, false, false, false, false},
        {0x110000, GeneralCategory::unassigned, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. The number prints in decimal, so a failure for
        // U+0301 shows 769.
        SCOPED_TRACE(static_cast<uint32_t>(c.scalar));
        EXPECT_EQ(generalCategory(c.scalar), c.category);
        EXPECT_EQ(isLetter(c.scalar), c.letter);
        EXPECT_EQ(isMark(c.scalar), c.mark);
        EXPECT_EQ(isNumber(c.scalar), c.number);
        EXPECT_EQ(isPunctuation(c.scalar), c.punctuation);
        EXPECT_EQ(isSymbol(c.scalar), c.symbol);
    }
}

TEST(UnicodeProperties, BinaryPropertiesAndNumericValues) {
    // The columns vary independently: 万 is alphabetic and yet has the value 10000, and ASCII 7 is
    // Emoji while full-width ７ is not, though both have the value 7.
    const struct {
        char32_t scalar;
        bool whiteSpace, alphabetic, emoji, emojiPresentation;
        // nullopt means the scalar has no numeric value at all, which differs from having the
        // value 0.
        std::optional<double> value;
    } cases[] = {
        {U' ', true, false, false, false, std::nullopt},
        {U'\n', true, false, false, false, std::nullopt},
        {0x0085, true, false, false, false, std::nullopt},
        {0x3000, true, false, false, false, std::nullopt},
        {0x200B, false, false, false, false, std::nullopt}, // zero width space is not white space
        {U'a', false, true, false, false, std::nullopt},
        {U'日', false, true, false, false, std::nullopt},
        {0x0301, false, false, false, false, std::nullopt},
        {U'7', false, false, true, false, 7.0}, // keycap bases are Emoji
        {U'７', false, false, false, false, 7.0},
        {U'٣', false, false, false, false, 3.0},
        {U'½', false, false, false, false, 0.5},
        {U'万', false, true, false, false, 10000.0},
        {U'😀', false, false, true, true, std::nullopt},
        {0x263A, false, false, true, false, std::nullopt}, // ☺ shows as text by default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.scalar));
        EXPECT_EQ(hasWhiteSpaceProperty(c.scalar), c.whiteSpace);
        EXPECT_EQ(isAlphabetic(c.scalar), c.alphabetic);
        EXPECT_EQ(isEmoji(c.scalar), c.emoji);
        EXPECT_EQ(isEmojiPresentation(c.scalar), c.emojiPresentation);
        // Compares presence as well as value. Exact equality works for these doubles because 0.5
        // and the whole numbers in the table have exact binary forms.
        EXPECT_EQ(numericValue(c.scalar), c.value);
        EXPECT_EQ(hasNumericType(c.scalar), c.value.has_value());
    }
}

TEST(UnicodeProperties, GraphemeExtendTakesMarksAndAFewOthers) {
    // The general category alone does not settle the answer: U+09BE and U+0903 are both spacing
    // marks, and U+200C and U+200D are both format characters, yet the two answers within each
    // pair differ.
    const struct {
        char32_t scalar;
        bool extend;
    } cases[] = {
        {0x0301, true},  // combining acute, Mn
        {0x20DD, true},  // enclosing circle, Me
        {0x09BE, true},  // a spacing mark that extends
        {0x0903, false}, // a spacing mark that does not
        {0x200C, true},  // ZWNJ
        {0x200D, false}, // ZWJ has a break class of its own
        {0xFF9E, true},  // half-width voiced sound mark, a modifier letter
        {U'a', false},   {0x110000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.scalar));
        EXPECT_EQ(hasGraphemeExtendProperty(c.scalar), c.extend);
    }
}

} // namespace
} // namespace platform::text

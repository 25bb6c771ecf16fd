/*
 * Tests the splitting of text into user-perceived characters and the functions built on it. One
 * table fixes what counts as a single character; a second runs prefix, suffix and lookup over one
 * mixed text. The last two tests cover byte offsets, first on valid text and then on malformed
 * text, which must raise TextError instead of being repaired.
 */
#include "platform/text/Characters.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/text/TextError.hpp"

namespace platform::text {
namespace {

using Pieces = std::vector<std::string>;

TEST(Characters, SplitsIntoUserPerceivedCharacters) {
    const struct {
        const char* name;
        std::string text;
        Pieces characters;
    } cases[] = {
        {"empty", "", {}},
        {"ascii", "ab", {"a", "b"}},
        {"japanese", "会議。", {"会", "議", "。"}},
        {"combining acute", "e\u0301x", {"e\u0301", "x"}},
        {"several combining marks", "a\u0308\u0301", {"a\u0308\u0301"}},
        {"kana with combining voiced mark", "か\u3099", {"か\u3099"}},
        {"family joined with ZWJ", "👨\u200D👩\u200D👧!", {"👨\u200D👩\u200D👧", "!"}},
        {"flags", "🇯🇵🇺🇸", {"🇯🇵", "🇺🇸"}},
        {"skin tone", "👍🏽", {"👍🏽"}},
        {"CR LF is one", "a\r\nb", {"a", "\r\n", "b"}},
        {"LF CR is two", "\n\r", {"\n", "\r"}},
        {"hangul jamo", "\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}},
        {"invalid UTF-8 repaired", "a\xFF", {"a", "\uFFFD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(characters(c.text), c.characters);
        // The count must agree with the list, down to 0 for the empty text.
        EXPECT_EQ(characterCount(c.text), std::ssize(c.characters));
    }
}

TEST(Characters, PrefixSuffixAndIndexCountWholeCharacters) {
    const std::string text = "e\u0301👨\u200D👩\u200D👧会議"; // 4 characters
    const struct {
        // Serves as the count for prefix and suffix and as the index for characterAt. Row 4
        // therefore yields the whole text twice but no character, the last index being 3. The
        // int64_t limits check that extreme values neither overflow nor index out of range.
        int64_t count;
        std::string prefix;
        std::string suffix;
        std::optional<std::string> at;
    } cases[] = {
        {-1, "", "", std::nullopt},
        {0, "", "", "e\u0301"},
        {1, "e\u0301", "議", "👨\u200D👩\u200D👧"},
        {2, "e\u0301👨\u200D👩\u200D👧", "会議", "会"},
        {3, "e\u0301👨\u200D👩\u200D👧会", "👨\u200D👩\u200D👧会議", "議"},
        {4, text, text, std::nullopt},
        {10, text, text, std::nullopt},
        {std::numeric_limits<int64_t>::max(), text, text, std::nullopt},
        {std::numeric_limits<int64_t>::min(), "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(prefixCharacters(text, c.count), c.prefix);
        EXPECT_EQ(suffixCharacters(text, c.count), c.suffix);
        EXPECT_EQ(characterAt(text, c.count), c.at);
    }
}

TEST(Characters, BoundariesAndOffsetsAreUtf8ByteOffsets) {
    const std::string text = "a\r\n日e\u0301";
    // "a" takes 1 byte, CR LF 2, "日" 3 and "e" with its accent 1 + 2, so the starts are 0, 1, 3
    // and 6, and the end is 9.
    EXPECT_EQ(characterBoundaries(text), (std::vector<int64_t>{0, 1, 3, 6, 9}));
    EXPECT_EQ(characterBoundaries(""), (std::vector<int64_t>{0}));
    const struct {
        int64_t index;
        std::optional<int64_t> offset;
    } cases[] = {{-1, std::nullopt}, {0, 0}, {2, 3}, {3, 6}, {4, 9}, {5, std::nullopt}};
    // Index 4 equals the count and gives the end offset 9; 5 lies beyond it and gives nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(characterOffset(text, c.index), c.offset);
    }
}

TEST(Characters, OffsetsOfInvalidUtf8Throw) {
    // The unary + turns each lambda into a plain function pointer, giving the list a single
    // element type. The inputs are a three-byte sequence cut short and a lone continuation byte.
    for (const auto& call :
         {+[] { (void)characterBoundaries("ab\xE3\x81"); }, +[] { (void)characterOffset("\x80", 0); }}) {
        try {
            call();
            // Reached only when the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const TextError& error) {
            EXPECT_EQ(error.kind(), TextError::Kind::invalidUtf8);
        }
    }
}

} // namespace
} // namespace platform::text

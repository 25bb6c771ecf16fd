/*
 * Tests UTF-8 checking, repair, scalar conversion and the error for invalid text. The expected
 * values pin down how many bytes one U+FFFD replaces, and that offsets count bytes, not
 * characters.
 */
#include "platform/text/Utf8.hpp"

#include <gtest/gtest.h>

#include "platform/text/TextError.hpp"

namespace platform::text {
namespace {

// ED must be followed by 80 to 9F, so in ED A0 80 the ED stands alone and the other two are stray
// bytes: three replacements. E3 81 is a proper start of a sequence, so it takes one.
TEST(Utf8, FindsTheFirstIllFormedSequenceAndRepairsEachMaximalSubpart) {
    const struct {
        const char* name;
        std::string text;
        std::optional<int64_t> firstInvalid;
        std::string repaired;
    } cases[] = {
        {"empty", "", std::nullopt, ""},
        {"ascii", "abc", std::nullopt, "abc"},
        {"japanese and emoji", "日本語😀", std::nullopt, "日本語😀"},
        {"stray continuation byte", "a\x80z", 1, "a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", 0, "\uFFFD\uFFFD"},
        {"surrogate", "x\xED\xA0\x80", 1, "x\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "あ\xE3\x81", 3, "あ\uFFFD"},
        {"truncated before ascii", "\xE3\x81z", 0, "\uFFFDz"},
        {"byte FF", "ok\xFF", 2, "ok\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstInvalidUtf8Offset(c.text), c.firstInvalid);
        EXPECT_EQ(isValidUtf8(c.text), !c.firstInvalid.has_value());
        EXPECT_EQ(repairingUtf8(c.text), c.repaired);
    }
}

TEST(Utf8, RequireValidUtf8ThrowsWithTheOffset) {
    EXPECT_NO_THROW(requireValidUtf8("ソラベニ"));
    // Uses a catch block because the fields of the error are checked, not just its type.
    try {
        requireValidUtf8("ab\xC3");
        FAIL() << "no error";
    } catch (const TextError& error) {
        EXPECT_EQ(error.kind(), TextError::Kind::invalidUtf8);
        // C3 at offset 2 is a valid lead byte whose continuation is missing; the offset names
        // where the sequence starts.
        EXPECT_EQ(error.offsetBytes(), 2);
        EXPECT_EQ(error.description(), "Invalid UTF-8 at byte 2");
    }
}

TEST(Utf8, ScalarsRoundTripAndUnencodableValuesBecomeReplacementCharacters) {
    EXPECT_EQ(unicodeScalars("aé日😀"), (std::u32string{U'a', U'\u00E9', U'\u65E5', U'\U0001F600'}));
    EXPECT_EQ(unicodeScalars("a\xFF"), (std::u32string{U'a', kReplacementCharacter}));
    EXPECT_EQ(utf8FromScalars(U"aé日😀"), "aé日😀");
    EXPECT_EQ(utf8FromScalars(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
    EXPECT_EQ(firstScalar("日本"), U'\u65E5');
    EXPECT_EQ(firstScalar(""), std::nullopt);
}

} // namespace
} // namespace platform::text

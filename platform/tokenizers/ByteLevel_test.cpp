/*
 * Checks the byte mapping in both directions, the round trip of a string holding all 256 byte
 * values, and the fallback for tokens outside the mapping.
 */
#include "platform/tokenizers/ByteLevel.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::tokenizers {
namespace {

TEST(ByteLevel, MapsBytesToPrintableCharacters) {
    // Covers the edges of the ranges: 0x7F follows 0x20 in the U+0100 series, and 0xAD, the gap in
    // upper Latin-1, comes last.
    const struct {
        std::uint8_t byte;
        char32_t character;
    } cases[] = {
        {'a', U'a'},       {'!', U'!'},       {0x00, U'\u0100'}, {0x0A, U'\u010A'}, {0x20, U'\u0120'},
        {0x7F, U'\u0121'}, {0xA0, U'\u0142'}, {0xAD, U'\u0143'}, {0xE3, U'\u00E3'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(byteLevelCharacter(c.byte), c.character);
        EXPECT_EQ(byteLevelByte(c.character), c.byte);
    }
    EXPECT_EQ(byteLevelByte(U' '), std::nullopt);
    EXPECT_EQ(byteLevelByte(U'\u3053'), std::nullopt);
}

TEST(ByteLevel, EveryByteStringSurvivesTheRoundTrip) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string encoded = byteLevelEncode(all);
    std::string decoded;
    EXPECT_TRUE(appendByteLevelDecoded(decoded, encoded));
    EXPECT_EQ(decoded, all);
}

TEST(ByteLevel, TokenOutsideTheMappingIsKeptAsWritten) {
    // The "x" shows that earlier output survives. The plain space is outside the mapping, although
    // the two characters before it decode.
    std::string out = "x";
    EXPECT_FALSE(appendByteLevelDecoded(out, "\u0120a b"));
    EXPECT_EQ(out, "x\u0120a b");
}

} // namespace
} // namespace platform::tokenizers

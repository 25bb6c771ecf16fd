#include "platform/text/CharacterProperties.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(CharacterProperties, TakesEachPropertyFromTheFirstScalar) {
    const struct {
        const char* character;
        bool whiteSpace;
        bool numeric;
        bool letter;
    } cases[] = {
        {"", false, false, false},       {" ", true, false, false},
        {"\u3000", true, false, false}, // ideographic space
        {"\r\n", true, false, false},    {"7", false, true, false},
        {"\u00BD", false, true, false}, // one half
        {"五", false, true, true},      // a CJK numeral is a letter with a numeric value
        {"e\u0301", false, false, true}, {"1\uFE0F\u20E3", false, true, false}, // keycap one
        {"-", false, false, false},      {"\xFF", false, false, false}, // repaired to U+FFFD, a symbol
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.character);
        EXPECT_EQ(isWhiteSpaceCharacter(c.character), c.whiteSpace);
        EXPECT_EQ(isNumericCharacter(c.character), c.numeric);
        EXPECT_EQ(isLetterCharacter(c.character), c.letter);
    }
}

} // namespace
} // namespace platform::text

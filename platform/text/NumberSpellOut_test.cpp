/*
 * Compares the words for selected integers, from zero and negatives up to the largest int64_t,
 * with a table of expected texts.
 */
#include "platform/text/NumberSpellOut.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace platform::text {
namespace {

TEST(NumberSpellOut, WritesEnglishCardinalWords) {
    const struct {
        int64_t value;
        const char* words;
    } cases[] = {
        {0, "zero"},
        {21, "twenty-one"},
        {105, "one hundred five"},
        {1234, "one thousand two hundred thirty-four"},
        {-12, "minus twelve"},
        {2000000, "two million"},
        {1000000000001, "one trillion one"},
        // Beyond the rules' largest scale the formatter writes grouped digits.
        {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // An empty optional equals no text, so rules that fail to load fail the rows too.
        EXPECT_EQ(spellOutEnglish(c.value), c.words);
    }
}

} // namespace
} // namespace platform::text

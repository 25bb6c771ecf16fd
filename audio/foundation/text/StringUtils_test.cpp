/*
 * Tables of inputs and expected results pin down the text helpers: edit distance, word mark
 * replacement followed by trimming, language codes with their scripts, and the choice of a token
 * by script. The cases concentrate on edges such as empty text, cut-off UTF-8, other kinds of
 * space and tied scores. The tests share no state, so they can run in any order.
 */
#include "audio/foundation/text/StringUtils.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvandeli {
namespace {

// Distance counts insertions, deletions and substitutions, so the swap "ab" to "ba" costs 2, not
// 1. Text is compared by character rather than by byte: dropping the three-byte 語 costs 1.
TEST(StringUtils, EditDistances) {
    const struct {
        const char* a;
        const char* b;
        int64_t distance;
    } cases[] = {
        {"kitten", "sitting", 3},
        {"", "abc", 3},
        {"abc", "", 3},
        {"same", "same", 0},
        {"ab", "ba", 2},
        {"caf\xC3\xA9", "cafe\xCC\x81", 0}, // precomposed and combining forms are one character
        {"日本語", "日本", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << "/" << c.b;
    // The same function also takes vectors of comparable items; removing the 2 is the single edit.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(StringUtils, WordMarksBecomeSpacesAndTrimmingTakesOnlySpacesAndTabs) {
    const struct {
        const char* text;
        const char* spaced;
        const char* trimmed;
    } cases[] = {
        {"\u2581hello\u2581world", " hello world", "hello world"},
        {"", "", ""},
        {"\u2581\u2581", "  ", ""},
        {"no marks", "no marks", "no marks"},
        {"a\xE2\x96\u2581b", "a\xE2\x96 b", "a\xE2\x96 b"}, // a cut-off mark stays as it is
        {"\t\u2581x\n\u2581", "\t x\n ", "x\n"},            // line breaks are not trimmed
        {"\u2581\u3000y", " \u3000y", "\u3000y"},           // nor other spaces
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Trimming runs on the replaced text, not on the input, so a mark at either end has become
        // a space by then and is trimmed too: "▁▁" turns into two spaces and then into "".
        const auto spaced = StringUtils::replaceWordMarks(c.text);
        EXPECT_EQ(spaced, c.spaced);
        EXPECT_EQ(StringUtils::trimmingSpacesAndTabs(spaced), c.trimmed);
    }
}

TEST(Language, CodesAndScripts) {
    // The count is fixed here, so adding or removing a language means updating it.
    EXPECT_EQ(allLanguages().size(), 18U);
    EXPECT_EQ(languageFromRaw("hr"), Language::croatian);
    EXPECT_EQ(script(Language::croatian), Script::latin);
    EXPECT_EQ(languageFromRaw("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::russian), Script::cyrillic);
    // Codes are matched with their case, so upper-case "EN" is no language.
    EXPECT_FALSE(languageFromRaw("EN"));
    EXPECT_EQ(toRaw(Language::bosnian), "bs");
}

TEST(TokenLanguageFilter, ScriptsAndChoice) {
    using TokenLanguageFilter::matches;
    // Digits and punctuation belong to no script and therefore match each of the two.
    EXPECT_TRUE(matches("123-", Script::latin));
    EXPECT_TRUE(matches("123-", Script::cyrillic));
    EXPECT_FALSE(matches("hello", Script::cyrillic));
    EXPECT_FALSE(matches("мир", Script::latin));
    // The word mark in front is ignored and the letters decide; a mark alone, as in the last case,
    // matches as neutral text.
    EXPECT_TRUE(matches("\xE2\x96\x81мир", Script::cyrillic));
    EXPECT_TRUE(matches("\xC3\xA9", Script::latin));
    EXPECT_TRUE(matches("\xE2\x96\x81", Script::cyrillic));

    const std::map<int64_t, std::string> vocabulary = {{1, "hello"}, {2, "мир"}, {3, "world"}, {5, "мой"}};
    const std::vector<int64_t> ids = {1, 2, 3, 4, 5};
    const std::vector<float> scores = {3.0F, 1.0F, 3.0F, 9.0F, 1.0F};
    const auto latin = TokenLanguageFilter::selectToken(ids, scores, vocabulary, Script::latin);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->first, 1); // ties go to the earlier one; id 4 has no text
    // The probability is a softmax over all five scores, including those of other scripts and of
    // id 4, which has no text. Each exponent is taken relative to the largest score, 9: the two 3s
    // give exp(-6), the 9 gives 1 and the two 1s give exp(-8), so id 1 gets about 0.00246.
    const float sum = 2.0F * std::exp(-6.0F) + 1.0F + 2.0F * std::exp(-8.0F);
    EXPECT_NEAR(latin->second, std::exp(-6.0F) / sum, 1e-6);
    // Three ids are passed with five scores, so the lists may differ in length; of ids 1 to 3 only
    // 2 is Cyrillic.
    const auto cyrillic =
        TokenLanguageFilter::selectToken(std::span(ids).first(3), scores, vocabulary, Script::cyrillic);
    ASSERT_TRUE(cyrillic);
    EXPECT_EQ(cyrillic->first, 2);
    // With no ids, or with no text for them, there is no candidate and the result is empty rather
    // than a default token.
    EXPECT_FALSE(TokenLanguageFilter::selectToken({}, scores, vocabulary, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::selectToken(ids, scores, {}, Script::latin));
}

} // namespace
} // namespace corvandeli

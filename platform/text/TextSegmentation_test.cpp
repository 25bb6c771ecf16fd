/*
 * Checks segmentation and language detection; ranges are compared through the text they cut out,
 * so wrong byte offsets in multi-byte text show up as wrong strings.
 */
#include "platform/text/TextSegmentation.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

std::vector<std::string> pieces(std::string_view text, const std::vector<TextRange>& ranges) {
    std::vector<std::string> out;
    for (const auto& r : ranges)
        out.emplace_back(text.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length)));
    return out;
}

TEST(TextSegmentationTest, SentencesCoverTheText) {
    const std::string text = "Hi there. Smith left! Did he? 今日は。";
    EXPECT_EQ(pieces(text, sentenceRanges(text, "en")),
              (std::vector<std::string>{"Hi there. ", "Smith left! ", "Did he? ", "今日は。"}));
    EXPECT_TRUE(sentenceRanges("", "en").empty());
}

TEST(TextSegmentationTest, PunctuationTokensSkipWordsAndSpaces) {
    // The apostrophe of "it's" and the dot of "3.5" lie inside word segments, so neither is
    // expected as a token.
    const std::string text = "Well, it's 3.5 kg; fine: done.";
    EXPECT_EQ(pieces(text, punctuationTokenRanges(text)), (std::vector<std::string>{",", ";", ":", "."}));
}

TEST(TextSegmentationTest, DominantLanguageFollowsTheScriptOfMostLetters) {
    EXPECT_EQ(dominantLanguage("The weather is fine today"), "en");
    EXPECT_EQ(dominantLanguage("今日はいい天気です"), "ja");
    EXPECT_EQ(dominantLanguage("今天天气很好"), "zh");
    EXPECT_EQ(dominantLanguage("Привет, мир"), "ru");
    // Without a letter nothing is counted, which must give no language rather than a default.
    EXPECT_EQ(dominantLanguage("123 !?"), std::nullopt);
}

} // namespace
} // namespace platform::text

#include "audio/tts/cosyvoice3/CosyVoice3TextChunker.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

namespace C = CosyVoice3TextChunker;

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(CosyVoice3TextChunker, EstimatesSpeechTokensByScalar) {
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"", 0},        {"中", 8}, // 7.5 rounds away from zero
        {"a", 2},                  // 1.5
        {"\u00e9", 3},             // é as one scalar: 2.5
        {"e\u0301", 4},            // e + combining acute: 1.5 + 2.5
        {"か한", 15},              // kana and Hangul weigh as Han
        {"中文ab", 18},            // 7.5 + 7.5 + 1.5 + 1.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(C::estimateSpeechTokens(c.text), c.expected);
    }
}

TEST(CosyVoice3TextChunker, ShortTextComesBackWholeAndTrimmed) {
    EXPECT_TRUE(C::chunk("").empty());
    EXPECT_TRUE(C::chunk(" \n\t ").empty());
    EXPECT_EQ(C::chunk("  你好。世界！\n"), std::vector<std::string>{"你好。世界！"});
}

TEST(CosyVoice3TextChunker, CutsLongText) {
    const std::string han19 = repeat("中", 19);
    const std::string english = repeat("word ", 30); // 150 ASCII scalars
    const struct {
        std::string name;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        // 19 Han reach 143, the first estimate at or above 110 + 30: cut there.
        {"han without marks", repeat("中", 40), {han19, han19, "中中"}},
        // Every sentence end closes a piece, however short; "." too, wherever it stands.
        {"sentence ends",
         repeat("中", 10) + "。" + repeat("中", 10) + "3.14",
         {repeat("中", 10) + "。", repeat("中", 10) + "3.", "14"}},
        // Clause marks close a piece only once it reaches 110 (about 74 ASCII characters).
        {"english at the budget",
         english,
         {"word word word word word word word word word word word word word word word",
          "word word word word word word word word word word word word word word word"}},
        {"comma before the budget",
         repeat("中", 5) + "，" + repeat("中", 20),
         {repeat("中", 5) + "，" + repeat("中", 14), repeat("中", 6)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C::chunk(c.text), c.expected);
    }
}

TEST(CosyVoice3TextChunker, ALongRunIsCutAtItsLastSpace) {
    // The spaces come before the budget, so they close nothing; at 140 the run is cut at its last
    // space and the text after it goes on.
    const std::string text = repeat("a-", 30) + " " + repeat("b-", 30) + " " + repeat("c-", 30);
    EXPECT_EQ(C::chunk(text),
              (std::vector<std::string>{repeat("a-", 30), repeat("b-", 30), repeat("c-", 30)}));
}

TEST(CosyVoice3TextChunker, CarriageReturnLineFeedIsNoLineFeed) {
    const std::string text = repeat("中", 10) + "\r\n" + repeat("中", 10);
    // CR LF is one character, not "\n": no sentence end, so the text is cut by length alone.
    EXPECT_EQ(C::chunk(text), (std::vector<std::string>{repeat("中", 10) + "\r\n" + repeat("中", 9), "中"}));
}

} // namespace
} // namespace corvandeli

/*
 * Feeds both pinyin parsers from tables that pair an input with the complete expected syllable.
 * The marked table shows a parser that keeps what it does not know, the numbered one a parser that
 * refuses it.
 */
#include "audio/tts/mandarin/MandarinPinyinNormalizer.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// In the row with two combining marks, each joins its own letter: "u" with the diaeresis becomes
// "v" without a tone, and "e" with the grave gives tone 4.
TEST(MandarinPinyinNormalizer, ParsesToneMarkedReadings) {
    const struct {
        const char* text;
        Syllable syllable;
    } cases[] = {
        {"zhōng", {"zhong", 1, false}},
        {"lǜ", {"lv", 4, false}},
        {"nǚ", {"nv", 3, false}},
        {"de", {"de", 5, false}},
        {"lüè", {"lve", 4, false}}, // ü carries no tone
        {"ḿ", {"m", 2, false}},
        {"ňg", {"ng", 3, false}},
        {"hm", {"hm", 5, false}},
        {"Zhōng", {"Zhong", 1, false}}, // nothing lower-cased
        {"", {"", 5, false}},
        {"ma\u0304", {"ma", 1, false}}, // a combining macron finds the precomposed letter
        {"lu\u0308e\u0300", {"lve", 4, false}},
        {"xǐà", {"xia", 4, false}}, // two marks: the later wins
        {"ß", {"ß", 5, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MandarinPinyinNormalizer::parseMarked(c.text), c.syllable);
    }
}

// Comparing optionals checks refusal as well: an empty expectation matches only an empty result.
// "ma0" and "ma6" lie just outside the tone range.
TEST(MandarinPinyinNormalizer, ParsesToneNumberedSyllables) {
    const struct {
        const char* text;
        std::optional<Syllable> syllable;
    } cases[] = {
        {"zhong1", Syllable{"zhong", 1, false}},
        {"ZHONG2", Syllable{"zhong", 2, false}},
        {"ma5", Syllable{"ma", 5, false}},
        {"lü4", Syllable{"lv", 4, false}},
        {"nv3", Syllable{"nv", 3, false}},
        {"ma0", std::nullopt},
        {"ma6", std::nullopt},
        {"ma", std::nullopt},
        {"1", std::nullopt},
        {"", std::nullopt},
        {"zhong 1", std::nullopt},
        {"zhōng1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MandarinPinyinNormalizer::parseNumbered(c.text), c.syllable);
    }
    // The erhua flag takes part in equality, although neither parser sets it.
    EXPECT_NE((Syllable{"er", 2, false}), (Syllable{"er", 2, true}));
}

} // namespace
} // namespace corvandeli

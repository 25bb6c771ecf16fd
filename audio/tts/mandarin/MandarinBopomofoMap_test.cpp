/*
 * Checks the syllable encoder, the sizes of its tables and the merging of "er" syllables. The
 * encoder and merge tests run over local case arrays, with a trace that identifies the failing
 * case. The last check joins the two parts by encoding a syllable whose erhua flag is set, as the
 * merge leaves it.
 */
#include "audio/tts/mandarin/MandarinBopomofoMap.hpp"

#include <gtest/gtest.h>

#include "audio/tts/mandarin/MandarinErhua.hpp"

namespace corvandeli {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// "ng" fails because "n" is taken as the initial and the leftover "g" is not a final. "MA" fails
// because prefixes are compared case-sensitively, and "nü" because the final has to be spelled
// "v".
TEST(MandarinBopomofoMap, EncodesSyllables) {
    const struct {
        const char* base;
        int64_t tone;
        bool erhua;
        std::optional<std::string> encoded;
    } cases[] = {
        {"zhong", 1, false, "ㄓ中1"},
        {"shi", 4, false, "ㄕ十4"},
        {"zi", 3, false, "ㄗㄭ3"},
        {"nv", 3, false, "ㄋㄩ3"},
        {"yue", 4, false, "月4"},
        {"jun", 1, false, "ㄐ云1"},
        {"gui", 4, false, "ㄍ为4"},
        {"liu", 2, false, "ㄌ又2"},
        {"wo", 3, false, "我3"},
        {"er", 2, false, "ㄦ2"},
        {"hua", 4, true, "ㄏ穵ㄦ4"},
        {"de", 5, false, "ㄉㄜ5"},
        {"m", 2, false, "ㄇ2"},
        {"ng", 2, false, std::nullopt},
        // zero-initial spellings
        {"yi", 1, false, "ㄧ1"},
        {"wu", 3, false, "ㄨ3"},
        {"yu", 2, false, "ㄩ2"},
        {"yuan", 2, false, "元2"},
        {"yun", 4, false, "云4"},
        {"ying", 1, false, "应1"},
        {"yo", 1, false, std::nullopt},
        // apical vowels and ü after j, q, x
        {"ri", 4, false, "ㄖ十4"},
        {"si", 1, false, "ㄙㄭ1"},
        {"ci", 1, false, "ㄘㄭ1"},
        {"chi", 1, false, "ㄔ十1"},
        {"quan", 2, false, "ㄑ元2"},
        {"xue", 2, false, "ㄒ月2"},
        {"dun", 4, false, "ㄉ文4"},
        // tones outside 1…5 add no digit
        {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},
        // neither capitals nor ü are spellings of the map
        {"MA", 1, false, std::nullopt},
        {"nü", 3, false, std::nullopt},
        {"", 1, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + std::to_string(c.tone));
        EXPECT_EQ(MandarinBopomofoMap::encode(c.base, c.tone, c.erhua), c.encoded);
    }
}

// A map built from an initializer list silently drops a repeated key, so a duplicate spelling
// would show up here as a smaller size.
TEST(MandarinBopomofoMap, HoldsItsTables) {
    EXPECT_EQ(MandarinBopomofoMap::initials().size(), 21U);
    EXPECT_EQ(MandarinBopomofoMap::finals().size(), 38U);
    EXPECT_EQ(MandarinBopomofoMap::punctuation().size(), 15U);
    EXPECT_TRUE(MandarinBopomofoMap::punctuation().contains("\u2026"));
    EXPECT_EQ(MandarinBopomofoMap::initialOrder().front(), "zh");
}

// In "two er" the scan starts at the end: the last "er" follows another "er" and stays, then the
// middle one merges into "a". An empty base cannot absorb anything.
TEST(MandarinErhua, MergesErIntoThePreviousSyllable) {
    const struct {
        const char* name;
        std::vector<Syllable> input;
        std::vector<Syllable> merged;
    } cases[] = {
        {"na er", {{"na", 3, false}, {"er", 2, false}}, {{"na", 3, true}}},
        {"er first", {{"er", 2, false}, {"zi", 5, false}}, {{"er", 2, false}, {"zi", 5, false}}},
        {"middle",
         {{"ni", 3, false}, {"er", 4, false}, {"hao", 3, false}},
         {{"ni", 3, true}, {"hao", 3, false}}},
        {"two er", {{"a", 1, false}, {"er", 2, false}, {"er", 4, false}}, {{"a", 1, true}, {"er", 4, false}}},
        {"one syllable", {{"er", 2, false}}, {{"er", 2, false}}},
        {"empty base", {{"", 5, false}, {"er", 2, false}}, {{"", 5, false}, {"er", 2, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // apply edits its argument in place, so it works on a copy of the constant case.
        auto syllables = c.input;
        MandarinErhua::apply(syllables);
        EXPECT_EQ(syllables, c.merged);
    }
    // The digit is the 3 of "na"; the tone of the absorbed "er" leaves no trace.
    EXPECT_EQ(MandarinBopomofoMap::encode("na", 3, true), "ㄋㄚㄦ3");
}

} // namespace
} // namespace corvandeli

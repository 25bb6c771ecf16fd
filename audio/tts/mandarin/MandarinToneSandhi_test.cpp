/*
 * Runs both tone-change forms over tables of small syllable lists and compares just the resulting
 * tones. The two helpers build a list from base and tone pairs and read its tones back. The first
 * table covers the rules for a plain run; the second adds words and tags, and ends by running the
 * plain form on the same four third tones to show where the two differ.
 */
#include "audio/tts/mandarin/MandarinToneSandhi.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

std::vector<Syllable> syllables(std::initializer_list<std::pair<const char*, int64_t>> items) {
    std::vector<Syllable> list;
    // The third field is the same for all items because neither apply reads it; only base and tone
    // matter here.
    for (const auto& [base, tone] : items) list.push_back({base, tone, false});
    return list;
}

std::vector<int64_t> tones(const std::vector<Syllable>& list) {
    std::vector<int64_t> out;
    for (const auto& s : list) out.push_back(s.tone);
    return out;
}

TEST(MandarinToneSandhi, RewritesTonesOfARun) {
    // In "reads the next tone as it was", yi must see bu at its original 4 and become 2; if it saw
    // the changed 2 it would become 4. In "runs apart" the first tone in the middle splits the
    // thirds, so each side keeps its own last 3.
    const struct {
        const char* name;
        std::vector<Syllable> input;
        std::vector<int64_t> tones;
    } cases[] = {
        {"bu before 4", syllables({{"bu", 4}, {"qu", 4}}), {2, 4}},
        {"bu before 3", syllables({{"bu", 4}, {"hao", 3}}), {4, 3}},
        {"yi before 4", syllables({{"yi", 1}, {"ge", 4}}), {2, 4}},
        {"yi before 1", syllables({{"yi", 1}, {"tian", 1}}), {4, 1}},
        {"yi before 3", syllables({{"yi", 1}, {"qi", 3}}), {4, 3}},
        {"yi before neutral", syllables({{"yi", 1}, {"de", 5}}), {1, 5}},
        {"two thirds", syllables({{"ni", 3}, {"hao", 3}}), {2, 3}},
        {"three thirds", syllables({{"a", 3}, {"b", 3}, {"c", 3}}), {2, 2, 3}},
        {"reads the next tone as it was", syllables({{"yi", 1}, {"bu", 4}, {"qu", 4}}), {2, 2, 4}},
        {"runs apart", syllables({{"a", 3}, {"b", 3}, {"c", 1}, {"d", 3}, {"e", 3}}), {2, 3, 1, 2, 3}},
        {"one syllable", syllables({{"ni", 3}}), {3}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rules work in place and the cases are const, so each case is run on a copy.
        auto list = c.input;
        MandarinToneSandhi::apply(list);
        EXPECT_EQ(tones(list), c.tones);
    }
}

TEST(MandarinToneSandhiPOS, KeepsThirdTonesInsideWordsAndHasTwoExceptions) {
    // The tag "m" holds yi at 1 only when its word is one syllable long; in the two-syllable word
    // yi still becomes 2. With no words at all, two third tones stay 3 3. Two words of two thirds
    // give 2 3 2 3, because the second word already starts with 2 when the junction is examined.
    const struct {
        const char* name;
        std::vector<Syllable> input;
        std::vector<SyllableRange> words;
        std::vector<std::string> tags;
        std::vector<int64_t> tones;
    } cases[] = {
        {"A bu A",
         syllables({{"qu", 4}, {"bu", 4}, {"qu", 4}}),
         {{0, 1}, {1, 2}, {2, 3}},
         {"v", "d", "v"},
         {4, 4, 4}},
        {"bu at the start", syllables({{"bu", 4}, {"qu", 4}}), {{0, 1}, {1, 2}}, {"d", "v"}, {2, 4}},
        {"numeral yi", syllables({{"yi", 1}, {"ge", 4}}), {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}},
        {"other yi", syllables({{"yi", 1}, {"ge", 4}}), {{0, 1}, {1, 2}}, {"d", "q"}, {2, 4}},
        {"yi in a longer word", syllables({{"yi", 1}, {"ge", 4}}), {{0, 2}}, {"m"}, {2, 4}},
        {"two words of thirds",
         syllables({{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}}),
         {{0, 2}, {2, 4}},
         {"n", "n"},
         {2, 3, 2, 3}},
        {"junction", syllables({{"a", 3}, {"b", 3}}), {{0, 1}, {1, 2}}, {"n", "n"}, {2, 3}},
        {"no words", syllables({{"a", 3}, {"b", 3}}), {}, {}, {3, 3}},
        {"one syllable", syllables({{"bu", 4}}), {{0, 1}}, {"d"}, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = c.input;
        MandarinToneSandhiPOS::apply(list, c.words, c.tags);
        EXPECT_EQ(tones(list), c.tones);
    }
    // The plain form of the four thirds, for contrast.
    auto plain = syllables({{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}});
    // Without word limits the four thirds are a single run, so the second syllable changes too.
    MandarinToneSandhi::apply(plain);
    EXPECT_EQ(tones(plain), (std::vector<int64_t>{2, 2, 2, 3}));
}

} // namespace
} // namespace corvandeli

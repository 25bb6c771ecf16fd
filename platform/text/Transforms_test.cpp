/*
 * Tests the text transforms with tables of cases, run under SCOPED_TRACE so that a failure names
 * its row. Many rows pin down what must stay unchanged, such as long vowel marks, full-width
 * letters and Hangul, and some check that an invalid byte comes out as U+FFFD. The last test runs
 * kana conversion and replacement on several threads at once.
 */
#include "platform/text/Transforms.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace platform::text {
namespace {

TEST(Transforms, KatakanaAndHiraganaConvertBothWays) {
    // Rows are checked in both directions, so a pair belongs here only if it converts back
    // exactly; one-way cases go into KanaEdgeCases.
    const struct {
        const char* name;
        std::string katakana;
        std::string hiragana;
    } cases[] = {
        {"plain", "ソラベニ", "そらべに"},
        {"small kana", "ヴァイオリン", "ゔぁいおりん"},
        {"long vowel mark stays", "コーヒー", "こーひー"},
        {"iteration marks", "ヽヾ", "ゝゞ"},
        {"mixed with latin, kanji and digits", "Zoomミーティング3回目", "Zoomみーてぃんぐ3回目"},
        {"punctuation and full-width space", "「ア」\u3000・", "「あ」\u3000・"},
        {"full-width letters, digits and signs stay", "ＩＤ１２３！～ア゛", "ＩＤ１２３！～あ゛"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(katakanaToHiragana(c.katakana), c.hiragana);
        EXPECT_EQ(hiraganaToKatakana(c.hiragana), c.katakana);
    }
}

TEST(Transforms, KanaEdgeCases) {
    const struct {
        const char* name;
        std::string text;
        std::string hiragana;
        std::string katakana;
    } cases[] = {
        {"ヴ has a hiragana", "ヴ", "ゔ", "ヴ"},
        {"ヷ becomes わ with a voiced mark and back", "ヷ", "わ\u3099", "ヷ"},
        {"half-width katakana reads as hiragana", "ｶﾀｶﾅ", "かたかな", "カタカナ"},
        {"half-width long vowel mark stays", "ｰ", "ｰ", "ｰ"},
        {"invalid UTF-8 repaired", "ア\xFF", "あ\uFFFD", "ア\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(katakanaToHiragana(c.text), c.hiragana);
        // The katakana column is what returns from the hiragana result, not from the input:
        // half-width "ｶﾀｶﾅ" comes back as full-width "カタカナ".
        EXPECT_EQ(hiraganaToKatakana(katakanaToHiragana(c.text)), c.katakana);
    }
}

TEST(Transforms, FullCaseMappingIndependentOfLocale) {
    // The rows include mappings that change the length or depend on position: "ß" grows to "SS",
    // and a capital sigma becomes "ς" at the end of a word.
    const struct {
        std::string text;
        std::string lower;
        std::string upper;
    } cases[] = {
        {"Hello World", "hello world", "HELLO WORLD"},
        {"ÉCOLE", "école", "ÉCOLE"},
        {"straße", "straße", "STRASSE"},
        {"ﬁ", "ﬁ", "FI"},
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},             // final sigma
        {"İ", "i\u0307", "İ"},                // not the Turkish mapping
        {"Ｚｏｏｍ", "ｚｏｏｍ", "ＺＯＯＭ"}, // full-width letters have case too
        {"会議ソラベニ", "会議ソラベニ", "会議ソラベニ"},
        {"\xFF", "\uFFFD", "\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lowercased(c.text), c.lower);
        EXPECT_EQ(uppercased(c.text), c.upper);
    }
}

TEST(Transforms, FoldingDiacritics) {
    // "ﬁ" and "①" have compatibility decompositions but no canonical ones, so they must stay
    // whole. The voicing marks of "が" and "パ" are nonspacing marks and go.
    const struct {
        std::string text;
        std::string folded;
    } cases[] = {
        {"Café", "Cafe"},   {"Cafe\u0301", "Cafe"}, {"naïve Ångström", "naive Angstrom"},
        {"が パ", "か ハ"}, {"한국어", "한국어"}, // Hangul decomposes into jamo, which are no marks
        {"ﬁ ①", "ﬁ ①"},     {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(foldingDiacritics(c.text), c.folded);
    }
}

TEST(Transforms, ReplacingOccurrencesIgnoringCase) {
    // In the emoji row U+200D joins the family into one character, so only the man standing alone
    // is replaced. The last row splits its literal because "\xFFa" would be read as a single hex
    // escape.
    const struct {
        const char* name;
        std::string text;
        std::string target;
        std::string replacement;
        std::string result;
    } cases[] = {
        {"every occurrence", "そらべにとそらべに", "そらべに", "ソラベニ", "ソラベニとソラベニ"},
        {"case ignored", "zoom ZOOM Zoom", "zoom", "Zoom", "Zoom Zoom Zoom"},
        {"full case folding", "Straße", "STRASSE", "X", "X"},
        {"target is no pattern", "a.c abc", "a.c", "_", "_ abc"},
        {"template characters are literal", "x", "x", "$0\\1", "$0\\1"},
        {"precomposed target finds decomposed text", "cafe\u0301!", "café", "CAFE", "CAFE!"},
        {"decomposed target finds precomposed text", "café", "cafe\u0301", "CAFE", "CAFE"},
        {"no match inside a character", "e\u0301", "e", "X", "e\u0301"},
        {"hiragana does not find katakana", "ソラベニ", "そらべに", "X", "ソラベニ"},
        {"full-width does not find half-width", "ｚｏｏｍ", "zoom", "X", "ｚｏｏｍ"},
        {"no overlap, left to right", "aaa", "aa", "b", "ba"},
        {"replacement is not searched again", "ab", "a", "aa", "aab"},
        {"empty target", "abc", "", "X", "abc"},
        {"empty text", "", "a", "X", ""},
        {"emoji sequence matched whole", "👨\u200D👩\u200D👧 👨", "👨", "M", "👨\u200D👩\u200D👧 M"},
        {"invalid UTF-8 repaired",
         "\xFF"
         "a",
         "A", "b", "\uFFFDb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replacingOccurrencesIgnoringCase(c.text, c.target, c.replacement), c.result);
    }
}

TEST(Transforms, WorkFromSeveralThreadsAtOnce) {
    // Sized before the threads start, so the vector does not reallocate; each thread writes its
    // own element and needs no lock.
    std::vector<std::string> results(4);
    {
        // A jthread joins in its destructor, so leaving this block waits for the threads before
        // the results are read.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < results.size(); ++t) {
            // t is captured by value because the loop changes it while earlier threads are
            // running.
            threads.emplace_back([&, t] {
                std::string last;
                // The first round creates the thread's transliterators and the later ones reuse
                // them, so both paths run concurrently.
                for (int i = 0; i < 50; ++i) {
                    last = hiraganaToKatakana(katakanaToHiragana("ソラベニ")) +
                           replacingOccurrencesIgnoringCase("ZOOM", "zoom", "Zoom");
                }
                results[t] = last;
            });
        }
    }
    for (const auto& result : results) EXPECT_EQ(result, "ソラベニZoom");
}

} // namespace
} // namespace platform::text

/*
 * Checks the word splitting, the lookup cascade, the number spelling and the token estimate
 * against small fixed lexicons and a fake model. Each cascade test builds a FakeG2P, takes its
 * function pair and passes that in PhonemizerInputs, so the process-wide models are not used. The
 * fake's record of questions lets tests prove that a stage ended the search before any model was
 * asked. Expected tokens depend on the shared vocabulary and lexicons, so changing an entry there
 * can shift results in several tests.
 */
#include "audio/tts/kokoro/KokoroWordPhonemizer.hpp"

#include <map>

#include <gtest/gtest.h>

namespace corvandeli::KokoroChunker {
namespace {

using Tokens = std::vector<std::string>;

// A G2P stand-in that knows a few words and records what it was asked.
struct FakeG2P {
    std::map<std::string, Tokens> english;
    std::map<std::string, Tokens> multilingual;
    // Filled before the lookup, so it also lists words the fake could not answer.
    std::vector<std::string> asked;
    // Both functions capture `this`, so the fake must outlive the returned pair and must not be
    // moved while the pair is in use.
    KokoroG2P models() {
        return {[this](std::string_view w) -> std::optional<Tokens> {
                    asked.emplace_back(w);
                    const auto it = english.find(std::string(w));
                    if (it == english.end()) return std::nullopt;
                    return it->second;
                },
                [this](std::string_view w, MultilingualG2PLanguage) -> std::optional<Tokens> {
                    asked.emplace_back(w);
                    const auto it = multilingual.find(std::string(w));
                    if (it == multilingual.end()) return std::nullopt;
                    return it->second;
                }};
    }
};

// What is absent matters as much as what is present: without "Q" and "X" the entry "xyz" has no
// usable token, and without ";" that mark counts nothing. The " " entry lets the gap between
// number words survive filtering.
const PhonemeSet& vocabulary() {
    static const PhonemeSet v = {"k", "æ", "t", "s", "b", "ɑ", "ᵻ", "z", "ɪ", "i", "w", "A",
                                 "ɾ", "d", "n", "ŋ", "r", "ʌ", "m", "e", "p", "l", "g", "f",
                                 "ɔ", "u", "j", "ə", "o", "ɛ", "ʧ", " ", ",", ".", "a", "h"};
    return v;
}

// "glas" is here as bait, to show that "glass" is not taken for its plural. "us" pairs with "US"
// in cased() to test the case-sensitive stage.
const PhonemeLexicon& lower() {
    static const PhonemeLexicon l = {{"cat", {"k", "æ", "t"}},
                                     {"box", {"b", "ɑ", "k", "s"}},
                                     {"city", {"s", "ɪ", "t", "i"}},
                                     {"glas", {"g", "l", "ɑ", "s"}},
                                     {"dress", {"d", "r", "ɛ", "s"}},
                                     {"wait", {"w", "A", "t"}},
                                     {"want", {"w", "ɑ", "n", "t"}},
                                     {"need", {"n", "i", "d"}},
                                     {"run", {"r", "ʌ", "n"}},
                                     {"make", {"m", "e", "k"}},
                                     {"panic", {"p", "æ", "n", "ɪ", "k"}},
                                     {"sin", {"s", "ɪ", "n"}},
                                     {"hello", {"h", "ə", "l", "o"}},
                                     {"world", {"w", "ə", "r", "l", "d"}},
                                     {"xyz", {"Q", "X"}},
                                     {"us", {"ʌ", "s"}}};
    return l;
}

const PhonemeLexicon& cased() {
    static const PhonemeLexicon c = {{"US", {"j", "u", "ɛ", "s"}}};
    return c;
}

// Covers a curly apostrophe rewritten to "'", a double space and a newline that leave no atom, and
// an emoji that is a word atom yet normalizes to nothing.
TEST(KokoroWordPhonemizerTest, TokenizesWordsAndPunctuation) {
    EXPECT_EQ(tokenizeAtoms("Hello, it’s  me!\n😀"), (std::vector<AtomToken>{{"Hello", AtomKind::word},
                                                                            {",", AtomKind::punctuation},
                                                                            {"it's", AtomKind::word},
                                                                            {"me", AtomKind::word},
                                                                            {"!", AtomKind::punctuation},
                                                                            {"😀", AtomKind::word}}));
    EXPECT_TRUE(tokenizeAtoms(" \n\t").empty());
    EXPECT_EQ(normalizedWord("Don't-Stop"), "don'tstop");
    EXPECT_EQ(normalizedWord("😀"), "");
}

TEST(KokoroWordPhonemizerTest, CascadeFindsEachWordAtItsStage) {
    FakeG2P fake;
    // These words have neither a lexicon entry nor a matching stem, so an answer for them shows
    // that the cascade got as far as the model. "42" itself is left out, which forces the number
    // stage to ask for "forty" and "two".
    fake.english = {{"glass", {"g", "l", "æ", "s"}},
                    {"speed", {"s", "p", "i", "d"}},
                    {"forty", {"f", "ɔ", "r", "t", "i"}},
                    {"two", {"t", "u"}},
                    {"sing", {"s", "ɪ", "ŋ"}}};
    const auto models = fake.models();
    // The inputs refer to `models`, whose functions refer to `fake`, so these three are declared
    // in that order and share one scope.
    const PhonemizerInputs inputs{lower(), cased(), nullptr, vocabulary(), std::nullopt, models};
    struct Row {
        const char* word;
        Tokens expected;
    };
    const Row rows[] = {
        {"cats", {"k", "æ", "t", "s"}},
        {"boxes", {"b", "ɑ", "k", "s", "ᵻ", "z"}},
        {"cities", {"s", "ɪ", "t", "i", "z"}},
        {"glass", {"g", "l", "æ", "s"}}, // not the plural of "glas": the model's answer
        {"dress's", {"d", "r", "ɛ", "s", "ᵻ", "z"}},
        {"waited", {"w", "A", "ɾ", "ᵻ", "d"}},
        {"wanted", {"w", "ɑ", "n", "t", "ᵻ", "d"}},
        {"needed", {"n", "i", "d", "ᵻ", "d"}},
        {"speed", {"s", "p", "i", "d"}}, // "eed" takes no suffix rule
        {"running", {"r", "ʌ", "n", "ɪ", "ŋ"}},
        {"making", {"m", "e", "k", "ɪ", "ŋ"}},
        {"panicking", {"p", "æ", "n", "ɪ", "k", "ɪ", "ŋ"}},
        {"sing", {"s", "ɪ", "ŋ"}}, // four letters: no stem rule, the model
        {"42", {"f", "ɔ", "r", "t", "i", " ", "t", "u"}},
        {"b", {"b", "i"}},
        {"US", {"j", "u", "ɛ", "s"}},
        {"us", {"ʌ", "s"}},
    };
    for (const auto& row : rows) {
        // A fresh set for each row ties a stray missing word to the row that caused it.
        std::set<std::string> missing;
        const auto result = resolveWordPhonemes(row.word, normalizedWord(row.word), inputs, missing);
        // ASSERT stops the test here, because the next line dereferences the result.
        ASSERT_TRUE(result) << row.word;
        EXPECT_EQ(*result, row.expected) << row.word;
        EXPECT_TRUE(missing.empty()) << row.word;
    }
}

TEST(KokoroWordPhonemizerTest, WordsWithoutTokensAreMissing) {
    FakeG2P fake;
    const auto models = fake.models();
    const PhonemizerInputs inputs{lower(), cased(), nullptr, vocabulary(), std::nullopt, models};
    std::set<std::string> missing;
    // A lexicon entry with no vocabulary token ends the cascade before the model.
    EXPECT_FALSE(resolveWordPhonemes("XYZ", "xyz", inputs, missing));
    // An empty record proves the lexicon stage ended the search; a missing result alone could also
    // mean that the model had no answer.
    EXPECT_TRUE(fake.asked.empty());
    // "qqq" passes through every stage, and the letter names do not match because the table holds
    // single letters.
    EXPECT_FALSE(resolveWordPhonemes("qqq", "qqq", inputs, missing));
    // "XYZ" is recorded in its normalized form.
    EXPECT_EQ(missing, (std::set<std::string>{"qqq", "xyz"}));
    // Beyond 64 bits a number is no number.
    EXPECT_FALSE(spellOutNumberWords("99999999999999999999"));
    EXPECT_FALSE(spellOutNumberWords("4a"));
    EXPECT_EQ(spellOutNumberWords("105"), (Tokens{"one", "hundred", "five"}));
}

// "cha" is in neither lexicon and the English map is empty, so the tokens must come from the
// multilingual function. The tied "t͡ʃ" has to arrive as the single vocabulary token "ʧ", while
// "a" passes through.
TEST(KokoroWordPhonemizerTest, OtherLanguagesAreMappedOntoTheVocabulary) {
    FakeG2P fake;
    fake.multilingual = {{"cha", {"t\u0361\u0283", "a"}}};
    const auto models = fake.models();
    const PhonemizerInputs inputs{lower(), cased(), nullptr, vocabulary(), MultilingualG2PLanguage::spanish,
                                  models};
    std::set<std::string> missing;
    EXPECT_EQ(resolveWordPhonemes("cha", "cha", inputs, missing), (Tokens{"ʧ", "a"}));
}

TEST(KokoroWordPhonemizerTest, EstimateCountsTokensSpacesAndKnownPunctuation) {
    FakeG2P fake;
    const auto models = fake.models();
    const TtsCustomLexicon custom({{"Hello", {"h", "e"}}});
    const PhonemizerInputs inputs{lower(), cased(), nullptr, vocabulary(), std::nullopt, models};
    // The comma is in the vocabulary, so it counts 1 and replaces the space; the sum equals that
    // of the next line for a different reason.
    EXPECT_EQ(estimateTokenCount("hello, world", inputs, 100), 4 + 1 + 5);
    EXPECT_EQ(estimateTokenCount("hello world", inputs, 100), 4 + 1 + 5);
    // An unknown mark counts nothing and does not stand between the words.
    EXPECT_EQ(estimateTokenCount("hello; world", inputs, 100), 4 + 1 + 5);
    // Stops at the first word past the limit: the model never sees the rest.
    EXPECT_EQ(estimateTokenCount("hello zzz", inputs, 3), 4);
    // "zzz" would have reached the model, so the empty record shows the estimate returned right
    // after "hello" took the count to 4, above the limit of 3.
    EXPECT_TRUE(fake.asked.empty());
    const PhonemizerInputs withCustom{lower(), cased(), &custom, vocabulary(), std::nullopt, models};
    // The custom entry's 2 tokens replace the 4 from the lexicon, and "Hello" matches with its
    // capital because the written form is looked up.
    EXPECT_EQ(estimateTokenCount("Hello world", withCustom, 100), 2 + 1 + 5);
}

} // namespace
} // namespace corvandeli::KokoroChunker

/*
 * Checks the chunker from the token target through segment planning to the finished chunks, with a
 * small vocabulary and lexicon so that token counts can be worked out by hand. The G2P models are
 * stubs that know nothing, which keeps the results independent of model files. Warnings are
 * checked through captured stderr, where the logger mirrors its lines. Tests of chunkText pass a
 * capacity, whereas tests of planSegments pass the target itself.
 */
#include "audio/tts/kokoro/KokoroChunker.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace corvandeli::KokoroChunker {
namespace {

using Tokens = std::vector<std::string>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// No model knows any word: every token comes from the lexicons, overrides or letter names.
const KokoroG2P& noModels() {
    static const KokoroG2P g2p{
        [](std::string_view) -> std::optional<Tokens> { return std::nullopt; },
        [](std::string_view, MultilingualG2PLanguage) -> std::optional<Tokens> { return std::nullopt; }};
    return g2p;
}

// Leaves out "ɹ", "Q" and "t͡ʃ" on purpose of the tests below: they need tokens that are unknown,
// some of which can be mapped and some not.
const PhonemeSet& vocabulary() {
    static const PhonemeSet v = {"h", "ə", "l", "o", "w", "r", "d", "t", "m", "e", "i", "g", "ʊ",
                                 "s", "ɪ", "z", "n", "a", "b", "x", " ", ",", ".", "!", "?", ";"};
    return v;
}

// "w" has ten tokens, so budgets are easy to count: "w w," takes 10 + 1 + 10 + 1 = 22.
const PhonemeLexicon& lexicon() {
    static const PhonemeLexicon l = {{"hello", {"h", "ə", "l", "o"}},
                                     {"world", {"w", "ə", "r", "l", "d"}},
                                     {"hi", {"h", "a"}},
                                     {"yes", {"j", "ɛ", "s"}},
                                     {"go", {"g", "o"}},
                                     {"wait", {"w", "e", "t"}},
                                     {"then", {"ð", "ɛ", "n"}},
                                     {"tomato", {"t", "ə", "m", "e", "t", "o"}},
                                     {"w", {"w", "w", "w", "w", "w", "w", "w", "w", "w", "w"}}};
    return l;
}

const PhonemeLexicon& noCased() {
    static const PhonemeLexicon c;
    return c;
}

// With no extra special token the target is the capacity minus 14, so 124 means 110 tokens and 25
// means 11.
std::vector<TextChunk> chunkText(std::string_view text, int64_t capacity,
                                 std::vector<TtsPhoneticOverride> overrides = {},
                                 const TtsCustomLexicon* custom = nullptr) {
    return chunk(text, lexicon(), noCased(), custom, capacity, false, vocabulary(), std::move(overrides),
                 std::nullopt, noModels());
}

TtsPhoneticOverride override_(int64_t index, Tokens tokens, std::string word) {
    return {.wordIndex = index,
            .tokens = std::move(tokens),
            .scalarTokens = {},
            .raw = "",
            .word = std::move(word)};
}

TEST(KokoroChunkerTest, TokenTargetFollowsTheCapacityWithinItsBounds) {
    struct Row {
        int64_t capacity;
        bool extra;
        int64_t target;
    };
    // In order: 100 - 14 = 86, 100 - 15 = 85, 14 - 14 = 0 raised to 1, 286 cut to the maximum 242,
    // 110, and a minimum that must not wrap around.
    const Row rows[] = {{100, false, 86},  {100, true, 85},
                        {14, false, 1},    {300, false, 242},
                        {124, false, 110}, {std::numeric_limits<int64_t>::min(), false, 1}};
    for (const auto& row : rows) EXPECT_EQ(tokenTarget(row.capacity, row.extra), row.target) << row.capacity;
}

TEST(KokoroChunkerTest, OneSentenceBecomesOneChunk) {
    const auto chunks = chunkText("Hello, world.", 124);
    ASSERT_EQ(chunks.size(), 1U);
    // There is a space token between two words but none after a mark, so "," is followed directly
    // by "w". The display text gets its space back from the atoms.
    EXPECT_EQ(chunks[0].phonemes, (Tokens{"h", "ə", "l", "o", ",", "w", "ə", "r", "l", "d", "."}));
    EXPECT_EQ(chunks[0].words, (Tokens{"Hello", "world"}));
    EXPECT_EQ(chunks[0].atoms, (Tokens{"Hello", ",", "world", "."}));
    EXPECT_EQ(chunks[0].text, "Hello, world.");
    EXPECT_EQ(chunks[0].totalFrames, 0.0F);
    EXPECT_EQ(chunks[0].pauseAfterMs, 0);
    // Text of nothing but whitespace is empty after trimming and gives no chunk at all, not an
    // empty one.
    EXPECT_TRUE(chunkText(" \n\t ", 124).empty());
}

TEST(KokoroChunkerTest, ChunksStayWithinTheTarget) {
    // Target 1: every word and every mark after a word is a chunk of its own.
    auto chunks = chunkText("hello, world", 15);
    ASSERT_EQ(chunks.size(), 3U);
    EXPECT_EQ(chunks[0].text, "hello");
    // The mark did not fit beside "hello" and became a chunk by itself. The word chunks hold more
    // than one token, since a word is kept whole even above the target.
    EXPECT_EQ(chunks[1].phonemes, Tokens{","});
    EXPECT_EQ(chunks[2].text, "world");

    // Target 11 (capacity 25): "hello world" takes 10 tokens, a third word must start a chunk.
    chunks = chunkText("hello world hello world hello", 25);
    // Stops the test here on a wrong count, because the lines below index the chunks.
    ASSERT_EQ(chunks.size(), 3U);
    for (const auto& c : chunks) {
        EXPECT_LE(static_cast<int64_t>(c.phonemes.size()), 11) << c.text;
        EXPECT_NE(c.phonemes.front(), " ");
        EXPECT_NE(c.phonemes.back(), " ");
    }
    EXPECT_EQ(chunks[0].text, "hello world");
    EXPECT_EQ(chunks[2].text, "hello");
}

TEST(KokoroChunkerTest, OverridesLandOnTheirWordByIndex) {
    // Capturing has to start before the call that logs and ends with GetCapturedStderr; googletest
    // allows one stderr capture at a time.
    CaptureStderr();
    // Two overrides for word 0: the first wins, the second is stale at word 1. Word 2 "qqq" has
    // no tokens but still counts, so the override for word 3 lands on "world". Word 9 is unused.
    const auto chunks = chunkText("hello world qqq world", 124,
                                  {override_(0, {"m", "e"}, "hello"), override_(0, {"x"}, "hello"),
                                   override_(3, {"b", "ʊ"}, "world"), override_(9, {"z"}, "later")});
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(chunks.size(), 1U);
    // Just one space stands between "d" and "b" although "qqq" lay between the words: a word
    // without tokens leaves the pending space as it was.
    EXPECT_EQ(chunks[0].phonemes, (Tokens{"m", "e", " ", "w", "ə", "r", "l", "d", " ", "b", "ʊ"}));
    EXPECT_EQ(chunks[0].words, (Tokens{"hello", "world", "world"}));
    EXPECT_EQ(chunks[0].text, "hello world world");
    // The message carries the override's own index 0, not the index 1 of the word at which it was
    // found stale.
    EXPECT_NE(log.find("Skipping stale phonetic override for word: hello (index 0)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Unused phonetic overrides for words: later"), std::string::npos) << log;
    EXPECT_NE(log.find("Missing phoneme entries for: qqq"), std::string::npos) << log;
}

TEST(KokoroChunkerTest, UnusableOverridesAndCustomEntriesFallBackToTheLexicon) {
    // One entry of each kind: "world" has only tokens outside the vocabulary and falls through to
    // the lexicon, while "hi" is usable and replaces the lexicon's "h", "a" with "b", "a".
    const TtsCustomLexicon custom({{"world", {"Q", "R"}}, {"hi", {"b", "a"}}});
    CaptureStderr();
    const auto chunks = chunkText("hello world world hi 😀 hello", 124,
                                  {override_(0, {"Q"}, "hello"), override_(5, {"t͡ʃ"}, "hello")}, &custom);
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(chunks.size(), 1U);
    // The emoji counts as word 4, so the last override addresses the last "hello"; nothing of
    // it maps, so the lexicon speaks.
    EXPECT_EQ(chunks[0].words, (Tokens{"hello", "world", "world", "hi", "hello"}));
    EXPECT_EQ(chunks[0].phonemes, (Tokens{"h", "ə", "l", "o", " ", "w", "ə", "r", "l", "d", " ", "w",
                                          "ə", "r", "l", "d", " ", "b", "a", " ", "h", "ə", "l", "o"}));
    // "Q" is neither known nor mappable, so the override is used up, this warning appears and
    // "hello" is spoken from the lexicon.
    EXPECT_NE(
        log.find("Phonetic override for word index 0 (word: hello) produced no valid tokens; falling back "
                 "to lexicon"),
        std::string::npos)
        << log;
    // The console mirror of the log, once per line.
    const std::string invalid = "[Corvandeli.KokoroChunker] Custom lexicon entry for 'world' has no tokens "
                                "in Kokoro vocabulary (first invalid: "
                                "Q R). Ensure your custom phonemes match the Kokoro vocabulary.";
    ASSERT_NE(log.find(invalid), std::string::npos) << log;
    // "world" occurs twice in the segment, so a second match would mean that the builder had
    // forgotten it already reported the word.
    EXPECT_EQ(log.find(invalid, log.find(invalid) + 1), std::string::npos) << "reported once per segment";
}

TEST(KokoroChunkerTest, OverrideTokensAreFilteredThenMapped) {
    const TtsPhoneticOverride o{
        .wordIndex = 0, .tokens = {"ɹ", "x"}, .scalarTokens = {"ɹ"}, .raw = "ɹx", .word = "w"};
    // "x" is known, so the list is only filtered: "ɹ" is dropped here, though the next case shows
    // that it can be mapped to "r".
    EXPECT_EQ(overrideTokens(o, vocabulary()), Tokens{"x"});
    // The single token is not in the vocabulary as a whole, so filtering leaves nothing and the
    // answer has to come from mapping, with "ɹ" turned into "r".
    const TtsPhoneticOverride mapped{
        .wordIndex = 0, .tokens = {"ɹoʊ"}, .scalarTokens = {"ɹ", "o", "ʊ"}, .raw = "ɹoʊ", .word = "w"};
    EXPECT_EQ(overrideTokens(mapped, vocabulary()), (Tokens{"r", "o", "ʊ"}));
}

TEST(KokoroChunkerTest, PlannerMergesSplitsAndJoins) {
    // A run of line breaks becomes one space. In the next case the spaces around the break are
    // kept, which makes three in a row.
    EXPECT_EQ(collapseLineBreaks("a\n\nb"), "a b");
    EXPECT_EQ(collapseLineBreaks("a \r\n b"), "a   b");
    EXPECT_EQ(joinSegmentText("Wait", ", then go"), "Wait, then go");
    EXPECT_EQ(joinSegmentText("Wait", "then go"), "Wait then go");
    EXPECT_EQ(joinSegmentText("", " go "), "go");
    // A blank second part returns the first untouched, its trailing space included, whereas an
    // empty first part returns the second trimmed.
    EXPECT_EQ(joinSegmentText("Wait ", "  "), "Wait ");
    EXPECT_EQ(splitClauses("one, two; three: four"), (Tokens{"one,", "two;", "three:", "four"}));
    // Marks that follow each other stay together at the end of the clause before them, so no
    // clause consists of a lone mark.
    EXPECT_EQ(splitClauses("a,: b"), (Tokens{"a,:", "b"}));
    EXPECT_EQ(splitClauses("no clauses here"), Tokens{"no clauses here"});
    EXPECT_EQ(splitSentences("Hi. Yes. Go."), (Tokens{"Hi.", "Yes.", "Go."}));

    const PhonemizerInputs inputs{lexicon(), noCased(), nullptr, vocabulary(), std::nullopt, noModels()};
    // Three short sentences fit the target together and are merged back into one segment.
    EXPECT_EQ(planSegments("Hi. Yes. Go.", 100, inputs), Tokens{"Hi. Yes. Go."});
    EXPECT_TRUE(planSegments(" \n ", 100, inputs).empty());

    // Each sentence takes 12 x 11 = 132 tokens; two together 264, within a target of 300 but
    // beyond the 242 cap of a merge.
    std::string sentence;
    // Eleven tokens per word: ten of its own plus the space after it, or the full stop after the
    // last word. The capital "W" counts like "w".
    for (int i = 0; i < 12; ++i) sentence += i == 0 ? "W" : " w";
    sentence += ".";
    EXPECT_EQ(planSegments(sentence + " " + sentence, 300, inputs).size(), 2U);
    EXPECT_EQ(planSegments(sentence + " " + sentence, 300, inputs)[0], sentence);
}

TEST(KokoroChunkerTest, PlannerCutsLongSentencesAtClauses) {
    const PhonemizerInputs inputs{lexicon(), noCased(), nullptr, vocabulary(), std::nullopt, noModels()};
    // "w w, w w, w w." at target 25: each clause takes 22 tokens with its mark, two do not fit.
    EXPECT_EQ(planSegments("w w, w w, w w.", 25, inputs), (Tokens{"w w,", "w w,", "w w."}));
    // A later clause too long on its own: the whole sentence goes to the chunk builder.
    CaptureStderr();
    // The second clause takes 4 * 10 + 3 + 1 = 44 tokens. The first would fit with its 22, but the
    // planner gives up the cut altogether and returns the sentence in one piece, leaving it to the
    // builder to divide it between words.
    EXPECT_EQ(planSegments("w w, w w w w.", 25, inputs), Tokens{"w w, w w w w."});
    EXPECT_NE(
        GetCapturedStderr().find("segmentsByPeriodsSplit[0]: no punctuation-based split within capacity; "
                                 "deferring to chunk builder"),
        std::string::npos);
}

} // namespace
} // namespace corvandeli::KokoroChunker

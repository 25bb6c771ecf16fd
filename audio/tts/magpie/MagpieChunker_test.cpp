/*
 * Runs the chunker on texts whose estimates are worked out by hand, mostly English at 2.3 codes
 * per character. The tests follow the pipeline from merging through refining and pauses to the
 * streaming head, and end with blank input. Expected values depend on the ratios, limits and
 * pauses in the header, so changing one of those means working the numbers out again.
 */
#include "audio/tts/magpie/MagpieChunker.hpp"

#include <gtest/gtest.h>

#include "platform/text/Characters.hpp"

namespace corvandeli {
namespace {

namespace C = MagpieChunker;
using L = MagpieLanguage;

// The separator goes between copies only, so 16 times "word" is 16 x 4 + 15 = 79 characters.
std::string repeat(const std::string& piece, int count, const std::string& separator = " ") {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i ? separator : "") + piece;
    return text;
}

std::vector<std::string> texts(const std::vector<MagpieTextChunk>& chunks) {
    std::vector<std::string> result;
    for (const auto& chunk : chunks) result.push_back(chunk.text);
    return result;
}

TEST(MagpieChunkerTest, NeighbouringSentencesMergeWithinTheLimits) {
    // Ten sentences of 30 characters (69 codes): pairs of 141 codes; a third would pass 165.
    const std::string sentence = "The cats sat on the mat today.";
    // Guards the arithmetic below: a pair is 30 + 1 + 30 = 61 characters, and 140.3 rounds up to
    // 141.
    ASSERT_EQ(platform::text::characterCount(sentence), 30);
    const auto chunks = C::chunk(repeat(sentence, 10), L::english);
    ASSERT_EQ(chunks.size(), 5u);
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.text, sentence + " " + sentence);
        EXPECT_EQ(chunk.estimatedCodes, 141);
        EXPECT_EQ(chunk.pauseAfterMs, 250);
    }

    // A short sentence (28 codes) joins a long one (161) up to 220.
    const std::string shortOne = "Hello there.";
    // 28 + 161 = 189 is above the 165 allowed for any pair, so they merge only because 28 is under
    // 30. The result measures 191, as its 83 characters include the joining space.
    const std::string longOne = std::string(69, 'a') + ".";
    ASSERT_EQ(platform::text::characterCount(longOne), 70);
    const auto merged = C::chunk(shortOne + " " + longOne, L::english);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(platform::text::characterCount(merged[0].text), 83);
    EXPECT_EQ(merged[0].estimatedCodes, 191);
}

TEST(MagpieChunkerTest, LongSentencesAreCutAtClausesConjunctionsAndWords) {
    struct Case {
        const char* name;
        std::string text;
        L language;
        std::vector<std::string> chunks;
    };
    const std::string clause = "one two three four five six seven eight nine ten eleven twelve,"; // 63 chars
    // In the conjunction case the pieces have 89 and 83 characters, 205 and 191 codes. Both fit,
    // so no cut between words follows.
    const std::string half = repeat("word", 16); // 79 characters
    const std::string words = repeat("wordy", 50);
    const Case cases[] = {
        {"a single word stays whole", std::string(200, 'x'), L::english, {std::string(200, 'x')}},
        {"clauses are cut after each comma and not merged back",
         clause + " " + clause + " hi",
         L::english,
         {clause, clause, "hi"}},
        // The cut is at the " and " nearest the middle, and "and" opens the right-hand piece.
        {"one cut at the middle conjunction",
         "alpha and " + half + " and " + half,
         L::english,
         {"alpha and " + half, "and " + half}},
        // 14 codes a word: groups of 15 words (210 codes); the last, 5 words, is too long to join.
        {"words when nothing else cuts",
         words,
         L::english,
         {repeat("wordy", 15), repeat("wordy", 15), repeat("wordy", 15), repeat("wordy", 5)}},
        {"a short last group joins the one before", repeat("wordy", 16), L::english, {repeat("wordy", 16)}},
        {"Mandarin over 220 codes is refined", repeat("中", 40, ""), L::mandarin, {repeat("中", 40, "")}},
        {"Mandarin at 217 codes stays whole",
         repeat("中", 31, "") + "。",
         L::mandarin,
         {repeat("中", 31, "") + "。"}},
    };
    // Forty Mandarin characters estimate at 280 codes yet come out whole, because they offer
    // neither a clause mark nor a space to cut at.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(C::chunk(c.text, c.language)), c.chunks);
    }
    const auto clauses = C::chunk(clause + " " + clause + " hi", L::english);
    EXPECT_EQ(clauses[0].pauseAfterMs, 80);
    EXPECT_EQ(clauses[2].pauseAfterMs, 100);
}

// The em dash case pins down that a dash, though it ends a clause when splitting, gets the default
// pause.
TEST(MagpieChunkerTest, ThePauseFollowsTheLastCharacter) {
    const std::pair<const char*, int64_t> cases[] = {{"好。", 250},    {"why?", 250}, {"wow!", 250},
                                                     {"好，", 80},     {"a;", 80},    {"a:", 80},
                                                     {"a\u2014", 100}, {"abc", 100}};
    for (const auto& [text, pause] : cases) EXPECT_EQ(C::makeChunk(text, 1).pauseAfterMs, pause) << text;
}

TEST(MagpieChunkerTest, StreamingCutsALongFirstSentenceShort) {
    const std::string first = repeat("word", 20) + ".";
    const auto chunks = C::chunkForStreaming(first + " Next one.", L::english, 50);
    ASSERT_GE(chunks.size(), 2u);
    // Each "word" costs ceil(2.3 x 5) = 12, so four make 48 and a fifth would pass 50. The head
    // itself has 19 characters, hence 44 codes, and its pause is 80 although it ends in a letter.
    EXPECT_EQ(chunks[0], (MagpieTextChunk{"word word word word", 44, 80}));
    EXPECT_EQ(texts({chunks.begin() + 1, chunks.end()}),
              texts(C::chunk(repeat("word", 16) + ". Next one.", L::english)));

    // "Hi there." is 21 codes and fits the budget, so the long second sentence must not trigger
    // the streaming cut.
    const std::string shortFirst = "Hi there. Now " + repeat("word", 19) + ".";
    EXPECT_EQ(C::chunkForStreaming(shortFirst, L::english, 50), C::chunk(shortFirst, L::english));
}

TEST(MagpieChunkerTest, BlankTextGivesNoChunks) {
    for (const char* text : {"", "  \n\t "}) {
        EXPECT_TRUE(C::chunk(text, L::english).empty());
        EXPECT_TRUE(C::chunkForStreaming(text, L::english, 50).empty());
    }
}

} // namespace
} // namespace corvandeli

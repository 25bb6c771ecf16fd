/*
 * Tests word timing from its single steps up to the whole path: warping, word times, duration
 * bounds, punctuation and segment edges are called directly with small hand-made inputs, and
 * addWordTimestamps then runs them together. The weights are mostly zeros and ones, so the
 * expected path can be followed by hand. In the test vocabulary the timestamp tokens begin at 309
 * and rise by 0.02 s per id. Tests share helpers but no state.
 */
#include "speech/stages/SegmentSeeker.hpp"

#include "speech/stages/testing/StagesTestSupport.hpp"

#include "speech/config/Constants.hpp"
#include "speech/config/WhisperError.hpp"

#include "platform/audio/SampleRate.hpp"

#include <cmath>

#include <gtest/gtest.h>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Takes the column count from the first row, so rows must not be empty and must all have the same
// length. Values are written row after row through one running index.
MLMultiArray matrixOf(const std::vector<std::vector<float>>& rows,
                      MLMultiArrayDataType type = MLMultiArrayDataType::float16) {
    MLMultiArray matrix({std::ssize(rows), std::ssize(rows[0])}, type);
    int64_t i = 0;
    for (const auto& row : rows) {
        for (const float v : row) matrix.setValueAt(i++, v);
    }
    return matrix;
}

// " hello world" after the timestamp token 309 and before `closing`, from `start` to `end`.
TranscriptionSegment helloWorld(const testing::TestTokens& ids, float start, float end, int64_t closing) {
    // Each token has a map with its own log probability. The timestamps at both ends must be timed
    // along with the words, though they do not appear in the resulting word lists.
    return {.start = start,
            .end = end,
            .tokens = {309, ids.hello, ids.world, closing},
            .tokenLogProbs = {{{309, 0.0f}}, {{ids.hello, -0.1f}}, {{ids.world, -0.2f}}, {{closing, 0.0f}}}};
}

// The default token and probability are fillers for tests that look only at text and times.
WordTiming word(std::string text, float start, float end, std::vector<int64_t> tokens = {1},
                float probability = 0.5f) {
    return WordTiming{.word = std::move(text),
                      .tokens = std::move(tokens),
                      .start = start,
                      .end = end,
                      .probability = probability};
}

TEST(WordTimestamps, TimeWarpingTiesGoLeftThenUp) {
    // The corner cell has three neighbours of cost -1, so the tie sends the path left and then up,
    // and token 1 already begins at frame 0.
    EXPECT_EQ(SegmentSeeker::dynamicTimeWarping(matrixOf({{1, 0}, {0, 1}})),
              (Alignment{{0, 1, 1}, {0, 0, 1}}));
    // One row leaves only left moves after the first cell, so a single token covers all three
    // frames.
    EXPECT_EQ(SegmentSeeker::dynamicTimeWarping(matrixOf({{1, 1, 0}})), (Alignment{{0, 0, 0}, {0, 1, 2}}));
    const struct {
        double diagonal, up, left;
        int64_t trace;
        double cost;
    } cases[] = {{0, 1, 1, 0, -0.5},
                 {1, 0, 1, 1, -0.5},
                 {1, 1, 0, 2, -0.5},
                 // A tie between the two smallest falls through to the left move, whatever its cost.
                 {0, 0, 0, 2, -0.5},
                 {0, 0, 1, 2, 0.5},
                 {1, 0, 0, 2, -0.5}};
    for (const auto& c : cases) {
        // Halves are exact in binary, so the costs can be compared for equality.
        const auto result = SegmentSeeker::minCostAndTrace(c.diagonal, c.up, c.left, 0.5);
        EXPECT_EQ(result.trace, c.trace);
        EXPECT_EQ(result.cost, c.cost);
    }
    // The rank is checked before a value is read, so an array of zeros with three dimensions is
    // enough to provoke the error.
    try {
        (void)SegmentSeeker::dynamicTimeWarping(MLMultiArray({2, 2, 2}, MLMultiArrayDataType::float16));
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::segmentingFailed);
        EXPECT_EQ(std::string(error.what()), "Invalid alignment matrix shape");
    }
}

TEST(WordTimestamps, FindsWordTimesFromTheWarpingPath) {
    testing::TestTokens ids;
    const auto tokenizer = testing::makeTestTokenizer(&ids);
    const std::vector<int64_t> tokens{ids.hello, ids.world};
    const std::vector<float> logProbs{-0.5f, -1.0f};
    const auto words =
        SegmentSeeker().findAlignment(tokens, matrixOf({{1, 0}, {0, 1}}), logProbs, *tokenizer);
    ASSERT_EQ(words.size(), 2u);
    // The path enters token 1 at frame 0, so " hello" starts and ends at 0. " world" runs from
    // there to the last frame, 1, which is 0.02 s.
    EXPECT_EQ(words[0], word(" hello", 0.0f, 0.0f, {ids.hello}, std::exp(-0.5f)));
    EXPECT_EQ(words[1], word(" world", 0.0f, 0.02f, {ids.world}, std::exp(-1.0f)));
    // One token makes one word, and findAlignment returns nothing for fewer than two.
    EXPECT_TRUE(SegmentSeeker()
                    .findAlignment(std::vector<int64_t>{ids.hello}, matrixOf({{1, 0}}),
                                   std::vector<float>{-0.5f}, *tokenizer)
                    .empty());
}

TEST(WordTimestamps, DurationConstraintsAndSentenceTruncation) {
    // The zero in the first case is ignored, which leaves 0.4 as the middle of three. The second
    // has median 2.0, capped to 0.7. The third has no positive duration, so both bounds are 0.
    const struct {
        std::vector<float> durations;
        float median, max;
    } cases[] = {
        {{0.2f, 0.4f, 0.6f, 0.0f}, 0.4f, 0.8f}, {{1.5f, 2.0f, 3.0f}, 0.7f, 1.4f}, {{0.0f}, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        std::vector<WordTiming> words;
        // The words start at 1.0, not 0, so a mix-up of end time and duration would show. Adding
        // and subtracting 1.0 rounds a little, hence the float comparison below.
        for (const float d : c.durations) words.push_back(word("w", 1.0f, 1.0f + d));
        const auto constraints = SegmentSeeker::calculateWordDurationConstraints(words);
        EXPECT_FLOAT_EQ(constraints.median, c.median);
        EXPECT_FLOAT_EQ(constraints.max, c.max);
    }
    // All three later words last 3 s against a maximum of 0.8, so only their place next to the
    // full stop decides what happens: 0.3 + 0.8 = 1.1 and 6.3 - 0.8 = 5.5.
    const auto truncated = SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
        {word(" a", 0, 0.3f), word(".", 0.3f, 3.3f), word(" b", 3.3f, 6.3f), word(" c", 6.3f, 9.3f)}, 0.8f);
    EXPECT_FLOAT_EQ(truncated[1].end, 1.1f);   // the long full stop ends max after its start
    EXPECT_FLOAT_EQ(truncated[2].start, 5.5f); // the word after it starts max before its end
    EXPECT_FLOAT_EQ(truncated[3].start, 6.3f); // no sentence mark around: unchanged
}

TEST(WordTimestamps, MergesPunctuationIntoNeighbours) {
    const std::string_view prepend = Constants::defaultPrependPunctuations;
    const std::string_view append = Constants::defaultAppendPunctuations;
    // The odd probabilities and separate token ids show whose values survive a merge: the word's
    // times and probability, and the tokens of both. In the last two cases the comma finds no word
    // to join and is dropped with its token.
    const struct {
        const char* name;
        std::vector<WordTiming> alignment;
        std::vector<WordTiming> merged;
    } cases[] = {
        {"leading parenthesis",
         {word(" (", 0, 1, {1}, 0.1f), word("word", 1, 2, {2}, 0.9f)},
         {word(" (word", 1, 2, {1, 2}, 0.9f)}},
        {"trailing comma and stop",
         {word(" plain", 0, 1, {1}, 0.8f), word(",", 1, 2, {2}, 0.1f), word(".", 2, 3, {3}, 0.2f)},
         {word(" plain,.", 0, 1, {1, 2, 3}, 0.8f)}},
        {"word ending in a space",
         {word(" hello ", 0, 1, {1}), word(",", 1, 2, {2})},
         {word(" hello ", 0, 1, {1})}},
        {"comma first", {word(",", 0, 1, {1}), word(" next", 1, 2, {2})}, {word(" next", 1, 2, {2})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SegmentSeeker::mergePunctuations(c.alignment, prepend, append), c.merged);
    }
}

TEST(WordTimestamps, FirstWordsAndSegmentBoundariesMeet) {
    testing::TestTokens ids;
    const auto tokenizer = testing::makeTestTokenizer(&ids);
    const TranscriptionSegment segment{
        .start = 2.0f, .end = 3.0f, .tokens = {309, ids.hello, ids.world, 319}};
    // A start at 1.0 is over half a second before the segment's 2.0, so the word is cut to its end
    // less the median, 2.5 - 0.7 = 1.8. A start at 1.8 is close enough for the segment to move to
    // it.
    const struct {
        const char* name;
        float firstStart;
        float wordStart, segmentStart;
    } cases[] = {
        {"word starts well before the segment", 1.0f, 1.8f, 2.0f},
        {"word starts just before the segment", 1.8f, 1.8f, 1.8f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<WordTiming> alignment{word(" hello", c.firstStart, 2.5f, {ids.hello}, 0.456f),
                                                word(" world", 2.5f, 2.9f, {ids.world}, 0.5f)};
        // The last speech at 2.0 is only 0.5 s before the end of the first word, less than four
        // medians (2.8 s), so the rule for words after a pause stays out of both cases.
        const auto out = SegmentSeeker::updateSegmentsWithWordTimings({segment}, alignment, 0, 2.0f, 0.7f,
                                                                      1.4f, *tokenizer);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].words->size(), 2u);
        EXPECT_FLOAT_EQ((*out[0].words)[0].start, c.wordStart);
        EXPECT_FLOAT_EQ((*out[0].words)[0].probability, 0.46f);
        EXPECT_FLOAT_EQ(out[0].start, c.segmentStart);
        EXPECT_FLOAT_EQ(out[0].end, 2.9f); // the segment's end moves to the last word's end
    }
    // Without text tokens no word is taken from the alignment. The segment then carries an empty
    // word list, not a missing one, and keeps its own times.
    const TranscriptionSegment onlySpecial{.start = 1.0f, .end = 2.0f, .tokens = {309, 314}};
    const auto out = SegmentSeeker::updateSegmentsWithWordTimings(
        {onlySpecial}, {word("<|0.00|>", 0, 1, {309})}, 0, 0.0f, 0.7f, 1.4f, *tokenizer);
    EXPECT_EQ(out[0].words, std::vector<WordTiming>{});
    EXPECT_EQ(out[0].start, 1.0f);
}

TEST(WordTimestamps, AddsWordsShiftedByTheSeekAndRounded) {
    testing::TestTokens ids;
    const auto tokenizer = testing::makeTestTokenizer(&ids);
    const TranscriptionSegment segment = helloWorld(ids, 0.0f, 0.1f, 314);
    // Rows for the four tokens over five frames, then padding rows the decoder never wrote.
    const auto weights =
        matrixOf({{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 1, 0}, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 0}});
    // Segment times and last speech move with the seek, as they would in a later window, so the
    // two runs should differ by the 30 s offset and nothing else.
    const auto at = [&](int64_t seek) {
        auto shifted = segment;
        shifted.start += static_cast<float>(seek) / kSpeechSampleRate;
        shifted.end += static_cast<float>(seek) / kSpeechSampleRate;
        return *SegmentSeeker().addWordTimestamps(
            {shifted}, weights, *tokenizer, seek, 480'000, Constants::defaultPrependPunctuations,
            Constants::defaultAppendPunctuations, static_cast<float>(seek) / kSpeechSampleRate,
            DecodingOptions{}, TranscriptionTimings{});
    };
    // The path enters the four tokens at frames 0, 0, 1 and 3, so " hello" runs from 0 to 0.02 and
    // " world" from 0.02 to 0.06 in the first run.
    const auto first = at(0);
    const auto later = at(480'000);
    ASSERT_EQ(first[0].words->size(), 2u);
    ASSERT_EQ(later[0].words->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& a = (*first[0].words)[i];
        const auto& b = (*later[0].words)[i];
        EXPECT_EQ(a.word, i == 0 ? " hello" : " world");
        EXPECT_FLOAT_EQ(b.start, a.start + 30.0f);
        EXPECT_FLOAT_EQ(b.end, a.end + 30.0f);
        // Rounding a second time changes nothing, which shows that the start already has two
        // places.
        EXPECT_FLOAT_EQ(std::round(a.start * 100) / 100, a.start);
    }
    EXPECT_FLOAT_EQ((*first[0].words)[0].probability, 0.9f); // e^-0.1 to two places

    // An array without dimensions has no frame count, so the call must throw before it reads the
    // last dimension.
    try {
        (void)SegmentSeeker().addWordTimestamps({segment}, MLMultiArray({}, MLMultiArrayDataType::float16),
                                                *tokenizer, 0, 480'000, "", "", 0, DecodingOptions{},
                                                TranscriptionTimings{});
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(std::string(error.what()), "Invalid shape in alignmentWeights");
    }
}

// The decoder attends over the whole 30-second window, silence padded after the audio included;
// words are aligned to the frames that hold the window's audio only.
TEST(WordTimestamps, WordsStayWithinTheWindowsAudio) {
    testing::TestTokens ids;
    const auto tokenizer = testing::makeTestTokenizer(&ids);
    const TranscriptionSegment segment = helloWorld(ids, 30.0f, 32.0f, 409);
    // 1,500 frames of 20 ms; the window holds 2 s of audio (frames 0 to 99), and " hello" draws
    // attention on into the padding, where " world" and the closing timestamp lie.
    MLMultiArray weights({5, 1'500}, MLMultiArrayDataType::float16);
    // Flat indices: row times 1,500 plus frame. Rows 0 to 3 belong to the four tokens; the fifth
    // has no token and is not copied.
    weights.setValueAt(0, 1.0);
    for (int64_t frame = 20; frame < 1'200; ++frame) weights.setValueAt(1'500 + frame, 1.0);
    // Frame 1,200 lies 24 s into the window. If all frames took part, the path could follow this
    // peak and place " world" near 54 s, far beyond the 2 s of audio.
    weights.setValueAt(2 * 1'500 + 1'200, 1.0);
    weights.setValueAt(3 * 1'500 + 1'400, 1.0);
    const auto out = SegmentSeeker().addWordTimestamps(
        {segment}, weights, *tokenizer, 480'000, 32'000, Constants::defaultPrependPunctuations,
        Constants::defaultAppendPunctuations, 30.0f, DecodingOptions{}, TranscriptionTimings{});
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    ASSERT_EQ((*out)[0].words->size(), 2u);
    // The last frame kept is 99, or 1.98 s, so the warping path itself ends at 31.98 s, within the
    // bound of 32.
    for (const auto& w : *(*out)[0].words) {
        SCOPED_TRACE(w.word);
        EXPECT_GE(w.start, 30.0f);
        EXPECT_LE(w.end, 32.0f);
    }
    EXPECT_LE((*out)[0].end, 32.0f);
}

// With a single word findAlignment returns nothing, the duration bounds are 0 and merging is
// skipped. The segment must still come back, with an empty word list and its times unchanged.
TEST(WordTimestamps, ASingleWordGivesEmptyWordLists) {
    testing::TestTokens ids;
    const auto tokenizer = testing::makeTestTokenizer(&ids);
    const TranscriptionSegment segment{
        .start = 0.5f, .end = 1.5f, .tokens = {ids.hello}, .tokenLogProbs = {{{ids.hello, -0.1f}}}};
    const auto out = SegmentSeeker().addWordTimestamps({segment}, matrixOf({{1, 0}}), *tokenizer, 0, 480'000,
                                                       "", "", 0, DecodingOptions{}, TranscriptionTimings{});
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].words, std::vector<WordTiming>{});
    EXPECT_EQ((*out)[0].start, 0.5f);
    EXPECT_EQ((*out)[0].end, 1.5f);
}

} // namespace
} // namespace velonskrit

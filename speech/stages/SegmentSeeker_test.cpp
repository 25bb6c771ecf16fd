/*
 * Feeds hand-written token lists to SegmentSeeker and checks the segments and the next seek
 * position that come back. The lists mix timestamp tokens, text and an end token; expected times
 * are in seconds and positions in samples. The first test covers the cutting patterns, the others
 * the limit set by the window's audio, the skipping of silent windows, and the text with and
 * without special tokens. At the sample rate used here 480'000 samples are 30 seconds, so one
 * second is 16'000.
 */
#include "speech/stages/SegmentSeeker.hpp"

#include "speech/stages/testing/StagesTestSupport.hpp"

#include "platform/audio/SampleRate.hpp"

#include <gtest/gtest.h>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

constexpr int64_t kTime = 309; // "<|0.00|>" of the test tokenizer
// Lies below kTime, so the seeker takes it for a token that is not a timestamp.
constexpr int64_t kEnd = 300;
// One step is 0.02 seconds: ts(250) is 5 seconds into the window and ts(500) is 10.
constexpr int64_t ts(int64_t k) {
    return kTime + k;
}

// The times include the window's offset: ts(250) in a window that starts at sample 480'000 is 35
// seconds.
struct Expected {
    float start;
    float end;
    std::vector<int64_t> tokens;
};

// One log probability per token lets a test compare list lengths after slicing. The loop has to
// run before the move takes the token list away. The averages get distinct values, so that a
// mix-up between them in a segment shows.
DecodingResult resultOf(std::vector<int64_t> tokens) {
    DecodingResult result;
    for (const int64_t token : tokens) result.tokenLogProbs.push_back({{token, -0.25f}});
    result.tokens = std::move(tokens);
    result.avgLogProb = -0.3f;
    result.temperature = 0.2f;
    result.compressionRatio = 1.5f;
    return result;
}

TEST(SegmentSeeker, CutsTokensIntoSegmentsAndFindsTheNextSeek) {
    const auto tokenizer = testing::makeTestTokenizer();
    // Character codes lie below kTime and so count as text.
    const int64_t a = 'a', b = 'b', c = 'c', d = 'd';
    const struct {
        const char* name;
        std::vector<int64_t> tokens;
        int64_t currentSeek;
        // With three timestamps in a row, tokens 2 to 5 are all timestamps, so cuts fall at 3, 4
        // and 5. The two middle segments then hold one timestamp each and have equal start and
        // end.
        std::vector<Expected> segments;
        // A seek taken from a timestamp is its time in samples: ts(500) is 10 seconds, or 160'000.
        // ts(536) gives 171'519 and not 171'520, because the float product falls just short and is
        // cut to an integer. A list without a pair, or with no timestamp among its last three
        // tokens, moves on by the full 480'000.
        int64_t nextSeek;
    } cases[] = {
        {"single timestamp ending",
         {ts(0), a, b, ts(250), ts(250), c, ts(500), kEnd},
         0,
         {{0.0f, 5.0f, {ts(0), a, b, ts(250)}}, {5.0f, 10.0f, {ts(250), c, ts(500)}}},
         160'000},
        {"text after the last pair",
         {ts(0), a, ts(250), ts(250), c, d, kEnd},
         0,
         {{0.0f, 5.0f, {ts(0), a, ts(250)}}, {5.0f, 5.0f, {ts(250), c, d, kEnd}}},
         480'000},
        {"final timestamp",
         {ts(0), a, ts(250), ts(250), c, ts(336), kEnd},
         0,
         {{0.0f, 5.0f, {ts(0), a, ts(250)}}, {5.0f, 6.72f, {ts(250), c, ts(336)}}},
         107'520},
        {"stopped inside a segment",
         {ts(0), a, ts(250), ts(250), b, c},
         0,
         {{0.0f, 5.0f, {ts(0), a, ts(250)}}},
         80'000},
        {"three timestamps in a row",
         {ts(0), a, ts(250), ts(250), ts(436), ts(436), b, ts(536), kEnd},
         0,
         {{0.0f, 5.0f, {ts(0), a, ts(250)}},
          {5.0f, 5.0f, {ts(250)}},
          {8.72f, 8.72f, {ts(436)}},
          {8.72f, 10.72f, {ts(436), b, ts(536)}}},
         171'519},
        {"no pair, only the zero timestamp",
         {ts(0), a, b, kEnd},
         0,
         {{0.0f, 30.0f, {ts(0), a, b, kEnd}}},
         480'000},
        {"no pair", {ts(0), a, ts(136), kEnd}, 0, {{0.0f, 2.72f, {ts(0), a, ts(136), kEnd}}}, 480'000},
        {"empty", {}, 0, {{0.0f, 30.0f, {}}}, 480'000},
        {"later window",
         {ts(0), a, b, ts(250), ts(250), c, ts(500), kEnd},
         480'000,
         {{30.0f, 35.0f, {ts(0), a, b, ts(250)}}, {35.0f, 40.0f, {ts(250), c, ts(500)}}},
         640'000},
    };
    const SegmentSeeker seeker;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const auto result = resultOf(t.tokens);
        // The 7 is the number of segments counted before this window, so the new ids must run on
        // from 7.
        const auto seek = seeker.findSeekPointAndSegments(
            result, DecodingOptions{}, 7, t.currentSeek, 480'000, kSpeechSampleRate, kTime, kEnd, *tokenizer);
        EXPECT_EQ(seek.seek, t.nextSeek);
        // The ASSERT checks end the test before an absent list is dereferenced or the loop indexes
        // past a shorter one.
        ASSERT_TRUE(seek.segments.has_value());
        ASSERT_EQ(seek.segments->size(), t.segments.size());
        for (size_t i = 0; i < t.segments.size(); ++i) {
            const auto& segment = (*seek.segments)[i];
            EXPECT_EQ(segment.id, 7 + static_cast<int64_t>(i));
            EXPECT_EQ(segment.seek, t.currentSeek);
            EXPECT_FLOAT_EQ(segment.start, t.segments[i].start);
            EXPECT_FLOAT_EQ(segment.end, t.segments[i].end);
            EXPECT_EQ(segment.tokens, t.segments[i].tokens);
            EXPECT_EQ(segment.tokenLogProbs.size(), segment.tokens.size());
            EXPECT_EQ(segment.temperature, 0.2f);
            EXPECT_EQ(segment.avgLogprob, -0.3f);
            EXPECT_EQ(segment.compressionRatio, 1.5f);
            EXPECT_FALSE(segment.words.has_value());
        }
    }
}

// A window shorter than 30 seconds is padded with silence, and a decoder may still put
// timestamps there: no segment reaches past the window's audio.
TEST(SegmentSeeker, TimesEndWithTheWindowsAudio) {
    const auto tokenizer = testing::makeTestTokenizer();
    const int64_t a = 'a', b = 'b';
    // The window starts at 30 seconds. With 32'000 samples it ends at 32, so ts(250), which would
    // read 35, becomes 32, while ts(50) stays at 31.
    const struct {
        const char* name;
        std::vector<int64_t> tokens;
        int64_t segmentSize;
        // This test compares start and end alone, so two cases leave the tokens empty.
        std::vector<Expected> segments;
    } cases[] = {
        {"pairs past the end",
         {ts(0), a, ts(250), ts(250), b, ts(400), kEnd},
         32'000,
         {{30.0f, 32.0f, {ts(0), a, ts(250)}}, {32.0f, 32.0f, {ts(250), b, ts(400)}}}},
        {"pairs before the end",
         {ts(0), a, ts(50), ts(50), b, ts(100), kEnd},
         32'000,
         {{30.0f, 31.0f, {ts(0), a, ts(50)}}, {31.0f, 32.0f, {ts(50), b, ts(100)}}}},
        {"no pair, last timestamp past the end", {ts(0), a, ts(136), kEnd}, 16'000, {{30.0f, 31.0f, {}}}},
        {"no pair, no timestamp", {ts(0), a, kEnd}, 16'000, {{30.0f, 31.0f, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seek = SegmentSeeker().findSeekPointAndSegments(resultOf(c.tokens), DecodingOptions{}, 0,
                                                                   480'000, c.segmentSize, kSpeechSampleRate,
                                                                   kTime, kEnd, *tokenizer);
        ASSERT_TRUE(seek.segments.has_value());
        ASSERT_EQ(seek.segments->size(), c.segments.size());
        for (size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_FLOAT_EQ((*seek.segments)[i].start, c.segments[i].start) << i;
            EXPECT_FLOAT_EQ((*seek.segments)[i].end, c.segments[i].end) << i;
        }
    }
}

TEST(SegmentSeeker, SilentWindowsAreSkippedUnlessConfident) {
    const auto tokenizer = testing::makeTestTokenizer();
    // The thresholds are the defaults of DecodingOptions. Both cases hold as long as the no-speech
    // threshold is below 0.7 and the log probability threshold is at least -1.5 and below -0.5.
    const struct {
        float avgLogProb;
        bool silent;
    } cases[] = {{-0.5f, false}, {-1.5f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.avgLogProb);
        auto result = resultOf({ts(0), 'a', ts(50), kEnd});
        result.noSpeechProb = 0.7f;
        result.avgLogProb = c.avgLogProb;
        const auto seek =
            SegmentSeeker().findSeekPointAndSegments(result, DecodingOptions{}, 0, kSpeechSampleRate, 480'000,
                                                     kSpeechSampleRate, kTime, kEnd, *tokenizer);
        EXPECT_EQ(seek.segments.has_value(), !c.silent);
        if (c.silent) {
            // The window starts one second in, at 16'000, and a skipped window moves on by its
            // full 480'000.
            EXPECT_EQ(seek.seek, 496'000);
        }
    }
}

TEST(SegmentSeeker, SkippingSpecialTokensKeepsThemInTheTokenLists) {
    testing::TestTokens ids;
    const auto tokenizer = testing::makeTestTokenizer(&ids);
    // No two timestamps are adjacent, so all five tokens, the end token included, form one
    // segment.
    const auto result = resultOf({ts(0), ids.hello, ids.world, ts(5), kEnd});
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        const auto seek =
            SegmentSeeker().findSeekPointAndSegments(result, DecodingOptions{.skipSpecialTokens = skip}, 0, 0,
                                                     480'000, kSpeechSampleRate, kTime, kEnd, *tokenizer);
        ASSERT_EQ(seek.segments->size(), 1u);
        // Skipping removes both timestamps and the end token from the text, while the token count
        // below stays at five either way.
        EXPECT_EQ(seek.segments->front().text,
                  skip ? " hello world" : "<|0.00|> hello world<|0.10|><|endoftext|>");
        EXPECT_EQ(seek.segments->front().tokens.size(), 5u);
    }
}

} // namespace
} // namespace velonskrit

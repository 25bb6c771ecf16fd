/*
 * Drives the debounce with made-up sample totals, so no audio, model or clock is involved. One
 * test finds the confirming window for several chunk sizes, one walks a single object through
 * restarts, confirmation and reset, and the last checks that negative times are refused.
 */
#include "audio/asr/streaming/EouDebounce.hpp"

#include "audio/asr/streaming/StreamingChunkSize.hpp"
#include "audio/foundation/common/ASRTypes.hpp"

#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

// Windows that all report the end of utterance without tokens, from the first one on: the index
// of the window that confirms it.
std::optional<int64_t> confirmingWindow(StreamingChunkSize size, int64_t debounceMs, int64_t windows) {
    EouDebounce debounce(debounceMs);
    const auto shift = geometry(size).shiftSamples;
    // The total is taken after window n, so the timer starts at one shift rather than at 0 and the
    // first window itself adds no elapsed time.
    for (int64_t n = 0; n < windows; ++n)
        if (debounce.observe(true, false, (n + 1) * shift, n).confirmedNow) return n;
    return std::nullopt;
}

TEST(EouDebounce, ConfirmsAfterTheDebounceOfAudio) {
    struct Row {
        StreamingChunkSize size;
        int64_t debounceMs;
        std::optional<int64_t> window;
    };
    // With 80 ms windows of 1,280 samples the timer starts at 1,280; window 16 ends at 21,760, and
    // 20,480 / 16 = 1,280 ms meets the debounce. The INT64_MAX row is never reached within the 40
    // windows.
    const std::vector<Row> rows{
        {StreamingChunkSize::ms160, 1280, 16}, // 17 windows of 80 ms
        {StreamingChunkSize::ms320, 1280, 4},
        {StreamingChunkSize::ms1280, 1280, 1},
        {StreamingChunkSize::ms160, 0, 0}, // confirmed by the window that starts the candidate
        {StreamingChunkSize::ms1280, INT64_MAX, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(confirmingWindow(row.size, row.debounceMs, 40), row.window)
            << geometry(row.size).durationMs;
}

TEST(EouDebounce, TokensOrSpeechRestartTheCandidateAndConfirmationHappensOnce) {
    EouDebounce debounce(1280);
    auto outcome = debounce.observe(true, false, 20'480, 0);
    EXPECT_EQ(outcome.log, (std::vector<std::string>{"EOU candidate at chunk 0, starting debounce timer"}));
    EXPECT_EQ(debounce.eouFirstDetectedAt(), 20'480);

    debounce.observe(true, true, 40'960, 1); // tokens with the end-of-utterance token: no candidate
    EXPECT_FALSE(debounce.eouFirstDetectedAt());
    debounce.observe(true, false, 61'440, 2);
    // Had the candidate from 61,440 survived this window, the one at 102,400 would confirm at
    // once, with 40,960 / 16 = 2,560 ms.
    debounce.observe(false, false, 81'920, 3); // speech again
    EXPECT_FALSE(debounce.eouFirstDetectedAt());

    debounce.observe(true, false, 102'400, 4);
    // 122,880 - 102,400 = 20,480 samples, exactly 1,280 ms: reaching the debounce is enough, it
    // need not be exceeded.
    outcome = debounce.observe(true, false, 122'880, 5);
    EXPECT_TRUE(outcome.confirmedNow);
    EXPECT_EQ(outcome.log, (std::vector<std::string>{"EOU confirmed at chunk 5 after 1280ms silence"}));
    EXPECT_FALSE(debounce.observe(true, false, 143'360, 6).confirmedNow); // once only
    EXPECT_TRUE(debounce.eouDetected());

    debounce.reset();
    EXPECT_FALSE(debounce.eouDetected());
    // A candidate at sample 0 is a valid start, which an optional can tell apart from having none.
    debounce.observe(true, false, 0, 0);
    EXPECT_TRUE(debounce.observe(true, false, 20'480, 1).confirmedNow);
}

TEST(EouDebounce, RefusesNegativeDebounce) {
    const auto negative = platform::testing::thrown<ASRError>([] { EouDebounce(-1); });
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->kind(), ASRError::Kind::processingFailed);
    // The leading "ASR processing failed: " comes from ASRError; the debounce code supplies only
    // the rest.
    EXPECT_EQ(negative->description(), "ASR processing failed: Invalid end-of-utterance debounce: -1ms");
    EouDebounce debounce(1280);
    try {
        debounce.setDebounceMs(-5);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: Invalid end-of-utterance debounce: -5ms");
    }
    // The refused value must not replace the one in force.
    EXPECT_EQ(debounce.debounceMs(), 1280);
}

} // namespace
} // namespace corvandeli

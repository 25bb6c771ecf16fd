/*
 * Pins down the confirmation rule and the way texts move between the volatile and confirmed
 * transcripts. The second test is one running sequence on a single transcript, so each expectation
 * depends on the records before it. It passes the verdict by hand, which keeps promotion
 * independent of the confirmation rule.
 */
#include "audio/asr/streaming/SlidingWindowTranscript.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvandeli {
namespace {

const auto config = SlidingWindowAsrConfig::streaming(); // threshold 0.8, 10 s of context

TEST(SlidingWindowTranscript, ConfirmationNeedsConfidenceAndContext) {
    struct Row {
        float confidence;
        int64_t received;
        bool confirmed;
    };
    // At 16,000 samples per second 160,000 is exactly 10 s, so the second row misses the bound by
    // one sample despite its high confidence.
    const std::vector<Row> rows{
        {0.8F, 160'000, true}, // both bounds inclusive
        {0.95F, 159'999, false},
        {0.79F, 400'000, false},
        {std::numeric_limits<float>::quiet_NaN(), 400'000, false},
        {0.1F, 400'000, false}, // a window without text
    };
    for (const auto& row : rows)
        EXPECT_EQ(SlidingWindowTranscript::confirms(config, row.confidence, row.received), row.confirmed)
            << row.confidence << " " << row.received;
}

TEST(SlidingWindowTranscript, ConfirmedWindowsPromoteTheVolatileText) {
    SlidingWindowTranscript transcript;
    EXPECT_EQ(transcript.record(config, "one", 0.5F, 128'000, false),
              "VOLATILE (0.5): insufficient context (8.0s) - updated volatile 'one'");
    // 208,000 samples are 13 s, past the 10 s bound, so the reason given changes to low
    // confidence.
    EXPECT_EQ(transcript.record(config, "two", 0.5F, 208'000, false),
              "VOLATILE (0.5): low confidence - updated volatile 'two'");
    EXPECT_EQ(transcript.record(config, "three", 0.9F, 208'000, true),
              "CONFIRMED (0.9, 13.0s context): promoted to confirmed; new volatile 'three'");
    // The call before promoted "two"; this one promotes "three" and leaves "four" volatile.
    transcript.record(config, "four", 0.9F, 384'000, true);
    EXPECT_EQ(transcript.confirmedTranscript(), "two three");
    EXPECT_EQ(transcript.volatileTranscript(), "four");
    EXPECT_EQ(transcript.joinedTranscripts(), "two three four");
    // "one" was replaced while volatile; the list of all windows keeps it.
    EXPECT_EQ(transcript.allWindowTexts(), "one two three four");

    // "four" was never promoted, so it drops out of the joined transcripts and survives only in
    // the list of windows, where the empty text adds no extra space.
    transcript.record(config, "", 0.1F, 400'000,
                      false); // a window with no new tokens empties the volatile text
    EXPECT_EQ(transcript.volatileTranscript(), "");
    EXPECT_EQ(transcript.joinedTranscripts(), "two three");
    EXPECT_EQ(transcript.allWindowTexts(), "one two three four");

    transcript.reset();
    EXPECT_EQ(transcript.joinedTranscripts(), "");
    EXPECT_EQ(transcript.allWindowTexts(), "");
}

} // namespace
} // namespace corvandeli

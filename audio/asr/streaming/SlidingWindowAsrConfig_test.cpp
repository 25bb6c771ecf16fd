/*
 * Checks how window settings in seconds become sample counts at 16,000 samples per second, and how
 * recognizer errors and updates present themselves. The conversion is tried from both sides:
 * tables of settings with the exact counts expected, and settings that must throw an
 * invalidConfiguration error. The remaining cases compare complete error messages and read the
 * tokens of an update back out of its timings.
 */
#include "audio/asr/streaming/SlidingWindowAsrConfig.hpp"

#include "audio/asr/streaming/SlidingWindowAsrError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvandeli {
namespace {

TEST(SlidingWindowAsrConfig, PresetsAndCustom) {
    EXPECT_EQ(SlidingWindowAsrConfig::defaultConfig(),
              (SlidingWindowAsrConfig{15.0, 2.0, 10.0, 2.0, 10.0, 0.85}));
    EXPECT_EQ(SlidingWindowAsrConfig::streaming(), (SlidingWindowAsrConfig{11.0, 1.0, 2.0, 2.0, 10.0, 0.8}));
    // The second value follows the chunk: half of 1.5 is 0.75, while half of 4.0 would be 2.0 and
    // is capped at 1.0.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.7),
              (SlidingWindowAsrConfig{1.5, 0.75, 10.0, 2.0, 10.0, 0.7}));
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9).hypothesisChunkSeconds, 1.0);
}

TEST(SlidingWindowAsrConfig, WindowSamplesFitTheFrontEnd) {
    struct Row {
        SlidingWindowAsrConfig config;
        SlidingWindowSamples expected;
    };
    // Expected counts are chunk, left and right as kept, then left, chunk and right as requested.
    // The kept three may total at most 240,000. The chunk takes its share first, then right, then
    // left: a 5 s chunk keeps its 32,000 right samples and leaves 128,000 of the 160,000 asked for
    // on the left.
    const std::vector<Row> rows{
        // 15 s of centre leave no room: 2 s of right and 10 s of left context would make 27-s
        // windows that the front end refuses.
        {SlidingWindowAsrConfig::defaultConfig(), {240'000, 0, 0, 160'000, 240'000, 32'000}},
        {SlidingWindowAsrConfig::streaming(), {176'000, 32'000, 32'000, 32'000, 176'000, 32'000}},
        {SlidingWindowAsrConfig::custom(5.0, 0.8), {80'000, 128'000, 32'000, 160'000, 80'000, 32'000}},
        {{1.00006, 1.0, 0.00001, 0.0, 10.0, 0.8}, {16'000, 0, 0, 0, 16'000, 0}}, // truncated towards zero
        {{14.0, 1.0, 3.0, 2.0, 10.0, 0.8}, {224'000, 0, 16'000, 48'000, 224'000, 32'000}},
        {{20.0, 1.0, 3.0, 2.0, 10.0, 0.8}, {240'000, 0, 0, 48'000, 320'000, 32'000}},
        {{5e14, 1.0, 2.0, 5e14, 10.0, 0.8},
         {240'000, 0, 0, 32'000, 8'000'000'000'000'000'000, 8'000'000'000'000'000'000}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.config.windowSamples(), row.expected) << row.config.chunkSeconds;
}

TEST(SlidingWindowAsrConfig, RefusesSecondsWithoutUsableSamples) {
    const double inf = std::numeric_limits<double>::infinity();
    // Covers a negative, an infinite and a NaN duration, a count beyond the 64-bit range (about
    // 9.22e18) and a chunk of 0.16 samples that truncates to zero. A context that truncates to
    // zero is accepted, as the table above shows.
    const std::vector<SlidingWindowAsrConfig> rows{
        {-1.0, 1.0, 2.0, 2.0, 10.0, 0.8},    {11.0, 1.0, -0.5, 2.0, 10.0, 0.8},
        {11.0, 1.0, 2.0, inf, 10.0, 0.8},    {std::nan(""), 1.0, 2.0, 2.0, 10.0, 0.8},
        {6e14, 1.0, 2.0, 2.0, 10.0, 0.8},    // 9.6e18 samples
        {0.00001, 1.0, 2.0, 2.0, 10.0, 0.8}, // no sample per chunk: the windows would never advance
    };
    for (const auto& config : rows) {
        try {
            (void)config.windowSamples();
            // Reached only when nothing was thrown; the chunk length tells which row it was.
            ADD_FAILURE() << config.chunkSeconds;
        } catch (const SlidingWindowAsrError& error) {
            EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
            EXPECT_TRUE(error.errorDescription().starts_with("Invalid configuration: "));
        }
    }
}

TEST(SlidingWindowAsrError, Descriptions) {
    using K = SlidingWindowAsrError::Kind;
    struct Row {
        SlidingWindowAsrError error;
        std::string description;
    };
    const std::vector<Row> rows{
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
         "A stream already exists for source: system"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
         "A stream already exists for source: microphone"},
        {SlidingWindowAsrError(K::audioBufferProcessingFailed, "bad rate"),
         "Audio buffer processing failed: bad rate"},
        {SlidingWindowAsrError(K::audioConversionFailed, "x"), "Audio conversion failed: x"},
        {SlidingWindowAsrError(K::modelProcessingFailed, "y"), "Model processing failed: y"},
        {SlidingWindowAsrError(K::invalidConfiguration, "z"), "Invalid configuration: z"},
        {SlidingWindowAsrError(K::modelsNotLoaded), "ASR models have not been loaded"},
        {SlidingWindowAsrError(K::bufferOverflow), "Audio buffer overflow occurred"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error.errorDescription(), row.description);
}

TEST(SlidingWindowTranscriptionUpdate, TokensFollowTheTimings) {
    SlidingWindowTranscriptionUpdate update;
    // The leading space of " he" has to survive, since it is part of the token.
    update.tokenTimings = {{" he", 5, 0.0, 0.08, 0.9F}, {"llo", 6, 0.08, 0.16, 0.8F}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" he", "llo"}));
}

} // namespace
} // namespace corvandeli

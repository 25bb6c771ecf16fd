/*
 * Checks the resampler against generated sine tones, then its silent padding and its refusals.
 * Each test calls resampleBlock directly on small buffers and shares nothing with the others.
 */
#include "platform/audio/AudioResampler.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace platform::audio {
namespace {

TEST(AudioResampler, KeepsAToneAcrossRates) {
    const struct {
        double from;
        double to;
    } cases[] = {{44'100, 16'000}, {48'000, 16'000}, {8'000, 16'000}, {16'000, 16'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // The frame count equals the rate, so each case converts one second of tone and the output
        // holds one second as well.
        const auto input = platform::testing::sineTone(440.0, 0.5, c.from, static_cast<int64_t>(c.from));
        std::vector<float> output(static_cast<size_t>(c.to));
        resampleBlock(input, c.from, c.to, 1, output);
        // The same tone generated directly at the target rate is the reference, so a shift in time
        // or a change in level fails as surely as a wrong pitch.
        const auto expected = platform::testing::sineTone(440.0, 0.5, c.to, static_cast<int64_t>(c.to));
        // Away from the block edges, where the filter sees no neighbours.
        for (size_t i = 1000; i + 1000 < output.size(); i += 97)
            EXPECT_NEAR(output[i], expected[i], 0.01) << i;
    }
}

TEST(AudioResampler, PadsWithSilenceToTheRequestedLength) {
    const auto input = platform::testing::sineTone(440.0, 0.5, 16'000, 160);
    // Prefilled with 1 so that a sample left untouched shows up as a failure.
    std::vector<float> output(400, 1.0f);
    resampleBlock(input, 16'000, 16'000, 1, output);
    // At equal rates 160 input frames fill about 160 of the 400, so starting at 200 leaves a
    // margor of 40.
    for (size_t i = 200; i < output.size(); ++i) EXPECT_EQ(output[i], 0.0f) << i;
    std::vector<float> empty(8, 1.0f);
    resampleBlock({}, 16'000, 8'000, 1, empty);
    EXPECT_EQ(empty, std::vector<float>(8, 0.0f));
}

TEST(AudioResampler, RefusesBadArguments) {
    std::vector<float> input(6);
    std::vector<float> output(4);
    // Each row breaks one rule; in the last, 6 input samples do not divide into frames of 4
    // channels.
    const struct {
        double from;
        double to;
        int64_t channels;
    } cases[] = {{0, 16'000, 1}, {16'000, -1, 1}, {NAN, 16'000, 1}, {16'000, 16'000, 0}, {16'000, 8'000, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        EXPECT_THROW(resampleBlock(input, c.from, c.to, c.channels, output), AudioResamplerError);
    }
}

} // namespace
} // namespace platform::audio

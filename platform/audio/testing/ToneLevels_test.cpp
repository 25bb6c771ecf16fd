#include "platform/audio/testing/ToneLevels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace platform::audio::testing {
namespace {

// Levels of a known mixture, against an FFT of numpy with scipy's periodic Hann window
// (2 |rfft(w · frame)| / Σw, the largest bin within 1 Hz): 0.1 at 1 kHz, 0.001 at 6000.3 Hz (off
// its bin) and 0.00002 at 3 kHz, two seconds at 16 kHz.
TEST(ToneLevels, AgreeWithAnFftOfTheSameFrames) {
    std::vector<float> samples(32'000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16'000;
        samples[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1'000 * t) +
                                        0.001 * std::sin(2 * std::numbers::pi * 6'000.3 * t + 0.7) +
                                        0.00002 * std::sin(2 * std::numbers::pi * 3'000 * t));
    }
    const struct {
        double frequency;
        double level;
    } cases[] = {{1'000, -20.0000}, {6'000, -60.5071}, {3'000, -93.9794}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        const auto levels = toneLevels(samples, 16'000, c.frequency);
        ASSERT_EQ(levels.size(), 2u) << "two whole one-second frames";
        for (const double level : levels) EXPECT_NEAR(level, c.level, 0.001);
    }
    EXPECT_EQ(toneLevels(std::vector<float>(16'000, 0.0f), 16'000, 1'000), std::vector<double>{-400.0});
    EXPECT_TRUE(toneLevels(std::vector<float>(15'999, 0.1f), 16'000, 1'000).empty());
}

// The fold is read only where the tone plays at its level: not in the quiet before it, nor in a
// frame it only begins in.
TEST(ToneLevels, TheFoldIsMeasuredWhereTheToneIsSteady) {
    const auto tones = twoTones(16'000, 3 * 16'000, {1'000, 0.1}, {6'000, 0.001});
    std::vector<float> samples(8'000, 0.0f);
    samples.insert(samples.end(), tones.begin(), tones.end());
    const ToneFold fold = measureFold(samples, 16'000, {1'000, 0.1}, 6'000);
    EXPECT_EQ(fold.steadyFrames, 2);
    EXPECT_NEAR(fold.worstBelowToneDb, -40.0, 0.01);
    EXPECT_NEAR(fold.toneLowestDb, -20.0, 0.01);
    EXPECT_NEAR(fold.toneHighestDb, -20.0, 0.01);
    EXPECT_EQ(measureFold(std::vector<float>(32'000, 0.0f), 16'000, {1'000, 0.1}, 6'000).steadyFrames, 0);
}

} // namespace
} // namespace platform::audio::testing

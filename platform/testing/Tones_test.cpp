/*
 * Compares generated tones with hand-computed samples and joined pieces with the expected
 * sequence, including a negative length that must throw and an empty list.
 */
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

namespace platform::testing {
namespace {

TEST(Tones, SineStartsAtZeroAndTakesItsFrequencyAndAmplitude) {
    // 1 Hz at 16 samples per second: a quarter period per 4 samples.
    const auto tone = sineTone(1, 0.5, 16, 9);
    ASSERT_EQ(tone.size(), 9u);
    EXPECT_EQ(tone[0], 0.0f);
    // Sample i is 0.5 × sin(2πi / 16): i = 1 is 22.5°, i = 2 is 45° and i = 4 the peak at 90°.
    EXPECT_FLOAT_EQ(tone[1], 0.5f * 0.38268343f);
    EXPECT_FLOAT_EQ(tone[2], 0.5f * 0.70710678f);
    EXPECT_FLOAT_EQ(tone[4], 0.5f);
    EXPECT_FLOAT_EQ(tone[5], tone[3]);
    // Half a period, where sin(π) in floating point is tiny but not exactly 0, hence the
    // tolerance.
    EXPECT_NEAR(tone[8], 0.0f, 1e-7f);
    EXPECT_THROW((void)sineTone(1, 0.5, 16, -1), std::invalid_argument);
}

TEST(Tones, ConcatenateKeepsThePiecesInOrder) {
    EXPECT_EQ(concatenate({{1, 2}, silence(2), {}, {3}}), (std::vector<float>{1, 2, 0, 0, 3}));
    EXPECT_TRUE(concatenate({}).empty());
}

} // namespace
} // namespace platform::testing

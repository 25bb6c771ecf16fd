#include "audio/tts/styletts2/StyleTTS2Noise.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

// Expected values from an independent Python computation of the same generator, with log, sqrt, cos
// and sin taken in double precision and rounded to single: the correctly rounded results. Seeded
// noise must reproduce them bit for bit (testdata/make_sampler_reference.py).
TEST(StyleTTS2NoiseTest, SeededNoiseMatchesAnIndependentComputation) {
    struct Case {
        int64_t seed;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {0,
         {-0.452757686F, 0.20776622F, 2.65060568F, -0.490424663F, -0.98860383F, 1.87210166F, 0.252462268F,
          -1.85342455F, 1.59999347F}},
        {42,
         {0.41471979F, 0.652681172F, -0.891885638F, 1.32683396F, 1.7295922F, -1.88341784F, 0.545619786F,
          -1.65683603F, -1.08041346F}},
        // A negative seed is taken by its bit pattern.
        {-1,
         {0.40389809F, -0.247170135F, -1.55781126F, 0.778585136F, 0.377619207F, -0.744916439F,
          -0.00308641908F, 0.343782812F, 0.721759856F}},
    };
    for (const auto& c : cases) {
        const auto noise = StyleTTS2Noise::makeNoise(static_cast<int64_t>(c.expected.size()), c.seed);
        ASSERT_EQ(noise.size(), c.expected.size()) << c.seed;
        for (size_t i = 0; i < noise.size(); ++i) EXPECT_EQ(noise[i], c.expected[i]) << c.seed << " " << i;
    }
}

TEST(StyleTTS2NoiseTest, ASeedRepeatsItsNoiseAndAnOddCountEndsWithTheCosine) {
    const auto first = StyleTTS2Noise::makeNoise(256, 7);
    EXPECT_EQ(first, StyleTTS2Noise::makeNoise(256, 7));
    EXPECT_NE(first, StyleTTS2Noise::makeNoise(256, 8));

    // The prefix of a longer draw: an odd count drops the last pair's sine only.
    const auto odd = StyleTTS2Noise::makeNoise(5, 7);
    EXPECT_EQ(odd, std::vector<float>(first.begin(), first.begin() + 5));
    EXPECT_TRUE(StyleTTS2Noise::makeNoise(0, 7).empty());
    EXPECT_TRUE(StyleTTS2Noise::makeNoise(-3, 7).empty());
}

TEST(StyleTTS2NoiseTest, UnseededNoiseDiffersBetweenCallsAndIsFinite) {
    const auto first = StyleTTS2Noise::makeNoise(256, std::nullopt);
    const auto second = StyleTTS2Noise::makeNoise(256, std::nullopt);
    ASSERT_EQ(first.size(), 256U);
    EXPECT_NE(first, second);
    for (const float value : first) EXPECT_TRUE(std::isfinite(value));
}

TEST(StyleTTS2NoiseTest, AZeroDrawKeepsTheRadiusFinite) {
    constexpr float smallestNormal = std::numeric_limits<float>::min();
    for (const float u1 : {0.0F, smallestNormal / 2, smallestNormal}) {
        const auto [cosine, sine] = StyleTTS2Noise::gaussianPair(u1, 0.0F);
        EXPECT_NEAR(cosine, 13.2164F, 1e-4F) << u1;
        EXPECT_EQ(sine, 0.0F);
    }
}

} // namespace
} // namespace corvandeli

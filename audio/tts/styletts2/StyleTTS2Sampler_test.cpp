/*
 * Checks the sampler with small hand-written denoisers in place of a model, so that the results
 * follow from arithmetic alone. The reference tests compare the schedule, the samples and the
 * levels at which the denoiser was called with exact numbers. The others cover the single-step
 * result, refused input and an error thrown by the denoiser. The schedule table and the sampling
 * tests rest on the same engine constants, so a change to one of those makes both fail.
 */
#include "audio/tts/styletts2/StyleTTS2Sampler.hpp"

#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/StyleTTS2Noise.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

std::vector<float> engineSchedule(int64_t steps) {
    return StyleTTS2Sampler::karrasSchedule(steps, StyleTTS2Constants::sigmaMin, StyleTTS2Constants::sigmaMax,
                                            StyleTTS2Constants::karrasRho);
}

TEST(StyleTTS2SamplerTest, KarrasScheduleMatchesTheDoublePrecisionReference) {
    struct Case {
        int64_t steps;
        std::vector<float> expected;
    };
    // A row for n steps holds n + 1 levels. Three and five steps share the level 0.0703622401,
    // because t is 0.5 in the middle of both.
    const Case cases[] = {
        {1, {3.0F, 0.0F}},
        {2, {3.0F, 9.99999975e-05F, 0.0F}},
        {3, {3.0F, 0.0703622401F, 9.99999975e-05F, 0.0F}},
        {5, {3.0F, 0.557914853F, 0.0703622401F, 0.00475781504F, 9.99999975e-05F, 0.0F}},
        {8,
         {3.0F, 1.19263506F, 0.426672369F, 0.133672535F, 0.0352556072F, 0.00737135299F, 0.0011073054F,
          9.99999975e-05F, 0.0F}},
    };
    // Vector equality compares the floats exactly, so a different rounding of one level is enough
    // to fail.
    for (const auto& c : cases) EXPECT_EQ(engineSchedule(c.steps), c.expected) << c.steps;
}

// The exact denoiser for standard-normal data, x / (1 + σ²), gives a result that depends on every
// level and every midpoint; the expected values (elements 0 to 3 and 254, 255) come from a float32
// Python run of the same solver on the same noise (testdata/make_sampler_reference.py), and must be
// met bit for bit.
TEST(StyleTTS2SamplerTest, SampleFollowsTheMidpointSolverAndCallsAtEachLevel) {
    struct Case {
        int64_t steps;
        std::vector<float> values;
        std::vector<float> sigmas;
    };
    // The lists of levels have 2 · steps − 1 entries. Five steps make four midpoint steps of two
    // calls and one last call, nine in all.
    const Case cases[] = {
        {1, {-0.135827303F, 0.0623298883F, 0.795181274F, -0.147127271F, -0.595666885F, 0.789130211F}, {3.0F}},
        {2,
         {-1.35085046F, 0.619891882F, 7.90835524F, -1.46323204F, -5.92412567F, 7.84817648F},
         {3.0F, 0.0173205081F, 9.99999975e-05F}},
        {5,
         {-0.528957665F, 0.242733538F, 3.09670734F, -0.572963834F, -2.319731F, 3.07314229F},
         {3.0F, 1.29373276F, 0.557914853F, 0.198131621F, 0.0703622401F, 0.0182967354F, 0.00475781504F,
          0.000689769164F, 9.99999975e-05F}},
    };
    // The fixed seed gives the same noise on each run, without which the expected values would
    // mean nothing.
    const auto noise = StyleTTS2Noise::makeNoise(256, 0);
    for (const auto& c : cases) {
        std::vector<float> sigmas;
        const auto result =
            StyleTTS2Sampler::sample(c.steps, noise, [&](std::span<const float> x, float sigma) {
                EXPECT_EQ(x.size(), 256U);
                sigmas.push_back(sigma);
                std::vector<float> estimate(x.size());
                // Stays in single precision, as the reference did; a double in this expression
                // could change the last bit.
                for (size_t i = 0; i < x.size(); ++i) estimate[i] = x[i] / (1.0F + sigma * sigma);
                return estimate;
            });
        ASSERT_EQ(result.size(), 256U);
        // Samples both ends of the vector, matching the order of the expected values.
        const size_t indices[] = {0, 1, 2, 3, 254, 255};
        for (size_t k = 0; k < c.values.size(); ++k)
            EXPECT_EQ(result[indices[k]], c.values[k]) << c.steps << " " << k;
        EXPECT_EQ(sigmas, c.sigmas) << c.steps;
    }
}

// One step has the levels 3 and 0, so a single Euler step does it all: x is 3, the slope (3 −
// 0.25) / 3, and the step of −3 leads back to 0.25.
TEST(StyleTTS2SamplerTest, OneStepLandsOnTheEstimateAndReadsOnlyTheSampleLength) {
    const std::vector<float> noise(256, 1.0F);
    const auto result = StyleTTS2Sampler::sample(1, noise, [](std::span<const float> x, float) {
        std::vector<float> longer(x.size() + 10, 0.25F);
        // Marks the surplus with a value that would stand out if it reached the result.
        longer.back() = 1e30F;
        return longer;
    });
    ASSERT_EQ(result.size(), 256U);
    // Allows a few units in the last place, since the slope is rounded before it is multiplied
    // back.
    for (const float value : result) EXPECT_FLOAT_EQ(value, 0.25F);
}

TEST(StyleTTS2SamplerTest, RefusesWhatItCannotRun) {
    const std::vector<float> noise(256, 0.5F);
    const auto identity = [](std::span<const float> x, float) {
        return std::vector<float>(x.begin(), x.end());
    };
    // Each row breaks one rule and keeps the others, so its message can come from that rule alone.
    // `identity` fills the rows that are refused before the denoiser is called.
    struct Case {
        const char* name;
        int64_t steps;
        std::vector<float> noise;
        StyleTTS2Sampler::Denoiser denoise;
        StyleTTS2Error::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"no steps", 0, noise, identity, StyleTTS2Error::Kind::invalidConfiguration,
         "diffusion steps must lie in 1...100, got 0"},
        {"negative steps", -4, noise, identity, StyleTTS2Error::Kind::invalidConfiguration,
         "diffusion steps must lie in 1...100, got -4"},
        // A count no schedule can be allocated for, refused before any allocation.
        {"steps beyond any schedule", std::numeric_limits<int64_t>::max(), noise, identity,
         StyleTTS2Error::Kind::invalidConfiguration,
         "diffusion steps must lie in 1...100, got 9223372036854775807"},
        {"short noise", 3, std::vector<float>(255, 0.5F), identity,
         StyleTTS2Error::Kind::invalidConfiguration, "style noise must hold 256 values, got 255"},
        {"long noise", 3, std::vector<float>(257, 0.5F), identity, StyleTTS2Error::Kind::invalidConfiguration,
         "style noise must hold 256 values, got 257"},
        {"short estimate", 3, noise,
         [](std::span<const float>, float) { return std::vector<float>(128, 0.0F); },
         StyleTTS2Error::Kind::processingFailed,
         "diffusion_step: denoised output has 128 values, expected 256"},
    };
    for (const auto& c : cases) {
        try {
            (void)StyleTTS2Sampler::sample(c.steps, c.noise, c.denoise);
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler below and fails the test through GoogleTest.
            ADD_FAILURE() << c.name;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        }
    }
    {
        // Asks the schedule directly, to show that it checks the count without help from `sample`.
        // `what()` carries a prefix that `message()` leaves out.
        const auto error = platform::testing::thrown<StyleTTS2Error>([&] { (void)engineSchedule(0); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::invalidConfiguration);
        EXPECT_STREQ(error->what(),
                     "StyleTTS2 invalid configuration: diffusion steps must lie in 1...100, got 0");
    }
}

TEST(StyleTTS2SamplerTest, ADenoiserErrorStopsSamplingUnchanged) {
    const std::vector<float> noise(256, 0.5F);
    // Lives outside the lambda and is captured by reference, because the lambda is copied into the
    // Denoiser and the copy must count here too.
    int calls = 0;
    const auto failing = [&](std::span<const float> x, float) {
        // The second call is the midpoint of the first step, so the error strikes in the middle of
        // a step.
        if (++calls == 2) throw std::runtime_error("prediction failed");
        return std::vector<float>(x.begin(), x.end());
    };
    EXPECT_THROW((void)StyleTTS2Sampler::sample(5, noise, failing), std::runtime_error);
    // No call follows the failed one: the sampler neither retries nor goes on.
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace corvandeli

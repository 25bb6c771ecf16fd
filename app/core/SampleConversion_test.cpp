/*
 * Checks the sample helpers against small inputs whose results can be worked out by hand. Most
 * resampling cases use a ramp, whose interpolated value equals the input position it was read at,
 * so a wrong position shows up as a wrong value. The stateless resampler is checked for length,
 * values and the pitch of a tone; the stream resampler is run once over a whole input and once
 * over the same input in blocks, and both must agree.
 */
#include "app/core/SampleConversion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

// Sample i has the value i. Whole numbers of this size are exact in a float, so the input itself
// adds no rounding error.
std::vector<float> ramp(int64_t count) {
    std::vector<float> samples(static_cast<size_t>(count));
    std::iota(samples.begin(), samples.end(), 0.0f);
    return samples;
}

TEST(ResampleLinear, OutputLengthsFollowTheRatio) {
    const struct {
        const char* name;
        int64_t inputLength;
        double sourceRate;
        double targetRate;
        // The input length divided by sourceRate / targetRate, cut to a whole number: 4,096 / 3 =
        // 1,365.33 gives 1,365, and 1,000 / 2.75625 = 362.8 gives 362.
        size_t outputLength;
    } cases[] = {
        {"microphone buffer 48 kHz", 4'096, 48'000, 16'000, 1'365},
        {"stream block 48 kHz", 1'024, 48'000, 16'000, 341},
        {"44.1 kHz", 1'000, 44'100, 16'000, 362},
        {"rates within 1 Hz are left alone", 1'000, 16'000, 16'000.5, 1'000},
        {"one sample at 48 kHz truncates to nothing", 1, 48'000, 16'000, 0},
        {"empty input", 0, 48'000, 16'000, 0},
        {"upsampling doubles", 5, 8'000, 16'000, 10},
        {"zero source rate", 100, 0, 16'000, 0},
        {"negative source rate", 100, -48'000, 16'000, 0},
        {"infinite source rate", 100, std::numeric_limits<double>::infinity(), 16'000, 0},
        {"not-a-number source rate", 100, std::numeric_limits<double>::quiet_NaN(), 16'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An infinite or not-a-number rate fails the 1 Hz comparison, so it is the finite check
        // after it that returns the empty result.
        EXPECT_EQ(resampleLinear(ramp(c.inputLength), c.sourceRate, c.targetRate).size(), c.outputLength);
    }
}

TEST(ResampleLinear, ValuesAreInterpolatedFromTheBlockAlone) {
    const struct {
        const char* name;
        std::vector<float> input;
        double sourceRate;
        double targetRate;
        // For 8 to 16 kHz the ratio is 0.5 and the positions are 0, 0.5, 1 and 1.5; the last is
        // held at index 1, which repeats the final sample.
        std::vector<float> output;
    } cases[] = {
        {"48 kHz keeps every third sample", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 48'000, 16'000, {0, 3, 6}},
        {"three samples give the first", {0.25f, 0.5f, 0.75f}, 48'000, 16'000, {0.25f}},
        {"upsampling holds the last sample", {0, 1}, 8'000, 16'000, {0, 0.5f, 1, 1}},
        {"unchanged rate returns the input", {0.1f, -0.2f}, 16'000, 16'000.5, {0.1f, -0.2f}},
        // 32 kHz to 24 kHz: positions 0, 4/3, 8/3.
        {"fractional positions", {0, 3, 6, 9}, 32'000, 24'000, {0, 4, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = resampleLinear(c.input, c.sourceRate, c.targetRate);
        // A length mismatch must end the test here, since the loop indexes both vectors by the
        // output's size.
        ASSERT_EQ(output.size(), c.output.size());
        for (size_t i = 0; i < output.size(); ++i) EXPECT_NEAR(output[i], c.output[i], 1e-5f) << i;
    }
}

TEST(ResampleLinear, ToneKeepsItsFrequencyAt16kHz) {
    // 440 Hz for one second at 48 kHz: 880 sign changes whatever the rate.
    std::vector<float> tone(48'000);
    // The half-sample offset keeps every sample off the sine's zeros, so each one has a clear sign
    // to count.
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] =
            static_cast<float>(std::sin(2.0 * M_PI * 440.0 * (static_cast<double>(i) + 0.5) / 48'000.0));
    }
    const auto output = resampleLinear(tone, 48'000, 16'000);
    ASSERT_EQ(output.size(), 16'000u);
    int crossings = 0;
    for (size_t i = 1; i < output.size(); ++i) crossings += (output[i - 1] < 0) != (output[i] < 0) ? 1 : 0;
    // The second holds 880 half waves, with 879 boundaries between them.
    EXPECT_NEAR(crossings, 879, 1);
}

// However a stream is cut into blocks, it comes out as one block of it would: nothing of a
// block's end is dropped, and each output sample lies a whole step after the one before it.
TEST(LinearResampler, BlocksOfAStreamJoinAsOne) {
    const struct {
        const char* name;
        double sourceRate;
        double targetRate;
        std::vector<int64_t> blocks;
        // Counts the positions 0, step, 2 × step and so on up to the last index, 2,999. For 44.1
        // kHz, 2,999 / 2.75625 = 1,088.1, so 1,088 steps and the start make 1,089; upsampling has
        // 2,999 / 0.5 + 1 = 5,999.
        size_t outputLength; // of the 3,000 input samples
    } cases[] = {
        {"stream blocks 48 kHz", 48'000, 16'000, {1'024, 1'024, 952}, 1'000},
        {"odd blocks 48 kHz", 48'000, 16'000, {1, 2, 4, 7, 500, 1'486, 1'000}, 1'000},
        {"44.1 kHz", 44'100, 16'000, {441, 1'000, 1'559}, 1'089},
        {"upsampling", 8'000, 16'000, {1, 999, 2'000}, 5'999},
        {"rates within 1 Hz are left alone", 16'000, 16'000.5, {7, 2'993}, 3'000},
        {"no source rate", 0, 16'000, {1'000, 2'000}, 0},
    };
    const auto input = ramp(3'000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinearResampler whole(c.sourceRate, c.targetRate);
        const auto expected = whole.process(input);
        ASSERT_EQ(expected.size(), c.outputLength);
        LinearResampler inBlocks(c.sourceRate, c.targetRate);
        std::vector<float> output;
        int64_t at = 0;
        // In the odd blocks at 48 kHz, the block of 1 gives sample 0 and leaves the next position
        // at 2; the block of 2 ends before it and gives nothing, leaving 0; the block of 4
        // therefore starts with stream sample 3.
        for (const int64_t block : c.blocks) {
            const auto part = inBlocks.process(
                std::span(input).subspan(static_cast<size_t>(at), static_cast<size_t>(block)));
            output.insert(output.end(), part.begin(), part.end());
            at += block;
        }
        ASSERT_EQ(output.size(), expected.size());
        // A passed-through stream advances one input sample per output. The zero source rate gives
        // a step of 0, which goes unused because its output is empty.
        const double step = std::abs(c.sourceRate - c.targetRate) < 1 ? 1.0 : c.sourceRate / c.targetRate;
        for (size_t i = 0; i < output.size(); ++i) {
            EXPECT_NEAR(output[i], expected[i], 1e-3f) << i;
            // Compared with the ideal position as well, because the whole run and the run in
            // blocks could share the same drift. Floats near 3,000 lie about 0.00024 apart, hence
            // the wider tolerance.
            EXPECT_NEAR(output[i], static_cast<double>(i) * step, 1e-3) << i;
        }
    }
}

TEST(RootMeanSquare, KnownLevels) {
    const struct {
        const char* name;
        std::vector<float> samples;
        // For 3 and 4 the mean square is (9 + 16) / 2 = 12.5.
        float level;
    } cases[] = {
        {"empty", {}, 0.0f},
        {"three and four", {3, 4}, std::sqrt(12.5f)},
        {"full-scale square", {1, -1, 1, -1}, 1.0f},
        {"silence", {0, 0, 0}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(rootMeanSquare(c.samples), c.level);
    }
}

TEST(DownmixInterleavedToMono, AveragesEachFrame) {
    const struct {
        const char* name;
        std::vector<float> samples;
        int64_t channels;
        std::vector<float> mono;
    } cases[] = {
        {"stereo with a trailing half frame", {1, 3, -1, 1, 9}, 2, {2, 0}},
        {"fewer samples than channels", {1}, 2, {}},
        {"one channel is unchanged", {1, 2, 3}, 1, {1, 2, 3}},
        {"zero channels is unchanged", {1, 2, 3}, 0, {1, 2, 3}},
        {"three channels", {3, 6, 0, 1, 1, 1}, 3, {3, 1}},
        {"left full scale, right silent", {1, 0, -1, 0}, 2, {0.5f, -0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison works because each mean here is a whole or half number: the first case
        // gives (1 + 3) / 2 = 2 and (-1 + 1) / 2 = 0, and drops the 9.
        EXPECT_EQ(downmixInterleavedToMono(c.samples, c.channels), c.mono);
    }
}

} // namespace
} // namespace sorabeni

/*
 * Checks the mel front end against two kinds of expectation: a table of reference values read from
 * the folder named by SORABENI_TESTDATA, and numbers worked out by hand for window position, frame
 * counts, normalisation and filter area. The tests that build a front end start from cohereConfig
 * and change a field where a case needs it. The filterbank and frame-fitting tests call the static
 * methods directly, with no front end built.
 */
#include "audio/asr/encdec/CohereMelSpectrogram.hpp"

#include "audio/asr/encdec/CohereAsrConfig.hpp"
#include "audio/asr/encdec/testing/MelReference.hpp"

#include "platform/testing/Thrown.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace corvandeli {
namespace {

// The window length is the parameter because the FFT size follows from it. At 16 kHz the hop of
// 160 samples is 10 ms, so a second of audio has 100 hops.
CohereMelSpectrogram::Config cohereConfig(int64_t winLength = 400) {
    return {.sampleRate = 16'000,
            .winLength = winLength,
            .hopLength = 160,
            .nMels = 128,
            .fMin = 0.0f,
            .fMax = 8'000.0f,
            .preemph = 0.97f,
            .magPower = 2.0f,
            .logZeroGuard = 5.9604645e-8f,
            .cmvnEpsilon = 1e-5f};
}

TEST(CohereMelSpectrogram, MatchesAnIndependentComputation) {
    const auto table = testing::readMelReference(std::filesystem::path(std::getenv("SORABENI_TESTDATA")) /
                                                 "mel_reference.txt");
    const CohereMelSpectrogram front(cohereConfig());
    for (const auto& [name, signal] :
         {std::pair{"tone", testing::melReferenceTone()}, std::pair{"noise", testing::melReferenceNoise()}}) {
        const auto out = front.compute(signal);
        // Ten valid frames mean a signal of 1600 to 1759 samples, since the count is samples / 160
        // rounded down.
        ASSERT_EQ(out.validFrames, 10);
        double largest = 0.0;
        // Every eighth band is compared, 0 to 120, so the table needs 16 rows per signal.
        for (int64_t band = 0; band < 128; band += 8) {
            const auto& expected = table.at({"cohere", name, band});
            const auto& row = out.mel[static_cast<size_t>(band)];
            ASSERT_EQ(row.size(), expected.size());
            for (size_t t = 0; t < row.size(); ++t)
                largest = std::max(largest, std::abs(row[t] - expected[t]));
        }
        // Written to the test report on passing runs too, so a drift below the limit can be
        // followed.
        RecordProperty(std::string("largest_difference_") + name, std::to_string(largest));
        EXPECT_LT(largest, 2e-4) << name << ": largest difference " << largest;
    }
}

TEST(CohereMelSpectrogram, WindowSitsCentredInAPowerOfTwoFrame) {
    // The left padding is (nFFT - winLength) / 2 rounded down, and the first window value is
    // itself 0. For 400 that gives 56 + 1 = 57, for 513 it gives 255 + 1 = 256.
    const struct {
        int64_t winLength;
        int64_t nFFT;
        int64_t firstNonZero;
    } cases[] = {{400, 512, 57}, {512, 512, 1}, {513, 1024, 256}, {2, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.winLength);
        const CohereMelSpectrogram front(cohereConfig(c.winLength));
        EXPECT_EQ(front.nFFT(), c.nFFT);
        ASSERT_EQ(std::ssize(front.paddedWindow()), c.nFFT);
        // A symmetric window is 0 at both of its ends, so the first value above 0 is one past its start.
        int64_t first = 0;
        while (first < c.nFFT && front.paddedWindow()[static_cast<size_t>(first)] == 0.0f) ++first;
        // A two-sample symmetric window consists of its two zero ends, so the scan finds nothing
        // and stops at nFFT; the 0 in that case's last column is not used.
        EXPECT_EQ(first, c.winLength == 2 ? c.nFFT : c.firstNonZero);
    }
}

TEST(CohereMelSpectrogram, FramesValidFramesAndNormalisation) {
    const CohereMelSpectrogram front(cohereConfig());
    const auto second = front.compute(platform::testing::sineTone(440, 0.3, 16'000, 16'000));
    ASSERT_EQ(second.mel.size(), 128u);
    // Centred framing gives samples / hop + 1 columns: 16000 / 160 + 1 = 101. The last one lies
    // past the valid frames and is set to zero.
    EXPECT_EQ(second.mel[0].size(), 101u);
    EXPECT_EQ(second.validFrames, 100);
    for (const auto& row : second.mel) EXPECT_EQ(row[100], 0.0f);

    // Two valid frames that differ become -1/sqrt(2) and +1/sqrt(2).
    const auto two = front.compute(platform::testing::concatenate(
        {platform::testing::silence(160), platform::testing::sineTone(440, 0.3, 16'000, 160)}));
    EXPECT_EQ(two.mel[0].size(), 3u);
    EXPECT_EQ(two.validFrames, 2);
    // With values a distance d apart, each is d/2 from the mean, and the deviation with divisor n
    // - 1 is d/sqrt(2), hence 0.7071. A divisor of n would give 1.
    EXPECT_NEAR(std::abs(two.mel[10][0]), 0.7071, 1e-3);
    EXPECT_NEAR(two.mel[10][0] + two.mel[10][1], 0.0, 1e-5);

    // One valid frame is not normalised: it keeps its log-mel value.
    const auto one = front.compute(platform::testing::sineTone(440, 0.3, 16'000, 200));
    EXPECT_EQ(one.validFrames, 1);
    // Subtracting the mean of a single frame would leave 0, so a value below -1 shows that the
    // step was skipped.
    EXPECT_LT(one.mel[10][0], -1.0f);
    EXPECT_EQ(one.mel[10][1], 0.0f);

    const auto empty = front.compute({});
    EXPECT_EQ(empty.validFrames, 0);
    // No samples still give one column, 0 / 160 + 1, and it holds zeros.
    EXPECT_EQ(empty.mel[0], std::vector<float>{0.0f});
}

TEST(CohereMelSpectrogram, PreEmphasisOffOrOnOneSampleLeavesTheSamples) {
    auto config = cohereConfig();
    const CohereMelSpectrogram withFilter(config);
    config.preemph = 0.0f;
    const CohereMelSpectrogram without(config);
    const std::vector<float> single{0.25f};
    EXPECT_EQ(withFilter.compute(single), without.compute(single));
    const auto tone = platform::testing::sineTone(300, 0.3, 16'000, 1'600);
    EXPECT_NE(withFilter.compute(tone), without.compute(tone));
}

TEST(CohereMelSpectrogram, RefusesFrontEndsItCannotRun) {
    auto noHop = cohereConfig();
    noHop.hopLength = 0;
    auto shortWindow = cohereConfig(1);
    const struct {
        CohereMelSpectrogram::Config config;
        const char* text;
    } cases[] = {
        {noHop, "Invalid input: hop length must be above 0, got 0"},
        {shortWindow, "Invalid input: FFT setup failed for n=1"},
    };
    for (const auto& c : cases) {
        const auto error =
            platform::testing::thrown<CohereAsrError>([&] { CohereMelSpectrogram front(c.config); });
        // Stops the test before the missing error is dereferenced below.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), CohereAsrError::Kind::invalidInput);
        EXPECT_EQ(error->description(), c.text);
    }
}

TEST(CohereMelSpectrogram, FilterbankTrianglesHaveUnitArea) {
    const auto filters = CohereMelSpectrogram::makeMelFilterbank(16'000, 512, 128, 0.0f, 8'000.0f);
    ASSERT_EQ(filters.size(), 128u * 257u);
    // Bin 0 is 0 Hz, the lower corner of the first triangle, where the weight is 0.
    EXPECT_EQ(filters[0], 0.0f);
    // Bins are 31.25 Hz apart; from band 40 up every triangle spans many bins.
    // Single triangles are sampled coarsely; on average over the wide bands each has unit area.
    double area = 0.0;
    // The bank is row-major with 257 bins per band, so these bounds take bands 40 to 126. Weight
    // times bin spacing sums to area.
    for (size_t i = 40 * 257; i < 127 * 257; ++i) area += filters[i] * 31.25;
    EXPECT_NEAR(area / static_cast<double>(127 - 40), 1.0, 0.02);
    // Bands whose three points coincide keep every weight at zero.
    for (float w : CohereMelSpectrogram::makeMelFilterbank(16'000, 512, 5, 1'000.0f, 1'000.0f))
        EXPECT_EQ(w, 0.0f);
}

TEST(CohereMelSpectrogram, FitFramesPadsOrCuts) {
    CohereMelSpectrogram::Output shortOut{std::vector<std::vector<float>>(2, std::vector<float>(101, 1.0f)),
                                          100};
    const auto padded = CohereMelSpectrogram::fitFrames(shortOut, 3'500);
    EXPECT_EQ(padded.mel[1].size(), 3'500u);
    // Column 100 is past validFrames but is kept: the padding starts where the row ends, not where
    // the valid frames end.
    EXPECT_EQ(padded.mel[1][100], 1.0f);
    EXPECT_EQ(padded.mel[1][101], 0.0f);
    EXPECT_EQ(padded.validFrames, 100);

    CohereMelSpectrogram::Output longOut{std::vector<std::vector<float>>(2, std::vector<float>(4'000, 1.0f)),
                                         3'999};
    const auto cut = CohereMelSpectrogram::fitFrames(longOut, 3'500);
    EXPECT_EQ(cut.mel[0].size(), 3'500u);
    EXPECT_EQ(cut.validFrames, 3'500);

    // With no rows there is nothing to hold frames, so the count falls to 0 instead of staying at
    // 7.
    EXPECT_EQ(CohereMelSpectrogram::fitFrames({{}, 7}, 3'500).validFrames, 0);
}

} // namespace
} // namespace corvandeli

/*
 * Checks the Whisper log-mel front end against reference values from a file, then its frame
 * counts, its value range, its window and the area of its filters. The tests call the public
 * interface and work out their expected numbers from the 400-sample window, the hop of 160 and the
 * rate of 16,000.
 */
#include "audio/asr/encdec/WhisperMelSpectrogram.hpp"

#include "audio/asr/encdec/testing/MelReference.hpp"

#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace corvandeli {
namespace {

// The environment variable must be set to the folder that holds the reference file, since its
// value goes straight into a path.
TEST(WhisperMelSpectrogram, MatchesAnIndependentComputation) {
    const auto table = testing::readMelReference(std::filesystem::path(std::getenv("SORABENI_TESTDATA")) /
                                                 "mel_reference.txt");
    WhisperMelSpectrogram front;
    for (const auto& [name, signal] :
         {std::pair{"tone", testing::melReferenceTone()}, std::pair{"noise", testing::melReferenceNoise()}}) {
        const auto mel = front.compute(signal);
        ASSERT_EQ(mel.size(), 128u);
        double largest = 0.0;
        // Every eighth band is compared, 16 of the 128, and the table must have an entry for each
        // of them.
        for (int64_t band = 0; band < 128; band += 8) {
            const auto& expected = table.at({"whisper", name, band});
            const auto& row = mel[static_cast<size_t>(band)];
            ASSERT_EQ(row.size(), expected.size());
            for (size_t t = 0; t < row.size(); ++t)
                largest = std::max(largest, std::abs(row[t] - expected[t]));
        }
        // Recorded whether or not the check below passes, so the remaining margin can be read from
        // the test report.
        RecordProperty(std::string("largest_difference_") + name, std::to_string(largest));
        EXPECT_LT(largest, 5e-5) << name << ": largest difference " << largest;
    }
}

TEST(WhisperMelSpectrogram, FramesFollowTheHop) {
    WhisperMelSpectrogram front;
    const struct {
        int64_t samples;
        size_t frames;
    } cases[] = {{159, 0}, {160, 1}, {16'000, 100}, {480'000, 3'000}};
    // 159 samples are one short of a hop and 160 exactly one; 480,000 are 30 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto mel = front.compute(platform::testing::sineTone(1'000, 0.3, 16'000, c.samples));
        // Without rows there is no mel[0] to measure, so this case ends here.
        if (c.frames == 0) {
            EXPECT_TRUE(mel.empty());
            continue;
        }
        ASSERT_EQ(mel.size(), 128u);
        EXPECT_EQ(mel[0].size(), c.frames);
    }
}

TEST(WhisperMelSpectrogram, SilenceIsMinusOnePointFiveAndValuesStayWithinEightOfTheMaximum) {
    WhisperMelSpectrogram front;
    // Zero power is limited to 1e-10, whose logarithm is -10. The floor of -18 does not touch it,
    // and (-10 + 4) / 4 = -1.5.
    for (const auto& row : front.compute(platform::testing::silence(1'600)))
        for (float v : row) EXPECT_NEAR(v, -1.5f, 1e-6f);

    const auto mel = front.compute(platform::testing::sineTone(1'000, 0.5, 16'000, 8'000));
    float largest = -100.0f, smallest = 100.0f;
    for (const auto& row : mel)
        for (float v : row) largest = std::max(largest, v), smallest = std::min(smallest, v);
    // The 8 below the maximum becomes 2 after the division by 4.
    EXPECT_GE(smallest, largest - 2.0f - 1e-5f);
    EXPECT_NEAR(smallest, largest - 2.0f, 1e-5f); // the floor is reached somewhere
}

// The periodic form: the denominator is n, so the window of 4 peaks at its third value, and the
// window of one value is 0.
TEST(WhisperMelSpectrogram, PeriodicHannWindowOfSmallLengths) {
    const struct {
        int64_t n;
        std::vector<float> window;
    } cases[] = {{0, {}}, {1, {0.0f}}, {4, {0.0f, 0.5f, 1.0f, 0.5f}}};
    for (const auto& c : cases) {
        const auto window = makePeriodicHannWindow(c.n);
        ASSERT_EQ(window.size(), c.window.size()) << c.n;
        for (size_t i = 0; i < window.size(); ++i)
            EXPECT_NEAR(window[i], c.window[i], 1e-7f) << c.n << ", " << i;
    }
    EXPECT_EQ(WhisperMelSpectrogram().hannWindow(), makePeriodicHannWindow(400));
}

TEST(WhisperMelSpectrogram, FilterbankTrianglesHaveUnitArea) {
    const auto filters = WhisperMelSpectrogram::makeMelFilterbank(400, 128, 16'000, 0.0f, 8'000.0f);
    ASSERT_EQ(filters.size(), 128u * 201u);
    // Bin 0 lies at 0 Hz, the lower edge of the first triangle, where the weight is 0.
    EXPECT_EQ(filters[0], 0.0f);
    // Single triangles are sampled coarsely; on average over the wide bands each has unit area.
    double area = 0.0;
    // Bins are 16,000 / 400 = 40 Hz apart, so weight x 40 summed over a row approximates its area.
    // The range covers rows 60 to 126, which is 67 bands.
    for (size_t i = 60 * 201; i < 127 * 201; ++i) area += filters[i] * 40.0;
    EXPECT_NEAR(area / static_cast<double>(127 - 60), 1.0, 0.02);
}

} // namespace
} // namespace corvandeli

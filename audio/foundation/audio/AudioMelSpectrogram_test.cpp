/*
 * Checks the log-mel front end with synthetic input: zeros for frame counts and floors, sine tones
 * for layout, streaming and band placement. The tests feed a spectrogram a span of samples and
 * compare the returned counts and values with numbers worked out by hand or with another call on
 * related input. Most lean on the constructor's defaults, so 128 bands, a transform of 512, a hop
 * of 160 and a window of 400 appear below as literals and must change together with those
 * defaults.
 */
#include "audio/foundation/audio/AudioMelSpectrogram.hpp"

#include "platform/audio/SampleRate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

using Padding = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

// Sine of amplitude 0.5 starting at phase 0. The phase is computed from the index in double
// precision, so it does not drift over a long signal as a running float sum would.
std::vector<float> tone(double hz, int64_t count, double rate = kSpeechSampleRate) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return samples;
}

// The two modes count differently. Centre counts follow 1 + (n + 112) / 160 in whole numbers, 112
// being 512 - 400, so 16,000 samples make 101 frames. A pre-padded buffer must hold a whole
// transform: 1 + (16,000 - 512) / 160 = 97, and 300 samples hold none.
TEST(AudioMelSpectrogram, FrameCounts) {
    AudioMelSpectrogram mel;
    // A case may not ask for more than this one second, since first() needs a count within the
    // span.
    const std::vector<float> second(kSpeechSampleRate, 0.0F);
    const struct {
        int64_t samples;
        Padding padding;
        int64_t melLength;
    } cases[] = {
        {16'000, Padding::center, 101}, {16'000, Padding::prePadded, 97}, {1, Padding::center, 1},
        {300, Padding::prePadded, 0},   {512, Padding::prePadded, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto result = mel.computeFlatTransposed(
            std::span(second).first(static_cast<std::size_t>(c.samples)), 0.0F, c.padding);
        EXPECT_EQ(result.melLength, c.melLength);
        // A result without frames still reports one, so mel has 128 values and not 0.
        EXPECT_EQ(result.numFrames, std::max<int64_t>(c.melLength, 1));
        EXPECT_EQ(std::ssize(result.mel), 128 * result.numFrames);
    }
    const auto empty = mel.computeFlatTransposed({}, 0.0F);
    // No samples give no frames, although the centre formula alone would give 1 + 112 / 160 = 1.
    // The row reported holds plain zeros, not the log of the floor, so melLength is what tells it
    // from real output.
    EXPECT_EQ(empty.melLength, 0);
    EXPECT_EQ(empty.numFrames, 1);
    EXPECT_EQ(empty.mel, std::vector<float>(128, 0.0F));
}

TEST(AudioMelSpectrogram, SilenceGivesTheLogOfTheFloor) {
    const std::vector<float> silence(4'000, 0.0F);
    // The defaults add the floor; the narrow-band settings clamp to it.
    AudioMelSpectrogram defaults;
    // Zero energy plus the floor leaves its natural logarithm: ln(5.9604645e-8) = -16.635532.
    for (const float v : defaults.computeFlatTransposed(silence, 0.0F).mel) ASSERT_FLOAT_EQ(v, -16.635532F);
    AudioMelSpectrogram narrowBand(8'000, 23, 256, 80, 200, 0.0F, 1, 1e-10F, Floor::clamped, true);
    for (const float v : narrowBand.computeFlatTransposed(silence, 0.0F, Padding::prePadded).mel)
        ASSERT_FLOAT_EQ(v, -23.025851F);
}

TEST(AudioMelSpectrogram, PaddedAndExpectedFrames) {
    AudioMelSpectrogram padded(kSpeechSampleRate, 128, 512, 160, 400, 0.97F, 4);
    const auto audio = tone(440.0, 160 * 4 + 1 - 112); // 5 frames in centre mode
    // 529 samples give 1 + (529 + 112) / 160 = 5 frames, which padTo 4 rounds up to 8.
    const auto result = padded.computeFlatTransposed(audio, 0.0F);
    EXPECT_EQ(result.melLength, 5);
    EXPECT_EQ(result.numFrames, 8);
    for (int64_t i = 5 * 128; i < 8 * 128; ++i) ASSERT_EQ(result.mel[static_cast<std::size_t>(i)], 0.0F);
    // Frame 4, the last real one, still catches the end of the tone and so rises above the floor's
    // -16.64.
    EXPECT_GT(result.mel[4 * 128 + 5], -16.0F);

    AudioMelSpectrogram mel;
    const auto extra = mel.computeFlatTransposed(audio, 0.0F, Padding::center, 12);
    // A requested count becomes melLength too, so the extra frames are computed from silence
    // instead of staying 0 as the padTo frames do.
    EXPECT_EQ(extra.melLength, 12);
    // Frame 11 starts at 56 + 1760, past the end of the 1041-sample padded signal.
    for (int64_t m = 0; m < 128; ++m)
        ASSERT_FLOAT_EQ(extra.mel[static_cast<std::size_t>(11 * 128 + m)], -16.635532F);
}

TEST(AudioMelSpectrogram, BandMajorHoldsTheSameValues) {
    AudioMelSpectrogram mel;
    const auto audio = tone(1'000.0, 3'200);
    // The default mode is centre, the one computeFlat uses, which makes the two calls comparable.
    const auto frames = mel.computeFlatTransposed(audio, 0.0F);
    const auto bands = mel.computeFlat(audio, 0.0F);
    ASSERT_EQ(frames.melLength, bands.melLength);
    for (int64_t f = 0; f < frames.numFrames; ++f) {
        for (int64_t m = 0; m < 128; ++m) {
            ASSERT_EQ(frames.mel[static_cast<std::size_t>(f * 128 + m)],
                      bands.mel[static_cast<std::size_t>(m * bands.numFrames + f)]);
        }
    }
}

TEST(AudioMelSpectrogram, PreEmphasisContinuesAcrossCalls) {
    AudioMelSpectrogram mel;
    const auto audio = tone(700.0, 4'800);
    const std::span<const float> all(audio);
    const auto joined = mel.computeFlatTransposed(all, 0.0F, Padding::prePadded);
    // 1,600 samples are exactly 10 hops, so both calls place their windows on the same samples; a
    // cut off the hop grid would shift them. audio[1'599] is the sample just before the block.
    const auto second = mel.computeFlatTransposed(all.subspan(1'600), audio[1'599], Padding::prePadded);
    // The second block starts 10 hops in: its frames are the joined call's frames 10 onwards.
    ASSERT_EQ(second.melLength + 10, joined.melLength);
    for (int64_t i = 0; i < second.melLength * 128; ++i) {
        ASSERT_EQ(second.mel[static_cast<std::size_t>(i)],
                  joined.mel[static_cast<std::size_t>(i + 10 * 128)]);
    }
    // A padded first frame already reaches the block's first sample, so the emphasis filter there
    // depends on the sample carried in from before the block.
    const auto warm = mel.computeFlatTransposed(all.subspan(1'600), audio[1'599]);
    const auto cold = mel.computeFlatTransposed(all.subspan(1'600), 0.0F);
    EXPECT_NE(cold.mel, warm.mel);
}

TEST(AudioMelSpectrogram, WindowsAndFilterbank) {
    AudioMelSpectrogram symmetric;
    const auto& w = symmetric.getHannWindow();
    ASSERT_EQ(w.size(), 400U);
    EXPECT_EQ(w[0], 0.0F);
    EXPECT_NEAR(w[399], 0.0F, 1e-6F);
    // The symmetric window spans 399 steps, so its peak falls between samples 199 and 200 and both
    // stay just under 1.
    EXPECT_GT(w[199], 0.9999F);
    EXPECT_NEAR(w[199], w[200], 1e-6F);
    AudioMelSpectrogram periodic(kSpeechSampleRate, 128, 512, 160, 400, 0.0F, 1, 1e-10F, Floor::clamped,
                                 true);
    // The periodic window spans 400 steps, which puts the peak exactly on sample 200.
    EXPECT_FLOAT_EQ(periodic.getHannWindow()[200], 1.0F);

    const auto& bank = symmetric.getFilterbank();
    ASSERT_EQ(bank.size(), 128U * 257U);
    // A 1 kHz tone is loudest in the band whose peak lies at bin 32 (1000 Hz).
    const auto result = symmetric.computeFlatTransposed(tone(1'000.0, 8'000), 0.0F);
    // Frame 20 lies well inside the 8,000 samples, clear of the padding at both ends.
    const float* frame = result.mel.data() + 20 * 128;
    const auto loudest = std::max_element(frame, frame + 128) - frame;
    // Bins are 16,000 / 512 = 31.25 Hz apart, so 1000 Hz is column 32 of a 257-weight row.
    int64_t peakBand = 0;
    for (int64_t m = 1; m < 128; ++m)
        if (bank[static_cast<std::size_t>(m * 257 + 32)] >
            bank[static_cast<std::size_t>(peakBand * 257 + 32)])
            peakBand = m;
    // One band of slack, because the window spreads the tone over neighbouring bins.
    EXPECT_LE(std::abs(loudest - peakBand), 1);
}

TEST(AudioMelSpectrogram, BatchForm) {
    AudioMelSpectrogram mel;
    EXPECT_EQ(mel.compute(std::vector<float>(100, 0.0F)).melLength, 0);
    // 720 samples give a frame for the first 400 and one for each further 160.
    const auto batch = mel.compute(std::vector<float>(400 + 160 * 2, 0.0F));
    EXPECT_EQ(batch.melLength, 3);
    ASSERT_EQ(batch.mel.size(), 1U);
    ASSERT_EQ(batch.mel[0].size(), 128U);
    EXPECT_FLOAT_EQ(batch.mel[0][7][2], -16.635532F);

    // Audio less than a hop short of one window (241 samples on) gets a frame, silence after it.
    EXPECT_EQ(mel.compute(std::vector<float>(240, 0.0F)).melLength, 0);
    auto shortAudio = tone(440.0, 300);
    const auto cut = mel.compute(shortAudio);
    ASSERT_EQ(cut.melLength, 1);
    shortAudio.resize(400, 0.0F); // what lies past the end adds nothing to the frame
    const auto whole = mel.compute(shortAudio);
    ASSERT_EQ(whole.melLength, 1);
    for (size_t m = 0; m < 128; ++m) EXPECT_FLOAT_EQ(cut.mel[0][m][0], whole.mel[0][m][0]) << m;
}

} // namespace
} // namespace corvandeli

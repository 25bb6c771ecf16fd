#pragma once

// Test support: what a rate conversion keeps and what it folds into the band, measured as a
// Hann-windowed FFT over one-second frames measures it. Play a tone inside the band beside one
// above the target's half rate, then compare the level at the fold (for 16 kHz samples, a 10 kHz
// tone folds to 16 − 10 = 6 kHz) with the level of the tone inside the band.
//
//   const auto played = twoTones(48'000, 3 * 48'000, {1'000, 0.1}, {10'000, 0.3});
//   ...
//   const ToneFold fold = measureFold(track, 16'000, {1'000, 0.1}, 6'000);
//   EXPECT_LT(fold.worstBelowToneDb, -90);   // over fold.steadyFrames one-second frames

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace platform::audio::testing {

struct Tone {
    double frequency = 0; // Hz
    double amplitude = 0; // of the sine, full scale 1
};

// The level at `frequency` of each whole one-second frame of `samples` (one channel at
// `sampleRate`), frames side by side from the first sample: the largest magnitude of the
// Hann-windowed DFT within one bin of the frequency, in dB of a sine's amplitude (a bin-centred
// sine of amplitude 1 reads 0 dB, one of 0.1 reads −20 dB); −400 dB for nothing at all.
[[nodiscard]] std::vector<double> toneLevels(std::span<const float> samples, double sampleRate,
                                             double frequency);

// `frames` samples at `sampleRate` of the two sines added, faded in and out over 20 ms (a raised
// cosine), so that neither end spreads over the band.
[[nodiscard]] std::vector<float> twoTones(double sampleRate, int64_t frames, Tone first, Tone second);

struct ToneFold {
    // The one-second frames in which `tone` is heard at its level (within 0.5 dB).
    int64_t steadyFrames = 0;
    // Over those frames, the highest level at the fold less the tone's level, in dB.
    double worstBelowToneDb = -std::numeric_limits<double>::infinity();
    // The lowest and highest level of the tone over those frames, in dB of its amplitude.
    double toneLowestDb = 0;
    double toneHighestDb = 0;
};

// How loud the fold at `foldFrequency` is beside `tone` in `samples` (one channel at
// `sampleRate`), over the frames where the tone plays at its level.
[[nodiscard]] ToneFold measureFold(std::span<const float> samples, double sampleRate, Tone tone,
                                   double foldFrequency);

} // namespace platform::audio::testing

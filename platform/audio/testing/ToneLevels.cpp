/*
 * Generates two-tone test signals and measures how loud chosen frequencies are, second by second.
 * measureFold runs toneLevels twice over the same samples, once for the tone and once for its
 * fold, and compares the results frame by frame in decibels.
 */
#include "platform/audio/testing/ToneLevels.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace platform::audio::testing {

namespace {

// The magnitude of bin `bin` of the Hann-windowed DFT of `frame`, scaled so that a bin-centred
// sine reads its amplitude: 2 |X| / Σw.
double binAmplitude(std::span<const float> frame, int64_t bin) {
    const auto n = std::ssize(frame);
    if (bin < 0 || bin > n / 2) return 0;
    std::complex<double> sum = 0;
    double weights = 0;
    const double step = -2.0 * std::numbers::pi * static_cast<double>(bin) / static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
        // The periodic Hann window, as FFT analysers use it.
        const double weight =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        const double angle = step * static_cast<double>(i);
        sum += weight * static_cast<double>(frame[static_cast<std::size_t>(i)]) *
               std::complex<double>(std::cos(angle), std::sin(angle));
        weights += weight;
    }
    // A sine of amplitude 0.5 over 48000 samples has weights summing to 24000 and a bin magnitude
    // of 6000, so 2 × 6000 / 24000 gives 0.5 back.
    return 2.0 * std::abs(sum) / weights;
}

double decibels(double amplitude) {
    // The floor keeps silence finite, so levels can still be subtracted.
    return amplitude > 0 ? 20.0 * std::log10(amplitude) : -400.0;
}

} // namespace

std::vector<double> toneLevels(std::span<const float> samples, double sampleRate, double frequency) {
    const auto frameLength = static_cast<int64_t>(std::llround(sampleRate));
    std::vector<double> levels;
    // A zero length would never advance the loop below, and a single sample has Hann weight 0,
    // which makes the scaling 0 / 0.
    if (frameLength < 2) return levels;
    // One-second frames: bins are 1 Hz apart.
    const auto bin = static_cast<int64_t>(std::llround(frequency));
    // A trailing part of a second is dropped: 2.5 seconds give two levels.
    for (int64_t at = 0; at + frameLength <= std::ssize(samples); at += frameLength) {
        const auto frame =
            samples.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(frameLength));
        double loudest = 0;
        // The neighbours catch a tone that lies off the rounded bin. They also pick up a strong
        // tone up to 2 Hz away, because the Hann window spreads it into adjacent bins.
        for (int64_t b = bin - 1; b <= bin + 1; ++b) loudest = std::max(loudest, binAmplitude(frame, b));
        levels.push_back(decibels(loudest));
    }
    return levels;
}

std::vector<float> twoTones(double sampleRate, int64_t frames, Tone first, Tone second) {
    std::vector<float> samples(static_cast<std::size_t>(std::max<int64_t>(frames, 0)));
    const double fade = 0.02 * sampleRate;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const double edge = static_cast<double>(std::min(i, frames - 1 - i));
        // Raised-cosine fade over 20 ms at both ends, avoiding clicks that would spread into other
        // bins. At 48 kHz it rises from 0 through 0.5 at sample 480 to 1 at 960.
        const double envelope = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
        const double value = first.amplitude * std::sin(2.0 * std::numbers::pi * first.frequency * t) +
                             second.amplitude * std::sin(2.0 * std::numbers::pi * second.frequency * t);
        samples[static_cast<std::size_t>(i)] = static_cast<float>(envelope * value);
    }
    return samples;
}

ToneFold measureFold(std::span<const float> samples, double sampleRate, Tone tone, double foldFrequency) {
    const auto toneAt = toneLevels(samples, sampleRate, tone.frequency);
    const auto foldAt = toneLevels(samples, sampleRate, foldFrequency);
    const double played = decibels(tone.amplitude);
    ToneFold measured;
    for (std::size_t k = 0; k < toneAt.size(); ++k) {
        // Skips frames where the tone is silent, partial or altered in level: for amplitude 0.5,
        // about -6.02 dB, only -6.52 to -5.52 dB counts.
        if (std::abs(toneAt[k] - played) > 0.5) continue;
        measured.toneLowestDb =
            measured.steadyFrames == 0 ? toneAt[k] : std::min(measured.toneLowestDb, toneAt[k]);
        measured.toneHighestDb =
            measured.steadyFrames == 0 ? toneAt[k] : std::max(measured.toneHighestDb, toneAt[k]);
        ++measured.steadyFrames;
        // The largest difference is the worst frame: with the tone at -6 dB, folds at -86 and -66
        // dB give -80 and -60, and -60 wins.
        measured.worstBelowToneDb = std::max(measured.worstBelowToneDb, foldAt[k] - toneAt[k]);
    }
    return measured;
}

} // namespace platform::audio::testing

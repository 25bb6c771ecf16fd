#include "platform/audio/testing/RisingTone.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace platform::audio::testing {

namespace {

// Below this peak a stretch is taken for quiet: a coded track's silence is not exactly zero.
constexpr float kAudible = 0.05f;
// How far one half period may differ from their mean in a steady stretch of the tone, and the
// pitch of its two halves from each other, as parts of the pitch, beyond the tone's own rise.
constexpr double kSteadiness = 0.2;
constexpr double kPitchSteadiness = 0.03;

} // namespace

std::vector<float> RisingTone::samples(double sampleRate, int64_t frames, double amplitude) const {
    if (frames < 0 || !(sampleRate > 0)) throw std::invalid_argument("RisingTone: no such tone");
    std::vector<float> out(static_cast<std::size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        out[static_cast<std::size_t>(i)] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * (startFrequency_ * t + rise_ * t * t / 2.0)));
    }
    return out;
}

std::optional<double> RisingTone::momentAt(std::span<const float> recording, double sampleRate,
                                           int64_t from) const {
    const auto length = static_cast<int64_t>(std::llround(kWindowSeconds * sampleRate));
    if (from < 0 || length < 2 || from + length > std::ssize(recording)) return std::nullopt;
    const auto window = recording.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(length));
    float peak = 0;
    for (const float sample : window) peak = std::max(peak, std::abs(sample));
    if (!(peak >= kAudible)) return std::nullopt;

    // Where the tone crosses zero, between samples by linear interpolation.
    std::vector<double> crossings;
    for (std::size_t i = 1; i < window.size(); ++i) {
        const double before = window[i - 1];
        const double after = window[i];
        if ((before < 0) == (after < 0) || before == after) continue;
        crossings.push_back(static_cast<double>(i - 1) + before / (before - after));
    }
    if (crossings.size() < 8) return std::nullopt;
    // The frequency over crossings [first, last].
    const auto frequencyOver = [&](std::size_t first, std::size_t last) {
        return sampleRate * static_cast<double>(last - first) / (2.0 * (crossings[last] - crossings[first]));
    };
    const double frequency = frequencyOver(0, crossings.size() - 1);
    const double halfPeriod = sampleRate / (2.0 * frequency);
    // A gap or a jump of phase shows in one half period, a jump of the moment (audio lost between
    // two blocks) as two halves of different pitch.
    for (std::size_t i = 1; i < crossings.size(); ++i) {
        if (std::abs(crossings[i] - crossings[i - 1] - halfPeriod) > kSteadiness * halfPeriod)
            return std::nullopt;
    }
    const std::size_t half = crossings.size() / 2;
    if (std::abs(frequencyOver(0, half) - frequencyOver(half, crossings.size() - 1)) >
        kPitchSteadiness * frequency + rise_ * kWindowSeconds)
        return std::nullopt;
    // A linear rise: the mean frequency over the crossings is the one at their middle.
    const double middle =
        (static_cast<double>(from) + (crossings.front() + crossings.back()) / 2.0) / sampleRate;
    const double middleOfWindow =
        (static_cast<double>(from) + static_cast<double>(length) / 2.0) / sampleRate;
    // The moment at the crossings' middle, moved to the window's middle.
    return (frequency - startFrequency_) / rise_ + (middleOfWindow - middle);
}

} // namespace platform::audio::testing

#pragma once

// Two voices taking turns, made of tones that both diarizers' fixture models tell apart
// (header-only, for *_test.cpp files). The low voice holds 100 Hz and 500 Hz, the high voice
// 220 Hz and a louder 2,200 Hz: the offline fixture tells them by 60-160 Hz against 180-400 Hz,
// the live one by its band near 400 Hz against the one near 2,200 Hz.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace sorabeni::testing {

enum class ToneVoice { low, high, silence };

struct ToneVoiceTurn {
    ToneVoice voice;
    double seconds;
};

[[nodiscard]] inline std::vector<float> twoVoiceTones(const std::vector<ToneVoiceTurn>& turns,
                                                      double sampleRate) {
    std::vector<float> samples;
    for (const auto& turn : turns) {
        const auto count = static_cast<int64_t>(std::llround(turn.seconds * sampleRate));
        for (int64_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            const auto sine = [&](double hz) { return std::sin(2.0 * std::numbers::pi * hz * t); };
            double value = 0;
            switch (turn.voice) {
            case ToneVoice::low:
                value = 0.25 * sine(100.0) + 0.25 * sine(500.0);
                break;
            case ToneVoice::high:
                value = 0.1 * sine(220.0) + 0.35 * sine(2'200.0);
                break;
            case ToneVoice::silence:
                break;
            }
            samples.push_back(static_cast<float>(value));
        }
    }
    return samples;
}

} // namespace sorabeni::testing

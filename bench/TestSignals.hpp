// The signal the audio benchmarks feed: a tone with a little fixed noise, the same samples in
// every run so that runs compare.

#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace sorabeni::bench {

// `count` samples at `rate` Hz: a sine of `frequency` Hz at 0.3 plus noise of ±0.025 from a
// fixed linear congruential sequence.
inline std::vector<float> noiseAndTone(int64_t count, double rate, double frequency = 440.0) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    uint32_t state = 12345;
    for (int64_t i = 0; i < count; ++i) {
        state = state * 1664525U + 1013904223U;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.05;
        samples[static_cast<std::size_t>(i)] = static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate) + noise);
    }
    return samples;
}

} // namespace sorabeni::bench

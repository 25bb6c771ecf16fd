#pragma once

// Test support: generated audio, one channel of 32-bit float samples.
//
//   auto speech = platform::testing::concatenate({platform::testing::sineTone(440, 0.3, 16'000, 16'000),
//                                                 platform::testing::silence(8'000),
//                                                 platform::testing::sineTone(880, 0.3, 16'000, 16'000)});

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace platform::testing {

// `frames` samples of amplitude × sin(2π × frequency × i / sampleRate), i counted from 0
// (computed in double precision, then rounded to float).
[[nodiscard]] std::vector<float> sineTone(double frequency, double amplitude, double sampleRate,
                                          int64_t frames);

// `frames` zero samples.
[[nodiscard]] std::vector<float> silence(int64_t frames);

// The pieces one after the other.
[[nodiscard]] std::vector<float> concatenate(std::initializer_list<std::vector<float>> pieces);

} // namespace platform::testing

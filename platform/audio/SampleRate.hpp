#pragma once

// The rate of all audio the program works on after capture: what the recognisers and diarizers
// take in, what is buffered, recorded and played back. Every source is converted to it first.
//
//   const auto oneSecond = std::vector<float>(platform::audio::kSpeechSampleRate);

#include <cstdint>

namespace platform::audio {

inline constexpr int64_t kSpeechSampleRate = 16'000; // samples per second, mono

} // namespace platform::audio

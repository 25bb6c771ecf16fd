#pragma once

// The numbers the package's speech recognizers share: the sample rate they all take, and those of
// the transducer recognizers. Derived values are computed from the ones they depend on, so that
// they stay consistent when one changes.

#include "platform/audio/SampleRate.hpp"

#include <array>
#include <cmath>
#include <cstdint>

namespace corvandeli::ASRConstants {

inline constexpr int64_t sampleRate = platform::audio::kSpeechSampleRate;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int64_t maxModelSamples =
    static_cast<int64_t>(static_cast<double>(sampleRate) * maxDurationSeconds);
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int64_t melHopSize = 160;
inline constexpr int64_t encoderSubsampling = 8;
inline constexpr int64_t samplesPerEncoderFrame = melHopSize * encoderSubsampling;
inline constexpr double secondsPerEncoderFrame =
    static_cast<double>(samplesPerEncoderFrame) / static_cast<double>(sampleRate);
inline constexpr int64_t encoderHiddenSize = 1024;
inline constexpr int64_t decoderHiddenSize = 640;
inline constexpr int64_t standardOverlapFrames = 25;
inline constexpr double highWERThreshold = 0.15;
inline constexpr float minConfidence = 0.1F;
inline constexpr float maxConfidence = 1.0F;
inline constexpr std::array<int64_t, 3> punctuationTokens = {7883, 7952, 7948};

// ceil(samples / samplesPerEncoderFrame).
[[nodiscard]] inline int64_t calculateEncoderFrames(int64_t samples) {
    return static_cast<int64_t>(
        std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

// The integer part of rate x minimumAudioDurationSeconds.
[[nodiscard]] inline int64_t minimumRequiredSamples(int64_t sampleRate) {
    return static_cast<int64_t>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

} // namespace corvandeli::ASRConstants

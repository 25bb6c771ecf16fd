#pragma once

// The description of a block of linear PCM audio that a capture source hands out: the sample
// rate, the layout flags, the width of one sample and the channels per frame. The flag bits are
// those that stream readers test (float, big-endian, signed integer, packed, non-interleaved).
//
//   const AudioFormat format{.sampleRate = 48'000, .formatFlags = kAudioFormatFlagIsFloat,
//                            .bitsPerChannel = 32, .channelsPerFrame = 1};

#include <cstdint>

namespace platform::audio {

inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioFormat {
    double sampleRate = 0; // Hz; 0 when no device answers
    uint32_t formatFlags = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t channelsPerFrame = 0;

    bool operator==(const AudioFormat&) const = default;
};

} // namespace platform::audio

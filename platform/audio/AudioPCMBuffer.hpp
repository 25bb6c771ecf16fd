#pragma once

// A block of 32-bit float PCM audio with its format, as the packages pass platform audio buffers
// around: planar (all frames of channel 0, then of channel 1, ...) or interleaved.
//
//   AudioPCMBuffer buffer{.sampleRate = 48'000, .channelCount = 2, .frameLength = 480};
//   buffer.samples.resize(960);

#include <cstdint>
#include <span>
#include <vector>

namespace platform::audio {

struct AudioPCMBuffer {
    double sampleRate = 0;
    int64_t channelCount = 1;
    bool interleaved = false;
    int64_t frameLength = 0;
    // channelCount x frameLength samples; empty when the buffer carries no float data.
    std::vector<float> samples{};

    [[nodiscard]] bool hasFloatData() const noexcept {
        return channelCount > 0 && std::ssize(samples) >= channelCount * frameLength;
    }
    // The samples of one channel of a planar buffer.
    [[nodiscard]] std::span<const float> channel(int64_t index) const noexcept {
        return std::span<const float>(samples).subspan(static_cast<std::size_t>(index * frameLength),
                                                       static_cast<std::size_t>(frameLength));
    }
};

} // namespace platform::audio

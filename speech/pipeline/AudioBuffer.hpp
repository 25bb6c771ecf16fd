#pragma once

// The PCM buffer and format that the audio processor assembles files in: 32-bit float samples,
// one storage block per channel (non-interleaved) or one block of interleaved frames, a fixed
// frame capacity and a frame length that grows as frames are appended.
//
//   AVAudioPCMBuffer buffer(AVAudioFormat{.sampleRate = 16'000, .channelCount = 1}, 480'000);
//   buffer.appendFrames(block, 0, static_cast<uint32_t>(block.frameLength()));

#include "platform/audio/SampleRate.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace velonskrit {

struct AVAudioFormat {
    double sampleRate = platform::audio::kSpeechSampleRate;
    uint32_t channelCount = 1;
    bool isInterleaved = false;

    // Bytes of one frame in one storage block: 4 when non-interleaved, 4 per channel otherwise.
    [[nodiscard]] int64_t bytesPerFrame() const noexcept {
        return isInterleaved ? 4 * static_cast<int64_t>(channelCount) : 4;
    }
    bool operator==(const AVAudioFormat&) const = default;
};

class AVAudioPCMBuffer {
public:
    // Silence of `frameCapacity` frames (negative counts as 0), with frame length 0.
    AVAudioPCMBuffer(AVAudioFormat format, int64_t frameCapacity);

    [[nodiscard]] const AVAudioFormat& format() const noexcept { return format_; }
    [[nodiscard]] int64_t frameCapacity() const noexcept { return frameCapacity_; }
    [[nodiscard]] int64_t frameLength() const noexcept { return frameLength_; }
    // Clamped to 0 ... frameCapacity().
    void setFrameLength(int64_t frames) noexcept;

    // The storage of one channel: frameCapacity() floats when non-interleaved. Interleaved
    // buffers have one block of frameCapacity() × channels floats, reached as channel 0.
    [[nodiscard]] std::span<float> channelData(int64_t channel) noexcept;
    [[nodiscard]] std::span<const float> channelData(int64_t channel) const noexcept;
    [[nodiscard]] int64_t storageBlockCount() const noexcept { return std::ssize(channels_); }

    // Appends `count` frames of the source's first storage block from `startFrame` on behind the
    // last frame. False (and a log line) when the formats differ or the source is too short;
    // with too little room the frames that fit are appended and the result is true.
    bool appendFrames(const AVAudioPCMBuffer& source, int64_t startFrame, uint32_t count);

private:
    AVAudioFormat format_;
    int64_t frameCapacity_;
    int64_t frameLength_ = 0;
    std::vector<std::vector<float>> channels_;
};

} // namespace velonskrit

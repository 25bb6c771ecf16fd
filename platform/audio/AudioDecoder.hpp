#pragma once

// Decoding of any audio file the platform reads (AAC in MPEG-4, CAF, WAV...) to one channel of
// 32-bit float samples.

#include "platform/audio/AudioFileError.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace platform::audio {

struct DecodedAudio {
    int64_t sampleRate = 0;
    std::vector<float> samples; // one channel; several channels are mixed down
    [[nodiscard]] double durationSeconds() const {
        return sampleRate > 0 ? static_cast<double>(samples.size()) / static_cast<double>(sampleRate) : 0.0;
    }
};

// Decodes the first audio stream of the file, resampled to `sampleRate` (the file's own rate
// when 0). Encoder priming and the padding of the last codec frame are removed as the file's
// edit list asks. Throws AudioFileError:
// cannotOpen for a missing file or one that holds no audio stream, unsupportedFormat when no
// decoder exists, cannotRead for damaged data.
[[nodiscard]] DecodedAudio decodeAudioFile(const std::filesystem::path& path, int64_t sampleRate = 0);

// The same samples handed out in blocks as they are decoded, so that memory stays flat however
// long the file is; returns the samples' rate. The handler gets each block and the rate, and may
// throw, which ends the decoding with that error.
using DecodedBlockHandler = std::function<void(std::span<const float> samples, int64_t sampleRate)>;
int64_t decodeAudioFile(const std::filesystem::path& path, int64_t sampleRate,
                        const DecodedBlockHandler& onBlock);

} // namespace platform::audio

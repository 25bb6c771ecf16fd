#pragma once

// One buffer of a system-audio stream as the stream hands it to its reader: a validity flag, the
// number of samples (frames) it holds, an optional format description and an optional data block
// of raw bytes in the machine's byte order, interleaved frames. Readers check every part before
// they use it, as a buffer from a stream may lack any of them.

#include "platform/audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::audio {

struct SampleBuffer {
    bool isValid = true;
    int64_t numSamples = 0; // frames in the data block
    std::optional<AudioFormat> formatDescription;
    std::optional<std::vector<std::byte>> dataBuffer;
};

} // namespace platform::audio

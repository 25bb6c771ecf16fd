#pragma once

// The three builds of the end-of-utterance streaming model, with the window geometry each was
// exported for.

#include "audio/foundation/hub/Repo.hpp"

#include <cstdint>
#include <string>

namespace corvandeli {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkGeometry {
    int64_t chunkSamples = 0; // one encoder window at 16 kHz
    int64_t shiftSamples = 0; // advance after each window
    int64_t durationMs = 0;   // chunkSamples in milliseconds (630 for the 320 ms build)
    int64_t melFrames = 0;
    int64_t validOutputLen = 0; // encoder frames decoded per window
    int64_t preCacheSize = 0;   // third dimension of the feature pre-cache
    const char* modelSubdirectory = "";
};

[[nodiscard]] const StreamingChunkGeometry& geometry(StreamingChunkSize size) noexcept;
[[nodiscard]] Repo repo(StreamingChunkSize size) noexcept;

} // namespace corvandeli

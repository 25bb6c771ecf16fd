#pragma once

// The LS-EEND model's own description of its sizes, stored as the JSON text of the model
// metadata entry "config". Keys may be in snake case (frame_duration_seconds) or spelled like
// the fields; all sixteen are required.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvandeli {

struct LSEENDMetadata {
    int64_t chunkSize = 0;          // output frames per step; length of the valid-frame mask
    float frameDurationSeconds = 0; // seconds per output frame
    int64_t maxSpeakers = 0;        // columns of "probs"
    int64_t sampleRate = 0;
    int64_t maxNspks = 0; // second dimension of the decoder key-value state
    int64_t hopLength = 0;
    int64_t winLength = 0;
    int64_t nMels = 0;
    int64_t contextSize = 0; // mel frames of context on each side of a chunk
    int64_t subsampling = 0; // mel frames per output frame
    int64_t convDelay = 0;   // output frames by which the output lags the input
    int64_t nUnits = 0;
    int64_t nHeads = 0;
    int64_t encNLayers = 0;
    int64_t decNLayers = 0;
    int64_t convKernelSize = 0;

    // Throws LSEENDError (initializationFailed) naming a missing key, one of the wrong type or a
    // size no model can have (below 1; below 0 for contextSize and convDelay; above 32768, the
    // sample rate excepted; a hop longer than the FFT of the window), or text that is not a JSON
    // object.
    [[nodiscard]] static LSEENDMetadata fromJson(std::string_view text);
    // All sixteen fields, in declaration order, under the field names.
    [[nodiscard]] std::string toJson() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

} // namespace corvandeli

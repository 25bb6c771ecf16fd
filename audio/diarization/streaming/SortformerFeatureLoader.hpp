#pragma once

// The log-mel features of one whole recording, computed once and handed out chunk by chunk: the
// core frames, as much left context as exists and the full right context. A chunk is only
// produced when its whole look-ahead exists. Sizes are in mel frames (10 ms).

#include "audio/diarization/streaming/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvandeli {

class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> chunkFeatures; // frame-major, melFeatures per frame
        int64_t chunkLength = 0;          // frames
        int64_t leftOffset = 0;           // frames of left context
        int64_t rightOffset = 0;          // frames of right context
    };

    // `audio` at 16 kHz.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    [[nodiscard]] std::optional<Chunk> next();

    [[nodiscard]] int64_t numChunks() const noexcept { return numChunks_; }
    [[nodiscard]] int64_t featLength() const noexcept { return featLength_; }
    [[nodiscard]] int64_t featSeqLength() const noexcept { return featSeqLength_; }
    [[nodiscard]] const std::vector<float>& featSeq() const noexcept { return featSeq_; }

private:
    int64_t numChunks_ = 0;
    int64_t lc_;
    int64_t rc_;
    int64_t chunkLen_;
    int64_t melFeatures_;
    std::vector<float> featSeq_;
    int64_t featLength_ = 0;
    int64_t featSeqLength_ = 0;
    int64_t startFeat_ = 0;
    int64_t endFeat_ = 0;
};

} // namespace corvandeli

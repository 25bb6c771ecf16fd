#pragma once

// Local speaker segmentation of one chunk of 16 kHz audio: runs the chunked segmentation model
// and turns its per-frame powerset scores into 0/1 activity of three local speakers. The
// model's frames lie on a grid of 270 samples (0.016875 s at 16 kHz).

#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModel.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvandeli {

// [batch 1][frame][local speaker], each value 0.0 or 1.0.
using SpeakerActivity = std::vector<std::vector<std::vector<float>>>;

struct SegmentationResult {
    SpeakerActivity activity;
    platform::ml::MLDictionaryFeatureProvider rawOutput;
};

class SegmentationProcessor {
public:
    static constexpr int64_t kLocalSpeakers = 3;
    static constexpr int64_t kClasses = 7;
    // Class index to the local speakers active in it: none, each alone, then the three pairs.
    static constexpr std::array<std::array<bool, kLocalSpeakers>, kClasses> kPowerset{{
        {false, false, false},
        {true, false, false},
        {false, true, false},
        {false, false, true},
        {true, true, false},
        {true, false, true},
        {false, true, true},
    }};

    SegmentationProcessor();

    // Runs the model on the first `chunkSize` samples of the chunk (zero-padded when shorter).
    // Input "audio" [1, 1, chunkSize]; output "segments" [batch, frames, classes], batch 0 read.
    // A frame's class is the arg-max of its scores (the lowest index on ties). Throws
    // DiarizerError (memoryAllocationFailed; processingFailed for a missing "segments" output,
    // one with fewer than three dimensions, no batch, or a class count outside 1...7) and the
    // model's errors unchanged.
    [[nodiscard]] SegmentationResult segment(std::span<const float> audioChunk,
                                             const platform::ml::MLModel& model, int64_t chunkSize) const;

private:
    AppLogger logger_{"Segmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

} // namespace corvandeli

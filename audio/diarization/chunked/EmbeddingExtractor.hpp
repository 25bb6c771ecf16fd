#pragma once

// One 256-value speaker embedding per local-speaker activity mask of a chunk, from the chunked
// speaker embedding model. Model inputs: "waveform" [3, 160000] (row 0 holds the audio, repeated
// until 160000 samples when shorter; a longer audio runs on into rows 1 and 2) and "mask"
// [3, frames] (row 0 holds the mask over the frames that cover real audio, repeated like the
// audio). Output "embedding": its first 256 values.
//
// Keeps no state between calls; each call makes its own model arrays, so one extractor serves
// one caller at a time.

#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "platform/ml/MLModel.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvandeli {

class EmbeddingExtractor {
public:
    static constexpr int64_t kWaveformLength = 160000; // 10 s at 16 kHz
    static constexpr int64_t kEmbeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> wespeakerModel);

    // One embedding per mask, in mask order. A mask whose sum is below `minActivity` gets 256
    // zeros without a prediction, as does a prediction without an "embedding" output. Every
    // mask must have the length of the first (one value per segmentation frame). Throws
    // DiarizerError (memoryAllocationFailed; processingFailed for masks of differing lengths or
    // an embedding output of fewer than 256 values) and the model's errors unchanged.
    [[nodiscard]] std::vector<std::vector<float>>
    extractEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                      float minActivity) const;

    [[nodiscard]] const std::shared_ptr<const platform::ml::MLModel>& wespeakerModel() const noexcept {
        return wespeakerModel_;
    }

private:
    std::shared_ptr<const platform::ml::MLModel> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    ANEMemoryOptimizer memoryOptimizer_;
};

} // namespace corvandeli

#pragma once

// Fills a decoder key-value cache with the speaker context before generation: one decoder step
// per context row, or all rows in one prediction of the batched prefill model.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/magpie/MagpieKvCache.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli {

class MagpiePrefill {
public:
    explicit MagpiePrefill(std::shared_ptr<const platform::ml::MLModel> decoderStep);

    // One decoder-step prediction per row of `embeddings` (rows x width floats, row-major); each
    // step's cache outputs become the cache. Throws MagpieError inferenceFailed when the sizes
    // disagree, and passes prediction errors on.
    void prefillStepwise(std::span<const float> embeddings, int64_t rows, int64_t width,
                         const platform::ml::MLMultiArray& encoderOutput,
                         const platform::ml::MLMultiArray& encoderMask, MagpieKvCache& cache) const;

    // All rows in one prediction of `prefillModel`, loaded into the cache at position `rows`.
    static void prefillBatched(const platform::ml::MLModel& prefillModel, std::span<const float> embeddings,
                               int64_t rows, int64_t width, const platform::ml::MLMultiArray& encoderOutput,
                               const platform::ml::MLMultiArray& encoderMask, MagpieKvCache& cache);

    // A float32 zero array of `shape` and a float32 [1, n] mask that is 1 only at [0, 0]: the
    // encoder inputs of the unconditional guidance pass.
    [[nodiscard]] static std::pair<platform::ml::MLMultiArray, platform::ml::MLMultiArray>
    makeUnconditionalEncoderInputs(const std::vector<int64_t>& shape, int64_t n);

    static void zeroFillFloat32(const platform::ml::MLMultiArray& array);

private:
    AppLogger logger_;
    std::shared_ptr<const platform::ml::MLModel> decoderStep_;
};

} // namespace corvandeli

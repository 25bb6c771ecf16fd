#pragma once

// The compiled Sortformer model with the input arrays every prediction reuses, and one model
// step: a chunk of log-mel frames plus the speaker cache and FIFO in; speaker activity of
// [cache | FIFO | chunk], the chunk's frame embeddings and their count out. Copies share the
// model and the arrays; runMainModel writes those arrays, so its callers serialise it (the
// diarizer holds its lock).

#include "audio/diarization/streaming/SortformerConfig.hpp"
#include "audio/foundation/arrays/ANEMemoryOptimizer.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace corvandeli {

class SortformerModels {
public:
    struct MainModelOutput {
        std::vector<float> predictions;     // the model's speaker activity, in its element order
        std::vector<float> chunkEmbeddings; // the chunk's frame embeddings, in element order
        int64_t chunkLength = 0;            // valid embedding frames as the model reports them
    };

    // Makes the six zero-filled input arrays in the configuration's shapes. Throws DiarizerError
    // when an allocation fails.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::MLModel> main,
                     double compilationDuration);

    // The configuration's model from the package's model cache ("sortformer" under `cacheDirectory`,
    // by default the application-support models folder), downloading what is missing. Throws
    // SortformerError (modelLoadFailed) for a configuration without a variant, before anything is
    // touched, and the cache's download and load errors; platform::system::CancellationError once
    // `stop` is requested.
    [[nodiscard]] static SortformerModels
    loadFromHuggingFace(const SortformerConfig& config,
                        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
                        const DownloadUtils::ProgressHandler& progressHandler = {},
                        std::stop_token stop = {});
    // Loads a local model folder or package with all compute units. Load errors pass unchanged.
    [[nodiscard]] static SortformerModels load(const SortformerConfig& config,
                                               const std::filesystem::path& mainModelPath);

    // One step. Arguments longer than their input are cut, shorter ones zero-padded; lengths are
    // frame (or row) counts. Throws SortformerError (inferenceFailed) for a missing output and the
    // model's own errors unchanged.
    [[nodiscard]] MainModelOutput runMainModel(std::span<const float> chunk, int64_t chunkLength,
                                               std::span<const float> spkcache, int64_t spkcacheLength,
                                               std::span<const float> fifo, int64_t fifoLength,
                                               const SortformerConfig& config) const;

    [[nodiscard]] const std::shared_ptr<platform::ml::MLModel>& mainModel() const noexcept {
        return mainModel_;
    }
    [[nodiscard]] double compilationDuration() const noexcept { return compilationDuration_; }

private:
    std::shared_ptr<platform::ml::MLModel> mainModel_;
    double compilationDuration_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    platform::ml::MLMultiArray chunkArray_;
    platform::ml::MLMultiArray chunkLengthArray_;
    platform::ml::MLMultiArray fifoArray_;
    platform::ml::MLMultiArray fifoLengthArray_;
    platform::ml::MLMultiArray spkcacheArray_;
    platform::ml::MLMultiArray spkcacheLengthArray_;
};

} // namespace corvandeli

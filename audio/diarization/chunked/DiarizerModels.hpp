#pragma once

// The chunked diarizer's two compiled models: the local segmentation model
// ("pyannote_segmentation.mlmodelc") and the speaker embedding model ("wespeaker_v2.mlmodelc"),
// found in the diarizer repository's cache folder (downloaded when missing) or loaded from given
// folders. Copies share the two models.

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

namespace corvandeli {

// The package's name for the chunked diarizer; it has nothing in it.
struct CoreMLDiarizer {};

struct DiarizerModels {
    std::shared_ptr<const platform::ml::MLModel> segmentationModel;
    std::shared_ptr<const platform::ml::MLModel> embeddingModel;
    double compilationDuration = 0.0; // seconds the operation that produced the value took

    // The models root with the repository's folder "speaker-diarization" appended.
    [[nodiscard]] static std::filesystem::path defaultModelsDirectory();
    // Low-precision accumulation allowed; CPU and Neural Engine when the environment holds a
    // variable "CI" (any value), otherwise all compute units. Read on every call.
    [[nodiscard]] static platform::ml::MLModelConfiguration defaultConfiguration();

    // Both models from the cache: the loader works in the parent of `directory` (by default
    // defaultModelsDirectory()), so the models come from its sibling folder "speaker-diarization",
    // downloading what is missing; a damaged cache is purged and loaded once more by the loader.
    // Throws the loader's errors, and DiarizerError (modelDownloadFailed) when its answer lacks
    // one of the two models.
    [[nodiscard]] static DiarizerModels
    download(const std::optional<std::filesystem::path>& directory = std::nullopt,
             const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
             const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Both models from compiled model folders the caller already has, the segmentation model
    // first. Load errors pass unchanged.
    [[nodiscard]] static DiarizerModels
    load(const std::filesystem::path& segmentationPath, const std::filesystem::path& embeddingPath,
         const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt);
};

} // namespace corvandeli

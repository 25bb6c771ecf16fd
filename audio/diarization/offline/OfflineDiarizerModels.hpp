#pragma once

// The four compiled models of offline diarization and the PLDA variances, found in the diarizer
// repository's cache folder (downloaded when missing).

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "platform/ml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace corvandeli {

struct OfflineDiarizerModels {
    std::shared_ptr<const platform::ml::MLModel> segmentationModel; // "Segmentation.mlmodelc"
    std::shared_ptr<const platform::ml::MLModel> fbankModel;        // "FBank.mlmodelc"
    std::shared_ptr<const platform::ml::MLModel> embeddingModel;    // "Embedding.mlmodelc"
    std::shared_ptr<const platform::ml::MLModel> pldaRhoModel;      // "PldaRho.mlmodelc"
    std::vector<double> pldaPsi;                                    // from "plda-parameters.json"
    double compilationDuration = 0.0;                               // seconds the whole load took

    // Loads the three models for all compute units and the filter bank for the CPU from the
    // diarizer repository (variant "offline") under `directory` (the models root when absent),
    // downloading what is missing, then the PLDA variances. One attempt: the caller decides
    // whether a failure is worth a fresh download. Throws the loader's errors,
    // OfflineDiarizationError (modelNotLoaded naming "Segmentation", "Embedding", "PldaRho" or
    // "FBank" when the loader's answer lacks it) and the errors of loadPldaPsi.
    [[nodiscard]] static OfflineDiarizerModels
    load(const std::optional<std::filesystem::path>& directory = std::nullopt,
         const DownloadUtils::ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // The PLDA variance vector from the first of "plda-parameters.json", its copies in
    // "speaker-diarization", "speaker-diarization-coreml" and "speaker-diarization-offline" under
    // `directory`. Throws OfflineDiarizationError (processingFailed) when none exists;
    // ModelFileError (fileReadCorruptFile, with the file's path) when its JSON, structure or Base64
    // is wrong, fewer than 4 bytes decode or a value is not finite; platform::system::FileError
    // for an unreadable file.
    [[nodiscard]] static std::vector<double> loadPldaPsi(const std::filesystem::path& directory);

    // The package's models root (no repository folder).
    [[nodiscard]] static std::filesystem::path defaultModelsDirectory();
};

} // namespace corvandeli

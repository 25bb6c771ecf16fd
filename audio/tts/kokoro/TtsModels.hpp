#pragma once

// The loaded Kokoro acoustic models, one per length variant ("kokoro_21_5s.mlmodelc",
// "kokoro_21_15s.mlmodelc" in "<base>/Models/kokoro"), fetched from the Kokoro repository when
// missing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

struct TtsModels {
    using Variant = ModelNames::TTS::Variant;
    std::map<Variant, std::shared_ptr<platform::ml::MLModel>> kokoroModels;

    // Downloads what is missing and loads the requested variants (none or an empty set: both).
    // `directory`: the base folder (default the synthesis cache root). A load that finds the
    // first load that fails deletes the requested variants' bundles (never the rest of the Kokoro
    // folder) and loads once more; each model is then warmed up. Throws TTSError modelNotFound for a model
    // the load did not give, download and load errors unchanged.
    [[nodiscard]] static TtsModels download(const std::optional<std::set<Variant>>& variants,
                                            const std::optional<std::filesystem::path>& directory,
                                            platform::ml::MLComputeUnits computeUnits,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});
    // One prediction on zero inputs of the model's own shapes (and fresh noise when it takes
    // "source_noise"), its outputs dropped; a failure is only a warning.
    static void warmUp(const platform::ml::MLModel& model, Variant variant) noexcept;
};

// The last dimension of "input_ids", 124 when the model declares none usable.
[[nodiscard]] int64_t tokenLengthOfModel(const platform::ml::MLModel& model);
// The last dimension of "ref_s", 256 when the model declares none usable.
[[nodiscard]] int64_t referenceDimensionOfModel(const platform::ml::MLModel& model);

} // namespace corvandeli

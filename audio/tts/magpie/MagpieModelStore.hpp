#pragma once

// Owns everything the Magpie engine loads from the model folder: the text encoder, the optional
// batched prefill, the decoder step and the codec decoder, the constant tables and the local
// transformer's weights. load() first makes the files present (MagpieResourceDownloader). Each
// accessor hands out what was loaded, or throws MagpieError notInitialized. Calls are serialised.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/magpie/MagpieConstantsLoader.hpp"
#include "audio/tts/magpie/MagpieLocalTransformer.hpp"
#include "audio/tts/magpie/MagpieTypes.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

class MagpieModelStore {
public:
    using Model = std::shared_ptr<const platform::ml::MLModel>;

    MagpieModelStore(std::optional<std::filesystem::path> directory,
                     platform::ml::MLComputeUnits computeUnits, std::set<MagpieLanguage> preferredLanguages);

    // Returns at once when the text encoder is already loaded. Throws the downloader's errors,
    // MagpieError modelFileNotFound / corruptedModel (folder name, runtime's description), and
    // the constant and weight loaders' errors; what loaded before a failure stays.
    void load(std::stop_token stop = {});
    // Drops models, constants and weights; the repository folder stays known.
    void unload();

    [[nodiscard]] Model requireTextEncoder() const;
    [[nodiscard]] Model requireDecoderStep() const;
    [[nodiscard]] Model requireNanocodecDecoder() const;
    [[nodiscard]] Model requireDecoderPrefill() const;
    // The prefill model, or null: it is optional.
    [[nodiscard]] Model decoderPrefill() const;
    [[nodiscard]] bool hasDecoderPrefill() const;
    [[nodiscard]] std::shared_ptr<const MagpieConstantsBundle> requireConstants() const;
    [[nodiscard]] std::shared_ptr<const MagpieLocalTransformerWeights> requireLocalTransformerWeights() const;
    [[nodiscard]] std::filesystem::path requireRepoDirectory() const;

    // The model in folder / name, or nothing when it is optional and absent or unloadable.
    [[nodiscard]] Model loadOptionalModel(const std::filesystem::path& folder, std::string_view name,
                                          const platform::ml::MLModelConfiguration& configuration,
                                          bool required) const;

private:
    AppLogger logger_;
    mutable std::mutex mutex_; // serialises calls; guards everything below
    Model textEncoderModel_;
    Model decoderPrefillModel_;
    Model decoderStepModel_;
    Model nanocodecDecoderModel_;
    std::shared_ptr<const MagpieConstantsBundle> constantsBundle_;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformerWeights_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::MLComputeUnits computeUnits_;
    std::set<MagpieLanguage> preferredLanguages_;
};

} // namespace corvandeli

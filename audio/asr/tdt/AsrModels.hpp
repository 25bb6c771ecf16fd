#pragma once

// A loaded model set of the transducer recognizer: front end (preprocessor, and an encoder for a
// split front end), prediction network, joint network, an optional CTC head, the vocabulary and
// the version. The operations fetch a set from the model hub into the cache, check it, load it
// and read its vocabulary; every model file goes through the foundation's loader, which purges a
// damaged cache and fetches it once more.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/asr/common/AsrModelsError.hpp"
#include "audio/asr/common/ModelSetFolder.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

enum class AsrModelVersion { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

// "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa".
[[nodiscard]] std::string_view caseName(AsrModelVersion version) noexcept;
[[nodiscard]] Repo repo(AsrModelVersion version) noexcept;
[[nodiscard]] int64_t blankId(AsrModelVersion version) noexcept;
[[nodiscard]] int64_t encoderHiddenSize(AsrModelVersion version) noexcept;
[[nodiscard]] int64_t decoderLayers(AsrModelVersion version) noexcept;
// The preprocessor also encodes (tdtCtc110m).
[[nodiscard]] bool hasFusedEncoder(AsrModelVersion version) noexcept;
[[nodiscard]] bool isCtcOnly(AsrModelVersion version) noexcept;

struct AsrModels {
    using Model = std::shared_ptr<const platform::ml::MLModel>;
    using Vocabulary = std::map<int64_t, std::string>;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    Model encoder;      // absent for the fused front end
    Model preprocessor; // the fused front end's encoder as well
    Model decoder;
    Model joint;
    Model ctcHead; // only a tdtCtc110m set can have one
    platform::ml::MLModelConfiguration configuration;
    Vocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    [[nodiscard]] bool usesSplitFrontend() const noexcept { return version != AsrModelVersion::tdtCtc110m; }

    // The v2 required set.
    [[nodiscard]] static const ModelNames::NameSet& requiredModels();
    // File names of a version; the encoder is absent for the fused front end.
    [[nodiscard]] static std::optional<std::string> encoderFile(AsrModelVersion version, bool useInt4Encoder);
    [[nodiscard]] static std::string decoderFile(AsrModelVersion version);
    [[nodiscard]] static std::string jointFile(AsrModelVersion version);
    [[nodiscard]] static std::string vocabularyFile(AsrModelVersion version);

    // Fetches the set into `directory` (by default the version's cache folder) unless it is
    // complete there; with `force` the repository folder is removed first. Every file is loaded
    // once as a check. Returns the folder. Throws AsrModelsError (downloadFailed for ctcZhCn), the
    // loader's errors, and platform::system::FileError for a failed forced removal.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory, bool force,
                                          AsrModelVersion version, bool useInt4Encoder = false,
                                          const ProgressHandler& progress = {}, std::stop_token stop = {});
    // Loads the set of the repository folder beside `directory` (the loader works in its parent),
    // fetching what is missing. Throws AsrModelsError and the loader's errors.
    [[nodiscard]] static AsrModels
    load(const std::filesystem::path& directory,
         const std::optional<platform::ml::MLModelConfiguration>& configuration, AsrModelVersion version,
         bool useInt4Encoder = false, const ProgressHandler& progress = {}, std::stop_token stop = {});
    [[nodiscard]] static AsrModels
    downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                    AsrModelVersion version, bool useInt4Encoder = false,
                    const ProgressHandler& progress = {}, std::stop_token stop = {});
    [[nodiscard]] static AsrModels
    loadFromCache(const std::optional<platform::ml::MLModelConfiguration>& configuration,
                  AsrModelVersion version, const ProgressHandler& progress = {}, std::stop_token stop = {});
    [[nodiscard]] static AsrModels
    loadFromFolder(const std::optional<std::filesystem::path>& directory,
                   const std::optional<platform::ml::MLModelConfiguration>& configuration,
                   const ProgressHandler& progress = {}, std::stop_token stop = {});

    // Whether the repository folder beside `directory` holds every required model and the
    // vocabulary; nothing is opened.
    [[nodiscard]] static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                                          bool useInt4Encoder);
    // The version found in the folder's path (tdtCtc110m, v2, v3, tdtJa in that order; v3 when none).
    [[nodiscard]] static bool modelsExist(const std::filesystem::path& directory);
    // Whether the version's default folder holds models that load on the CPU; never throws.
    [[nodiscard]] static bool isModelValid(AsrModelVersion version, bool useInt4Encoder);
    // Token id to piece, from a JSON array or an object keyed by decimal ids. Throws AsrModelsError.
    [[nodiscard]] static Vocabulary loadVocabulary(const std::filesystem::path& directory,
                                                   AsrModelVersion version);
    [[nodiscard]] static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
    // cpuOnly when the environment holds "CI" (any value), else cpuAndNeuralEngine.
    [[nodiscard]] static platform::ml::MLModelConfiguration
    defaultConfiguration(bool allowLowPrecisionAccumulationOnGPU);
    // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", "unknown(<n>)".
    [[nodiscard]] static std::string computeUnitsName(platform::ml::MLComputeUnits units) {
        return corvandeli::computeUnitsName(units);
    }
};

} // namespace corvandeli

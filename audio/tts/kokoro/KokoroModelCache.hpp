#pragma once

// The compiled Kokoro models of one or more managers, with each variant's token capacity and
// the width of the voice reference vector. Loads what is missing through TtsModels::download
// (or the given downloader); never removes a model. Operations run one at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/kokoro/TtsModels.hpp"

namespace corvandeli {

class KokoroModelCache {
public:
    using Variant = ModelNames::TTS::Variant;
    using ModelMap = std::map<Variant, std::shared_ptr<platform::ml::MLModel>>;
    // Downloads and loads the given variants from `directory` (absent: the default).
    using Downloader = std::function<TtsModels(const std::set<Variant>& variants,
                                               const std::optional<std::filesystem::path>& directory,
                                               platform::ml::MLComputeUnits computeUnits)>;

    KokoroModelCache(std::optional<std::filesystem::path> directory,
                     platform::ml::MLComputeUnits computeUnits, Downloader downloader = {});

    // Each variant of `variants` (none or empty: both) ready. Throws TTSError modelNotFound
    // "<model folder>" for one the download did not give; download errors unchanged.
    void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> model(Variant variant);
    [[nodiscard]] int64_t tokenLength(Variant variant);
    // Throws TTSError modelNotFound "Kokoro reference embedding model not available" when no
    // model can be had.
    [[nodiscard]] int64_t referenceEmbeddingDimension();
    void registerPreloadedModels(const ModelMap& models);

    [[nodiscard]] ModelMap kokoroModels() const;
    [[nodiscard]] std::optional<int64_t> referenceDimension() const;

    // "5s" and "15s".
    [[nodiscard]] static std::string_view logName(Variant variant) noexcept;

private:
    void loadLocked(const std::optional<std::set<Variant>>& variants);
    std::shared_ptr<platform::ml::MLModel> referenceModelLocked() const;

    AppLogger logger_{"com.corvandeli.tts", "KokoroModelCache"};
    mutable std::recursive_mutex mutex_;
    ModelMap kokoroModels_;
    std::map<Variant, int64_t> tokenLengthCache_;
    ModelMap downloadedModels_;
    std::optional<int64_t> referenceDimension_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::MLComputeUnits computeUnits_;
    Downloader downloader_;
};

} // namespace corvandeli

#pragma once

// Owns the StyleTTS2 bundle once it is on disk: finds or downloads it, then hands out its models,
// symbol table and configuration. The text predictor and the decoder come in size buckets; every
// model is opened the first time it is asked for, with compute units fixed per kind (text
// predictor CPU and Neural Engine, diffusion step and decoder CPU and GPU, F0 and energy CPU
// only), and kept for the store's lifetime. Nothing is loaded before it is needed.
//
// Thread-safe: a model is looked up, opened and entered under one lock, so it is never opened
// twice. `load` does not hold the lock while the bundle downloads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/tts/styletts2/StyleTTS2BundleConfig.hpp"
#include "audio/tts/styletts2/StyleTTS2Vocab.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

namespace corvandeli {

class StyleTTS2ModelStore {
public:
    using Model = std::shared_ptr<platform::ml::MLModel>;

    // `directory` is the cache root handed to the downloader; none means the synthesis cache root.
    explicit StyleTTS2ModelStore(std::optional<std::filesystem::path> directory = std::nullopt);
    virtual ~StyleTTS2ModelStore() = default;
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    // The bundle folder: the one already known, else the downloader's (which fetches what is
    // missing). A failure leaves the store without a folder.
    std::filesystem::path load(const DownloadUtils::ProgressHandler& progressHandler = {},
                               std::stop_token stop = {});

    // The first bucket at least `count`; the largest when `count` exceeds them all.
    [[nodiscard]] static int64_t textPredictorBucket(int64_t count) noexcept;
    [[nodiscard]] static int64_t decoderBucket(int64_t count) noexcept;

    // Throw StyleTTS2Error invalidConfiguration for a size that is no bucket, modelNotFound
    // "StyleTTS2 repo not loaded" before `load`, modelNotFound with the relative path of a model
    // folder that is missing, and the runtime's errors unchanged.
    [[nodiscard]] Model textPredictor(int64_t bucket);
    [[nodiscard]] Model diffusionStep();
    [[nodiscard]] Model f0nEnergy();
    [[nodiscard]] Model decoder(int64_t bucket);

    // Locations only; nothing is tested. Throw modelNotFound "StyleTTS2 repo not loaded" before `load`.
    [[nodiscard]] std::filesystem::path vocabURL() const;
    [[nodiscard]] std::filesystem::path bundleConfigURL() const;
    [[nodiscard]] std::filesystem::path repoRoot() const;

    // Read once, then cached for the store's lifetime (so the reference stays valid); errors as
    // StyleTTS2Vocab::load and StyleTTS2BundleConfig::load. The configuration is not validated here.
    [[nodiscard]] const StyleTTS2Vocab& vocab();
    [[nodiscard]] const StyleTTS2BundleConfig& bundleConfig();

    // Opens the model at `relativePath` inside the bundle with `computeUnits`, logging its load
    // time under `label`. Not cached: the getters above cache.
    [[nodiscard]] Model loadModel(std::string_view relativePath, platform::ml::MLComputeUnits computeUnits,
                                  std::string_view label);

protected:
    // The runtime's loader; tests put models of their own in its place.
    [[nodiscard]] virtual Model openModel(const std::filesystem::path& location,
                                          const platform::ml::MLModelConfiguration& configuration);

private:
    [[nodiscard]] std::filesystem::path repoRootLocked() const;
    [[nodiscard]] Model loadModelLocked(std::string_view relativePath,
                                        platform::ml::MLComputeUnits computeUnits, std::string_view label);

    AppLogger logger_{"com.corvandeli.tts", "StyleTTS2ModelStore"};
    mutable std::mutex mutex_; // guards every field below
    std::map<int64_t, Model> textPredictorModels_;
    Model diffusionStepModel_;
    Model f0nEnergyModel_;
    std::map<int64_t, Model> decoderModels_;
    std::optional<std::filesystem::path> repoRootDirectory_;
    std::optional<StyleTTS2Vocab> cachedVocab_;
    std::optional<StyleTTS2BundleConfig> cachedBundleConfig_;
    std::optional<std::filesystem::path> directory_;
};

} // namespace corvandeli

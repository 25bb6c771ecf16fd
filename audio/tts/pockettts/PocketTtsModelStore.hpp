#pragma once

// Owns what PocketTTS synthesis loads for one language pack and precision: the four step models,
// the output names found in their descriptions, the constants (BOS embedding, text table,
// tokenizer), the voices fetched so far and, for voice cloning only, the codec encoder. Nothing
// is unloaded. The store counts as loaded only when every piece is there: a load that failed
// part-way is completed by the next loadIfNeeded, which loads only what is missing.
//
//   PocketTtsModelStore store(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
//   store.loadIfNeeded();
//   auto voice = store.voiceData("alba");
//
// Safe to use from several threads; loads run one at a time and block their caller.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "audio/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "audio/tts/pockettts/PocketTtsMimiKeys.hpp"
#include "audio/tts/pockettts/PocketTtsTypes.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli {

class PocketTtsModelStore {
public:
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision);

    [[nodiscard]] PocketTtsLanguage language() const noexcept { return language_; }
    [[nodiscard]] PocketTtsPrecision precision() const noexcept { return precision_; }
    [[nodiscard]] const std::optional<std::filesystem::path>& directory() const noexcept {
        return directory_;
    }

    // Fetches the pack when needed and loads what is missing. Returns at once when everything is
    // there. Errors of the fetch, of model loading, of discovery and of the constants pass through.
    void loadIfNeeded(std::stop_token stop = {});
    [[nodiscard]] bool isLoaded() const;

    // Each throws PocketTTSError (modelNotFound) with "PocketTTS <piece> not loaded" (or "... layer
    // keys not discovered", "PocketTTS repository not loaded") while the piece is missing.
    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> condStep() const;
    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> flowlmStep() const;
    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> flowDecoder() const;
    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> mimiDecoder() const;
    [[nodiscard]] std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    [[nodiscard]] PocketTtsLayerKeys condStepLayerKeys() const;
    [[nodiscard]] PocketTtsLayerKeys flowlmStepLayerKeys() const;
    [[nodiscard]] PocketTtsMimiKeys mimiDecoderKeys() const;
    [[nodiscard]] std::filesystem::path repositoryDirectory() const;

    // A named voice, fetched once per store and then served from memory.
    [[nodiscard]] std::shared_ptr<const PocketTtsVoiceData> voiceData(const std::string& name,
                                                                      std::stop_token stop = {});

    void loadMimiEncoderIfNeeded(std::stop_token stop = {});
    // Throws PocketTTSError (modelNotFound) "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."
    [[nodiscard]] std::shared_ptr<platform::ml::MLModel> mimiEncoder() const;
    // False until a load has set the language folder; then whether the encoder is on disk.
    [[nodiscard]] bool isMimiEncoderDownloaded() const;
    [[nodiscard]] PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile,
                                                std::stop_token stop = {}) const;
    [[nodiscard]] PocketTtsVoiceData cloneVoice(std::span<const float> samples,
                                                std::stop_token stop = {}) const;

private:
    struct Models {
        std::shared_ptr<platform::ml::MLModel> condStep, flowlmStep, flowDecoder, mimiDecoder;
    };

    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsLanguage language_;
    PocketTtsPrecision precision_;

    std::mutex loadMutex_;     // one load (pack or encoder) at a time
    mutable std::mutex mutex_; // guards every field below
    std::optional<Models> models_;
    std::shared_ptr<const PocketTtsConstantsBundle> constants_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiKeys_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::map<std::string, std::shared_ptr<const PocketTtsVoiceData>> voiceCache_;
    std::shared_ptr<platform::ml::MLModel> mimiEncoder_;
};

} // namespace corvandeli

#pragma once

// The public entry of the Kokoro engine: initialise once (downloading the models, or with models
// already loaded), then turn text into WAV bytes, a detailed result or a file, with a chosen or
// default voice. Not thread-safe: one operation at a time per manager; managers may share a
// model cache.
//
//   KokoroTtsManager manager("af_heart", 3, std::nullopt, MLComputeUnits::all, nullptr, std::nullopt);
//   manager.initialize();
//   const std::string wav = manager.synthesize("Hello there.", std::nullopt, 3);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/g2p/TtsPhoneticOverride.hpp"
#include "audio/tts/kokoro/KokoroModelCache.hpp"
#include "audio/tts/kokoro/KokoroSynthesisContext.hpp"
#include "audio/tts/kokoro/KokoroSynthesisRecords.hpp"
#include "audio/tts/kokoro/LexiconAssetManager.hpp"
#include "audio/tts/kokoro/TtsCustomLexicon.hpp"
#include "audio/tts/kokoro/TtsModels.hpp"

namespace corvandeli {

class KokoroTtsManager {
public:
    using Variant = ModelNames::TTS::Variant;

    // `modelCache` nullptr: a cache of the manager's own from `directory` and `computeUnits`.
    // `synthesisLoop`: runs the models per request; without one, KokoroSynthesizer::synthesize.
    KokoroTtsManager(std::string_view defaultVoice, int64_t defaultSpeakerId,
                     std::optional<std::filesystem::path> directory,
                     platform::ml::MLComputeUnits computeUnits, std::shared_ptr<KokoroModelCache> modelCache,
                     std::optional<TtsCustomLexicon> customLexicon, KokoroSynthesisLoop synthesisLoop = {});

    [[nodiscard]] bool isInitialized() const noexcept { return isInitialized_; }

    // Downloads and loads both model variants, then as initialize(models).
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    // Installs loaded models, fetches the lexicon asset once, caches the voices, loads the
    // vocabulary and lexicon. The first failure ends it and is passed on.
    void initialize(const TtsModels& models,
                    const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);

    // Throws TTSError modelNotFound "Kokoro model not initialized" before initialisation, the
    // speed's and the input check's processingFailed (KokoroSynthesizer::checkSpeed,
    // sanitizeInput), the voice download's error and the loop's.
    [[nodiscard]] std::string synthesize(std::string_view text,
                                         const std::optional<std::string>& voice = std::nullopt,
                                         int64_t speakerId = 0, float speed = 1.0F,
                                         std::optional<Variant> variantPreference = std::nullopt,
                                         bool applyPostProcessing = false);
    [[nodiscard]] KokoroSynthesizer::SynthesisResult
    synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                       int64_t speakerId = 0, float speed = 1.0F,
                       std::optional<Variant> variantPreference = std::nullopt,
                       bool applyPostProcessing = false);
    // Writes the WAV bytes to `outputURL` (replacing it; the folder must exist).
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt, int64_t speakerId = 0,
                          float speed = 1.0F, std::optional<Variant> variantPreference = std::nullopt,
                          bool applyPostProcessing = false);

    // Caches the voice first; nothing changes when that fails.
    void setDefaultVoice(std::string_view voice, int64_t speakerId);
    [[nodiscard]] const std::optional<TtsCustomLexicon>& customLexicon() const noexcept {
        return customLexicon_;
    }
    void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) { customLexicon_ = std::move(lexicon); }
    void cleanup();

    [[nodiscard]] const std::string& defaultVoice() const noexcept { return defaultVoice_; }
    [[nodiscard]] int64_t defaultSpeakerId() const noexcept { return defaultSpeakerId_; }
    [[nodiscard]] const std::set<std::string>& ensuredVoices() const noexcept { return ensuredVoices_; }
    [[nodiscard]] const std::shared_ptr<KokoroModelCache>& modelCache() const noexcept { return modelCache_; }

    // The voice a request uses: `voice` trimmed when not blank, else the default voice for the
    // default speaker id, else the voice list's entry |speakerId| mod 54. Throws TTSError
    // processingFailed for the one speaker id without an absolute value.
    [[nodiscard]] std::string resolveVoice(const std::optional<std::string>& voice, int64_t speakerId) const;
    // Trimmed; blank becomes "af_heart".
    [[nodiscard]] static std::string normalizeVoice(std::string_view voice);

private:
    void prepareVoices(const std::optional<std::set<std::string>>& preloadVoices);
    void ensureVoice(const std::string& voice);

    AppLogger logger_{"KokoroTtsManager"};
    std::shared_ptr<KokoroModelCache> modelCache_;
    std::unique_ptr<LexiconAssetManager> lexiconAssets_ = std::make_unique<LexiconAssetManager>();
    std::optional<TtsModels> ttsModels_;
    bool isInitialized_ = false;
    bool assetsReady_ = false;
    std::optional<std::filesystem::path> directory_;
    platform::ml::MLComputeUnits computeUnits_;
    std::string defaultVoice_;
    int64_t defaultSpeakerId_;
    std::set<std::string> ensuredVoices_;
    std::optional<TtsCustomLexicon> customLexicon_;
    KokoroSynthesisLoop synthesisLoop_;
};

} // namespace corvandeli

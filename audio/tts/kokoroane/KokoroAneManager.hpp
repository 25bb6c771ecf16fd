#pragma once

// The public entry of the neural-engine Kokoro engine, one per variant: text (English through the
// shared English G2P model word by word, Mandarin through the Mandarin front end) or a phoneme
// string becomes 24 kHz audio, as a detailed result or WAV bytes.
//
//   KokoroAneManager manager(KokoroAneVariant::english);
//   manager.initialize();
//   const auto wav = manager.synthesize("Hello there.");
//
// Thread-safe; operations may overlap (the store and the G2P model serialise their own work).

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/kokoroane/KokoroAneModelStore.hpp"
#include "audio/tts/kokoroane/KokoroAneSynthesizer.hpp"

namespace corvandeli {

class KokoroAneManager {
public:
    // `store` given: used as it is (the folder and compute units are then unused).
    explicit KokoroAneManager(KokoroAneVariant variant,
                              std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultUnits(),
                              std::shared_ptr<KokoroAneModelStore> store = nullptr);

    // Loads the store; for English also the shared English G2P files and model; then the voices.
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    [[nodiscard]] bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    [[nodiscard]] std::string defaultVoice() const;
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void unload();

    // Throws KokoroAneError audioConversionFailed when the WAV cannot be built, else as below.
    [[nodiscard]] std::string synthesize(std::string_view text,
                                         const std::optional<std::string>& voice = std::nullopt,
                                         float speed = KokoroAneConstants::defaultSpeed);
    [[nodiscard]] KokoroAneSynthesisResult
    synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                       float speed = KokoroAneConstants::defaultSpeed);
    [[nodiscard]] std::string synthesizePhonemes(std::string_view phonemes,
                                                 const std::optional<std::string>& voice = std::nullopt,
                                                 float speed = KokoroAneConstants::defaultSpeed);
    // The common body: store loaded, vocabulary, voice pack, ids, style rows, the stage chain.
    // Throws KokoroAneError inputProcessingFailed for a speed the synthesizer refuses (before any
    // work), "(empty input)" for a blank phoneme string and "no phoneme of '<phonemes>' is in the
    // vocabulary" when nothing is left to speak (after the voice and length checks).
    [[nodiscard]] KokoroAneSynthesisResult
    synthesizePhonemesDetailed(std::string_view phonemes,
                               const std::optional<std::string>& voice = std::nullopt,
                               float speed = KokoroAneConstants::defaultSpeed);
    // English text to phonemes. Throws KokoroAneError inputProcessingFailed "(empty input)" or
    // "G2P produced no phonemes for input '<text>'", and the G2P model's errors.
    [[nodiscard]] std::string phonemize(std::string_view text) const;

    [[nodiscard]] const std::shared_ptr<KokoroAneModelStore>& store() const noexcept { return store_; }
    [[nodiscard]] KokoroAneVariant variant() const noexcept { return variant_; }

private:
    AppLogger logger_{"KokoroAneManager"};
    std::shared_ptr<KokoroAneModelStore> store_;
    KokoroAneVariant variant_;
    mutable std::mutex mutex_; // guards defaultVoice_
    std::string defaultVoice_;
};

} // namespace corvandeli

#pragma once

// The one entry of PocketTTS synthesis: one language pack and precision, initialised once, then
// text to WAV bytes, to a detailed result, to a WAV file, to a stream of frames, or through a
// session fed piece by piece. It also clones voices from short recordings and reads and writes
// raw voice files, which needs no initialisation.
//
//   PocketTtsManager manager("alba", PocketTtsLanguage::english);
//   manager.initialize();
//   const auto wav = manager.synthesize("Hello there.");
//
// Safe to use from several threads; synthesis calls run side by side on the shared models and
// block their caller.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/pockettts/PocketTtsConstants.hpp"
#include "audio/tts/pockettts/PocketTtsModelStore.hpp"
#include "audio/tts/pockettts/PocketTtsSession.hpp"
#include "audio/tts/pockettts/PocketTtsSynthesizer.hpp"

namespace corvandeli {

class PocketTtsManager {
public:
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16);

    [[nodiscard]] PocketTtsLanguage language() const noexcept { return language_; }
    [[nodiscard]] bool isAvailable() const;

    // Fetches and loads the language pack; its error leaves the manager unavailable.
    void initialize(std::stop_token stop = {});

    // Every synthesis and session operation throws PocketTTSError (modelNotFound) "PocketTTS model
    // not initialized" before initialize() or after cleanup(). An absent voice is the default voice
    // at the time of the call. No seed is passed: every call sounds different.
    [[nodiscard]] std::vector<std::byte> synthesize(const std::string& text,
                                                    const std::optional<std::string>& voice = std::nullopt,
                                                    float temperature = PocketTtsConstants::temperature,
                                                    bool applyPostProcessing = true);
    [[nodiscard]] std::vector<std::byte> synthesize(const std::string& text,
                                                    const PocketTtsVoiceData& voiceData,
                                                    float temperature = PocketTtsConstants::temperature,
                                                    bool applyPostProcessing = true);
    [[nodiscard]] PocketTtsSynthesizer::SynthesisResult
    synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                       float temperature = PocketTtsConstants::temperature, bool applyPostProcessing = true);
    [[nodiscard]] std::unique_ptr<PocketTtsFrameStream>
    synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                        float temperature = PocketTtsConstants::temperature);
    [[nodiscard]] std::unique_ptr<PocketTtsFrameStream>
    synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                        float temperature = PocketTtsConstants::temperature);
    [[nodiscard]] std::unique_ptr<PocketTtsSession>
    makeSession(const std::optional<std::string>& voice = std::nullopt,
                std::optional<std::uint64_t> seed = std::nullopt,
                float temperature = PocketTtsConstants::temperature);
    [[nodiscard]] std::unique_ptr<PocketTtsSession>
    makeSession(const PocketTtsVoiceData& voiceData, std::optional<std::uint64_t> seed = std::nullopt,
                float temperature = PocketTtsConstants::temperature);

    // Synthesises first and then replaces the file in one step: a failure (also an uninitialised
    // manager) leaves an existing file as it was.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature,
                          bool applyPostProcessing = true);

    void setDefaultVoice(std::string voice);
    // Makes the manager unavailable; the store keeps its models for the next initialize().
    void cleanup();

    [[nodiscard]] bool isMimiEncoderDownloaded() const;
    // Load the codec encoder themselves (fetching it when missing); need no initialize().
    [[nodiscard]] PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile,
                                                std::stop_token stop = {});
    [[nodiscard]] PocketTtsVoiceData cloneVoice(std::span<const float> samples, std::stop_token stop = {});
    [[nodiscard]] PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile,
                                                const std::filesystem::path& saveTo,
                                                std::stop_token stop = {});
    // Raw voice files (the prompt only). Throws PocketTTSError (processingFailed) for a voice that
    // no voice file can hold, such as a built-in voice without prompt.
    void saveVoice(const PocketTtsVoiceData& voiceData, const std::filesystem::path& file) const;
    [[nodiscard]] PocketTtsVoiceData loadVoice(const std::filesystem::path& file) const;

    [[nodiscard]] const std::shared_ptr<PocketTtsModelStore>& modelStore() const noexcept {
        return modelStore_;
    }

private:
    void requireInitialized() const;
    [[nodiscard]] std::string chosenVoice(const std::optional<std::string>& voice) const;

    AppLogger logger_;
    std::shared_ptr<PocketTtsModelStore> modelStore_;
    PocketTtsLanguage language_;
    mutable std::mutex mutex_; // guards the two fields below
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

} // namespace corvandeli

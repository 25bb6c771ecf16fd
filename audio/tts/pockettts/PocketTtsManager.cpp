/*
 * Guards the speech pipeline with an initialised flag and fills in the default voice, while the
 * work itself is done by the shared model store, the synthesizer, the session and the voice
 * cloner. Synthesis and session calls first check the flag, then settle the voice, then pass the
 * store on. The mutex covers just the flag and the default voice and is held only for short reads
 * and writes, never during loading or synthesis. Cloning, saving and loading voices skip the flag,
 * so they also work before initialize() and after cleanup().
 */
#include "audio/tts/pockettts/PocketTtsManager.hpp"

#include <utility>

#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsVoiceCloner.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision)
    : logger_("PocketTtsManager"),
      modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision)),
      language_(language), defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    const std::scoped_lock lock(mutex_);
    return isInitialized_;
}

// The load runs without the mutex, so isAvailable() and setDefaultVoice() do not wait for it. If
// it throws, the flag is not touched and keeps the value it had.
void PocketTtsManager::initialize(std::stop_token stop) {
    modelStore_->loadIfNeeded(std::move(stop));
    {
        const std::scoped_lock lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// Takes the mutex through isAvailable(), so it must not be called with mutex_ held: std::mutex is
// not recursive. The answer holds only for the moment of the check; a cleanup() right after it
// does not stop a call that has already passed.
void PocketTtsManager::requireInitialized() const {
    if (!isAvailable()) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Returns a copy, so the caller can go on without the lock while another thread replaces the
// default voice. A given voice is returned without locking.
std::string PocketTtsManager::chosenVoice(const std::optional<std::string>& voice) const {
    if (voice) return *voice;
    const std::scoped_lock lock(mutex_);
    return defaultVoice_;
}

std::vector<std::byte> PocketTtsManager::synthesize(const std::string& text,
                                                    const std::optional<std::string>& voice,
                                                    float temperature, bool applyPostProcessing) {
    // Both the initialised check and the choice of voice happen in synthesizeDetailed(); only the
    // WAV bytes of its result are kept.
    return synthesizeDetailed(text, voice, temperature, applyPostProcessing).audio;
}

std::vector<std::byte> PocketTtsManager::synthesize(const std::string& text,
                                                    const PocketTtsVoiceData& voiceData, float temperature,
                                                    bool applyPostProcessing) {
    requireInitialized();
    // The std::nullopt is the seed.
    return PocketTtsSynthesizer::synthesize(modelStore_, text, voiceData, temperature, std::nullopt,
                                            applyPostProcessing)
        .audio;
}

PocketTtsSynthesizer::SynthesisResult
PocketTtsManager::synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice,
                                     float temperature, bool applyPostProcessing) {
    requireInitialized();
    // Read once, after the check, so the whole call uses one voice even if setDefaultVoice() runs
    // in the meantime.
    const std::string name = chosenVoice(voice);
    return PocketTtsSynthesizer::synthesize(modelStore_, text, name, temperature, std::nullopt,
                                            applyPostProcessing);
}

std::unique_ptr<PocketTtsFrameStream>
PocketTtsManager::synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice,
                                      float temperature) {
    requireInitialized();
    const std::string name = chosenVoice(voice);
    return PocketTtsSynthesizer::synthesizeStreaming(modelStore_, text, name, temperature);
}

std::unique_ptr<PocketTtsFrameStream>
PocketTtsManager::synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                      float temperature) {
    requireInitialized();
    return PocketTtsSynthesizer::synthesizeStreaming(modelStore_, text, voiceData, temperature);
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                std::optional<std::uint64_t> seed,
                                                                float temperature) {
    requireInitialized();
    PocketTtsSynthesizer::checkRequest(std::nullopt, temperature); // before the voice is fetched
    // The local keeps the voice data alive while make() reads it through the reference.
    const auto voiceData = modelStore_->voiceData(chosenVoice(voice));
    return PocketTtsSession::make(modelStore_, *voiceData, seed, temperature);
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                std::optional<std::uint64_t> seed,
                                                                float temperature) {
    requireInitialized();
    // The caller already holds the voice, so there is no fetch to guard with an early
    // checkRequest().
    return PocketTtsSession::make(modelStore_, voiceData, seed, temperature);
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature,
                                        bool applyPostProcessing) {
    // The old file stays until the new one is complete: removing it first would lose it whenever
    // the synthesis or the write fails.
    const auto wav = synthesize(text, voice, temperature, applyPostProcessing);
    // Reached only with a complete WAV in memory. An uninitialised manager, an unknown voice or a
    // failed synthesis throws above, before the output path is touched.
    platform::system::writeFileAtomically(outputURL, std::span<const std::byte>(wav));
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// Stores the name without looking it up. An unknown voice therefore shows up as an error in the
// next call that falls back on the default.
void PocketTtsManager::setDefaultVoice(std::string voice) {
    const std::scoped_lock lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Only the flag changes. Calls that are past their check run on, and modelStore_ stays in place,
// so outside holders of the pointer are not affected.
void PocketTtsManager::cleanup() {
    const std::scoped_lock lock(mutex_);
    isInitialized_ = false;
}

bool PocketTtsManager::isMimiEncoderDownloaded() const {
    return modelStore_->isMimiEncoderDownloaded();
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile, std::stop_token stop) {
    // The encoder has to be loaded before the store can clone. The token is copied here and moved
    // in the next line; copies share one stop state, so a single stop request reaches both steps.
    modelStore_->loadMimiEncoderIfNeeded(stop);
    return modelStore_->cloneVoice(audioFile, std::move(stop));
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples, std::stop_token stop) {
    modelStore_->loadMimiEncoderIfNeeded(stop);
    return modelStore_->cloneVoice(samples, std::move(stop));
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile, const fs::path& saveTo,
                                                std::stop_token stop) {
    // The stop token as second argument selects the overload without a target path. The file is
    // written only after cloning has succeeded; if saving then throws, the caller gets no voice
    // back.
    auto voice = cloneVoice(audioFile, std::move(stop));
    saveVoice(voice, saveTo);
    return voice;
}

void PocketTtsManager::saveVoice(const PocketTtsVoiceData& voiceData, const fs::path& file) const {
    // A prompt that disagrees with its frame count would be read back as another voice.
    if (voiceData.promptLength * PocketTtsVoiceCloner::voiceFileEmbeddingDim !=
        static_cast<int64_t>(voiceData.audioPrompt.size())) {
        throw PocketTTSError::processingFailed(
            "Voice prompt of " + std::to_string(voiceData.audioPrompt.size()) + " values does not hold " +
            std::to_string(voiceData.promptLength) + " frames of " +
            std::to_string(PocketTtsVoiceCloner::voiceFileEmbeddingDim));
    }
    PocketTtsVoiceCloner::saveVoice(voiceData.audioPrompt, file);
}

// Needs neither the store nor the flag, only the file.
PocketTtsVoiceData PocketTtsManager::loadVoice(const fs::path& file) const {
    return PocketTtsVoiceCloner::loadVoice(file);
}

} // namespace corvandeli

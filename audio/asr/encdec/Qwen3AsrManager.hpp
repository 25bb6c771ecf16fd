#pragma once

// The Qwen3 recognizer: Whisper-style log-mel features, an audio encoder run on chunks of 100
// frames, and a stateful decoder fed with a chat prompt in which the audio vectors stand at
// placeholder positions, then one token at a time, greedily. Its key/value cache lives in a state
// made for each call, so nothing of one transcription reaches the next.
//
// Thread-safe: transcriptions of one manager run one at a time (each holds the manager for its
// whole run); a load runs without holding it and swaps the models in at its end, so
// transcriptions meanwhile use the earlier models.

#include "audio/asr/encdec/Qwen3AsrConfig.hpp"
#include "audio/asr/encdec/Qwen3AsrModels.hpp"
#include "audio/asr/encdec/Qwen3RoPE.hpp"
#include "audio/asr/encdec/WhisperMelSpectrogram.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvandeli {

// What the streaming manager needs of a recognizer.
class Qwen3Recognizer {
public:
    virtual ~Qwen3Recognizer() = default;
    // `language`: a code or an English name; none for automatic detection.
    [[nodiscard]] virtual std::string transcribe(std::span<const float> audioSamples,
                                                 const std::optional<std::string>& language,
                                                 int64_t maxNewTokens) = 0;
};

class Qwen3AsrManager final : public Qwen3Recognizer {
public:
    Qwen3AsrManager();
    Qwen3AsrManager(const Qwen3AsrManager&) = delete;
    Qwen3AsrManager& operator=(const Qwen3AsrManager&) = delete;

    // Loads through Qwen3AsrModels::load and replaces the models; on failure the earlier ones stay.
    void loadModels(const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits);
    [[nodiscard]] std::optional<Qwen3AsrModels> models() const;

    // Throws Qwen3AsrError (generationFailed: "Audio too short to extract mel spectrogram", "Audio
    // is not finite: sample <i> of <n> is NaN" or the mel form of it,
    // "Models not loaded", "Empty prompt", a maxNewTokens below 1, a prompt beyond the cache;
    // encoderFailed; decoderFailed) and the runtime's errors.
    [[nodiscard]] std::string transcribe(std::span<const float> audioSamples,
                                         const std::optional<std::string>& language,
                                         int64_t maxNewTokens) override;
    [[nodiscard]] std::string transcribe(std::span<const float> audioSamples,
                                         const std::optional<Qwen3AsrConfig::Language>& language,
                                         int64_t maxNewTokens);
    // From a spectrogram of at least 128 rows (when it has rows at all).
    [[nodiscard]] std::string transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                         const std::optional<std::string>& language, int64_t maxNewTokens);

    [[nodiscard]] static std::vector<int32_t>
    buildPrompt(int64_t audioVectorCount, const std::optional<Qwen3AsrConfig::Language>& language);
    // Generated ids to text: what follows the transcript marker, through the byte-level mapping.
    [[nodiscard]] static std::string detokenize(std::span<const int32_t> tokens,
                                                const std::map<int64_t, std::string>& vocabulary);

private:
    [[nodiscard]] std::string transcribeLocked(const std::vector<std::vector<float>>& melSpectrogram,
                                               const std::optional<std::string>& language,
                                               int64_t maxNewTokens);
    [[nodiscard]] std::vector<std::vector<float>>
    encodeAudio(const Qwen3AsrModels& models, const std::vector<std::vector<float>>& mel) const;
    [[nodiscard]] std::vector<int32_t> generate(const Qwen3AsrModels& models,
                                                const std::vector<float>& embedded, int64_t promptLength,
                                                int64_t maxNewTokens) const;

    mutable std::mutex mutex_; // guards models_ and melExtractor_'s scratch; held for a whole transcription
    std::optional<Qwen3AsrModels> models_;
    Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

} // namespace corvandeli

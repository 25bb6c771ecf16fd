#pragma once

// Mandarin recognition of up to 15 s with the CTC-only model set (preprocessor, encoder, CTC
// decoder) and a greedy CTC decoder. The models always see exactly 240,000 samples: shorter audio
// is padded with zeros, longer audio is cut (with a warning naming both lengths). Operations of
// one manager run one at a time; the models are never changed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "audio/asr/common/ParakeetLanguageModels.hpp"
#include "audio/foundation/common/ASRConstants.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

using CtcZhCnModels = ParakeetLanguageModels<CtcZhCnConfig>;

class CtcZhCnManager {
public:
    CtcZhCnManager(ParakeetLanguageModelSet models, int64_t maxAudioSamples = 240000,
                   int64_t sampleRate = ASRConstants::sampleRate);

    // Downloads the set into its default cache folder when missing, then loads it.
    [[nodiscard]] static std::unique_ptr<CtcZhCnManager>
    load(bool useInt8Encoder,
         const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
         const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stop = {});

    // `audioLength` (none: the sample count) goes to the preprocessor capped at 240,000. Throws
    // ASRError (invalidAudioData for a sample that is not finite, processingFailed) and the model
    // runtime's errors.
    [[nodiscard]] std::string transcribe(std::span<const float> audio,
                                         std::optional<int64_t> audioLength = std::nullopt,
                                         std::stop_token stop = {});
    // Any file the audio converter reads; its errors are thrown unchanged.
    [[nodiscard]] std::string transcribe(const std::filesystem::path& audioFile, std::stop_token stop = {});

    // The stages. `samples` must hold exactly maxAudioSamples values.
    [[nodiscard]] std::pair<platform::ml::MLMultiArray, platform::ml::MLMultiArray>
    preprocess(std::span<const float> samples, int64_t length, std::stop_token stop = {});
    [[nodiscard]] platform::ml::MLMultiArray encode(const platform::ml::MLMultiArray& mel,
                                                    const platform::ml::MLMultiArray& melLength,
                                                    std::stop_token stop = {});
    [[nodiscard]] platform::ml::MLMultiArray decode(const platform::ml::MLMultiArray& encoderOutput,
                                                    std::stop_token stop = {});
    [[nodiscard]] std::string greedyDecode(const platform::ml::MLMultiArray& logits) const;

    [[nodiscard]] const ParakeetLanguageModelSet& models() const noexcept { return models_; }
    [[nodiscard]] int64_t maxAudioSamples() const noexcept { return maxAudioSamples_; }
    [[nodiscard]] int64_t sampleRate() const noexcept { return sampleRate_; }

private:
    [[nodiscard]] std::string transcribeFitted(std::span<const float> audio, int64_t length,
                                               std::stop_token stop);

    ParakeetLanguageModelSet models_;
    int64_t maxAudioSamples_;
    int64_t sampleRate_;
    std::mutex operation_; // one operation at a time
};

} // namespace corvandeli

#pragma once

// The first two model stages: the mel feature extractor (samples -> log-mel features) and the
// audio encoder (features -> embeddings). Window length and feature sizes come from the loaded
// model's description. Stage inputs and outputs are std::any holding a platform::ml::MLMultiArray
// (a caller's own stage may use another type); an empty std::any means "no output".
//
// The stages keep no per-call state: several threads may run one stage at once.

#include "speech/stages/WhisperMLModel.hpp"

#include "platform/ml/MLMultiArray.hpp"

#include <any>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace velonskrit {

using AudioProcessorOutputType = std::any;
using FeatureExtractorOutputType = std::any;
using AudioEncoderOutputType = std::any;

class FeatureExtracting {
public:
    virtual ~FeatureExtracting() = default;
    [[nodiscard]] virtual std::optional<int64_t> melCount() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> windowSamples() const = 0;
    [[nodiscard]] virtual FeatureExtractorOutputType logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                                       std::stop_token stop = {}) const = 0;
};

class AudioEncoding {
public:
    virtual ~AudioEncoding() = default;
    [[nodiscard]] virtual std::optional<int64_t> embedSize() const = 0;
    [[nodiscard]] virtual AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features,
                                                                std::stop_token stop = {}) const = 0;
};

class FeatureExtractor final : public FeatureExtracting, public WhisperMLModel {
public:
    FeatureExtractor() = default;
    // Dimension 1 of the output "melspectrogram_features"; nothing without a model.
    [[nodiscard]] std::optional<int64_t> melCount() const override;
    // Dimension 0 of the input "audio"; nothing without a model.
    [[nodiscard]] std::optional<int64_t> windowSamples() const override;
    // Throws WhisperError audioProcessingFailed ("FeatureExtractor input must be MLMultiArray"),
    // then modelsUnavailable ("Models are unavailable"), CancellationError, or the runtime's error.
    [[nodiscard]] FeatureExtractorOutputType logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                               std::stop_token stop = {}) const override;
};

class AudioEncoder final : public AudioEncoding, public WhisperMLModel {
public:
    AudioEncoder() = default;
    // Dimensions 1 and 3 of the output "encoder_output_embeds".
    [[nodiscard]] std::optional<int64_t> embedSize() const override;
    [[nodiscard]] std::optional<int64_t> sequenceLength() const;
    // Throws WhisperError audioProcessingFailed ("AudioEncoder input must be MLMultiArray"), then
    // as the array form.
    [[nodiscard]] AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features,
                                                        std::stop_token stop = {}) const override;
    // Throws WhisperError modelsUnavailable, CancellationError, or the runtime's error; nothing
    // when the result lacks "encoder_output_embeds".
    [[nodiscard]] std::optional<platform::ml::MLMultiArray>
    encodeFeatures(const platform::ml::MLMultiArray& features, std::stop_token stop = {}) const;
};

} // namespace velonskrit

#pragma once

// Stand-in model stages for the pipeline's tests (header-only; include from test programs only).

#include "speech/stages/AudioEncoder.hpp"
#include "speech/stages/TextDecoder.hpp"

#include <optional>
#include <stdexcept>
#include <stop_token>

namespace velonskrit::testsupport {

// Passes the padded window through, so the stages need no model.
class PassThroughStages : public FeatureExtracting, public AudioEncoding {
public:
    std::optional<int64_t> melCount() const override { return 80; }
    std::optional<int64_t> windowSamples() const override { return 480'000; }
    FeatureExtractorOutputType logMelSpectrogram(const AudioProcessorOutputType& audio,
                                                 std::stop_token) const override {
        return audio;
    }
    std::optional<int64_t> embedSize() const override { return 4; }
    AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features,
                                          std::stop_token) const override {
        return features;
    }
};

// A decoder of fixed small dimensions that never runs a model; tests script decodeText and
// detectLanguage.
class ModelFreeDecoder : public TextDecoding {
public:
    bool supportsWordTimestamps() const override { return false; }
    std::optional<int64_t> logitsSize() const override { return 51865; }
    std::optional<int64_t> kvCacheEmbedDim() const override { return 4; }
    std::optional<int64_t> kvCacheMaxSequenceLength() const override { return 224; }
    std::optional<int64_t> windowSize() const override { return 1500; }
    std::optional<int64_t> embedSize() const override { return 4; }
    TextDecoderMLMultiArrayOutputType predictLogits(const TextDecoderMLMultiArrayInputType&,
                                                    std::stop_token) const override {
        throw std::logic_error("not used");
    }
    DecodingInputsType& prefillDecoderInputs(DecodingInputsType& inputs,
                                             const std::optional<DecodingOptions>&,
                                             std::stop_token) const override {
        return inputs;
    }
};

} // namespace velonskrit::testsupport

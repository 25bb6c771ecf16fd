#pragma once

// The text decoder: one model step over the key-value cache, the decoding inputs it makes and
// prefills, the decoding loop of one 30-second window, and language detection.
//
// Several windows may be decoded at once on one decoder, each with its own DecodingInputs and
// sampler. The tokenizer, prefill model, multilingual flag and extra filters are set by the
// pipeline before decoding and are not synchronised; the model pointer and the lazily made
// language filter are.

#include "speech/config/DecodingInputs.hpp"
#include "speech/config/DecodingOptions.hpp"
#include "speech/config/TranscriptionResult.hpp"
#include "speech/config/TranscriptionTimings.hpp"
#include "speech/stages/AudioEncoder.hpp"
#include "speech/stages/LogitsFilter.hpp"
#include "speech/stages/TokenSampler.hpp"
#include "speech/stages/WhisperMLModel.hpp"
#include "speech/stages/WhisperTokenizer.hpp"

#include "speech/core/EarlyStopActor.hpp"

#include "platform/dsp/Half.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/system/ThreadPool.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace velonskrit {

// The seven arrays of one decoder step.
struct TextDecoderMLMultiArrayInputType {
    platform::ml::MLMultiArray inputIds;
    platform::ml::MLMultiArray cacheLength;
    platform::ml::MLMultiArray keyCache;
    platform::ml::MLMultiArray valueCache;
    platform::ml::MLMultiArray kvCacheUpdateMask;
    platform::ml::MLMultiArray encoderOutputEmbeds;
    platform::ml::MLMultiArray decoderKeyPaddingMask;
};

// Empty when no model is loaded. The cache holds the step's key and value rows ([1, E, 1, S])
// and, in models that have them, the alignment-head weights ([1, W]).
struct TextDecoderMLMultiArrayOutputType {
    std::optional<platform::ml::MLMultiArray> logits{};
    std::optional<DecodingCache> cache{};
};

// Receives the running progress of a decoding on the decoder's background thread, in step order;
// answering false asks the decoding to stop early (honoured once the prompt has been fed). Reports
// may still arrive after decodeText has returned, until the decoder is destroyed.
using DecodingCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

class TextDecoding {
public:
    virtual ~TextDecoding() = default;

    [[nodiscard]] std::shared_ptr<WhisperTokenizer> tokenizer() const { return tokenizer_; }
    void setTokenizer(std::shared_ptr<WhisperTokenizer> tokenizer) { tokenizer_ = std::move(tokenizer); }
    [[nodiscard]] std::shared_ptr<WhisperMLModel> prefillData() const { return prefillData_; }
    void setPrefillData(std::shared_ptr<WhisperMLModel> prefillData) {
        prefillData_ = std::move(prefillData);
    }
    [[nodiscard]] bool isModelMultilingual() const noexcept { return isModelMultilingual_; }
    void setIsModelMultilingual(bool multilingual) noexcept { isModelMultilingual_ = multilingual; }
    // Filters every decode applies before the built-in ones.
    [[nodiscard]] const std::optional<std::vector<std::shared_ptr<LogitsFiltering>>>& logitsFilters() const {
        return logitsFilters_;
    }
    void setLogitsFilters(std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> filters) {
        logitsFilters_ = std::move(filters);
    }

    [[nodiscard]] virtual bool supportsWordTimestamps() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> logitsSize() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> kvCacheEmbedDim() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> kvCacheMaxSequenceLength() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> windowSize() const = 0;
    [[nodiscard]] virtual std::optional<int64_t> embedSize() const = 0;

    // One model step. Throws CancellationError or the runtime's errors.
    [[nodiscard]] virtual TextDecoderMLMultiArrayOutputType
    predictLogits(const TextDecoderMLMultiArrayInputType& inputs, std::stop_token stop = {}) const = 0;

    // Fresh inputs for `prompt`. Throws WhisperError (prepareDecoderInputsFailed) when a model
    // dimension is unknown, or the array constructors' errors.
    [[nodiscard]] virtual std::shared_ptr<DecodingInputs>
    prepareDecoderInputs(std::vector<int64_t> prompt) const;
    // Writes the prompt (and, with a prefill model, its cached positions) into `inputs` and
    // returns them. Throws WhisperError (tokenizerUnavailable, prepareDecoderInputsFailed,
    // prefillFailed, decodingFailed for a cache that does not fit) and the prefill model's errors.
    virtual DecodingInputsType& prefillDecoderInputs(DecodingInputsType& inputs,
                                                     const std::optional<DecodingOptions>& options,
                                                     std::stop_token stop = {}) const;
    // Nothing without a loaded prefill model.
    [[nodiscard]] virtual std::optional<DecodingCache>
    prefillKVCache(const platform::ml::MLMultiArray& task, const platform::ml::MLMultiArray& language,
                   std::stop_token stop = {}) const;

    // Decodes one window and leaves `inputs` advanced. Throws WhisperError, CancellationError or
    // the runtime's errors.
    virtual DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& inputs,
                                      TokenSampling& sampler, const DecodingOptions& options,
                                      const DecodingCallback& callback = {}, std::stop_token stop = {}) = 0;
    // The same, as a list holding the one result.
    std::vector<DecodingResult> decodeText(const platform::ml::MLMultiArray& encoderOutput,
                                           DecodingInputs& inputs, TokenSampling& sampler,
                                           const DecodingOptions& options,
                                           const DecodingCallback& callback = {}, std::stop_token stop = {});

    // One step after the start-of-transcript token, restricted to language tokens. `options` and
    // `temperature` are not used: the sampler brings its own.
    virtual DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput,
                                          DecodingInputsType& inputs, TokenSampling& sampler,
                                          const DecodingOptions& options, platform::dsp::Half temperature,
                                          std::stop_token stop = {}) = 0;
    std::vector<DecodingResult> detectLanguage(const platform::ml::MLMultiArray& encoderOutput,
                                               DecodingInputs& inputs, TokenSampling& sampler,
                                               const DecodingOptions& options,
                                               platform::dsp::Half temperature, std::stop_token stop = {});

    // Copies slices [1, E, 1, S] into caches [1, E, 1, L] at positions index..index+S-1. Throws
    // WhisperError (decodingFailed) for arrays that are not four-dimensional 16-bit, slices that
    // do not match each other or the caches, or a slice that does not fit before L.
    static void updateKVCache(const platform::ml::MLMultiArray& keyTensor,
                              const platform::ml::MLMultiArray& keySlice,
                              const platform::ml::MLMultiArray& valueTensor,
                              const platform::ml::MLMultiArray& valueSlice, int64_t insertAtIndex);
    // Writes slice [1, W] as row index + 1 of [L, W]. Throws WhisperError (decodingFailed) when it
    // does not fit.
    static void updateAlignmentWeights(const platform::ml::MLMultiArray& alignmentTensor,
                                       const platform::ml::MLMultiArray& alignmentSlice,
                                       int64_t insertAtIndex);

protected:
    TextDecoding() = default;

private:
    std::shared_ptr<WhisperTokenizer> tokenizer_;
    std::shared_ptr<WhisperMLModel> prefillData_;
    bool isModelMultilingual_ = false;
    std::optional<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters_{
        std::vector<std::shared_ptr<LogitsFiltering>>{}};
};

class TextDecoder final : public TextDecoding, public WhisperMLModel {
public:
    TextDecoder();
    ~TextDecoder() override;

    [[nodiscard]] bool supportsWordTimestamps() const override;
    [[nodiscard]] std::optional<int64_t> logitsSize() const override;
    [[nodiscard]] std::optional<int64_t> kvCacheEmbedDim() const override;
    [[nodiscard]] std::optional<int64_t> kvCacheMaxSequenceLength() const override;
    [[nodiscard]] std::optional<int64_t> windowSize() const override;
    [[nodiscard]] std::optional<int64_t> embedSize() const override;

    // Drops the model, the prefill model and the language filter; the tokenizer and filters stay.
    void unloadModel() override;

    [[nodiscard]] TextDecoderMLMultiArrayOutputType
    predictLogits(const TextDecoderMLMultiArrayInputType& inputs, std::stop_token stop = {}) const override;
    using TextDecoding::decodeText;
    using TextDecoding::detectLanguage;
    DecodingResult decodeText(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& inputs,
                              TokenSampling& sampler, const DecodingOptions& options,
                              const DecodingCallback& callback = {}, std::stop_token stop = {}) override;
    DecodingResult detectLanguage(const AudioEncoderOutputType& encoderOutput, DecodingInputsType& inputs,
                                  TokenSampling& sampler, const DecodingOptions& options,
                                  platform::dsp::Half temperature, std::stop_token stop = {}) override;

    // The filter chain of one decode: the extra filters, then blank suppression, token
    // suppression and the timestamp rules as the options ask.
    [[nodiscard]] std::vector<std::shared_ptr<LogitsFiltering>>
    createLogitsFilters(const DecodingOptions& options, int64_t prefilledIndex, int64_t initialPromptIndex,
                        const WhisperTokenizer& tokenizer) const;

    // Debug-level table of the first positions of the inputs.
    void debugCaches(const DecodingInputs& decoderInputs, int64_t tokenIndex, int64_t prefillSize) const;

private:
    [[nodiscard]] std::shared_ptr<const LanguageLogitsFilter>
    languageFilter(const WhisperTokenizer& tokenizer, int64_t logitsDim);
    void reportProgress(const DecodingCallback& callback, TranscriptionProgress progress,
                        const platform::system::Uuid& windowId, bool stillInPrompt);

    std::shared_ptr<quorincore::EarlyStopActor> earlyStopActor_ =
        std::make_shared<quorincore::EarlyStopActor>();
    std::mutex languageFilterMutex_; // guards languageLogitsFilter_
    std::shared_ptr<const LanguageLogitsFilter> languageLogitsFilter_;
    // Progress callbacks run here, one at a time in step order, so the loop never waits on them.
    std::unique_ptr<platform::system::ThreadPool> progressQueue_;
};

} // namespace velonskrit

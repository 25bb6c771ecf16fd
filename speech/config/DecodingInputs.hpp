#pragma once

// The state of one decoding pass of the text decoder and its quality verdict.
//
// DecodingInputs holds the model-side arrays that the decoder feeds to each step; one
// transcription task owns its instance (held by std::shared_ptr) and uses it from one decoding at
// a time, so it has no lock. DecodingCache is an optional snapshot of the caches, DecodingFallback
// the verdict that says whether a window must be decoded again at a higher temperature.

#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velonskrit {

struct DecodingOptions;

// What the decoding loop and the tasks see of the inputs. Code that needs the other arrays
// converts to DecodingInputs (dynamic_cast) and reports a WhisperError when that fails.
class DecodingInputsType {
public:
    virtual ~DecodingInputsType() = default;

    [[nodiscard]] virtual const std::vector<int64_t>& initialPrompt() const = 0;
    virtual void setInitialPrompt(std::vector<int64_t> initialPrompt) = 0;
    // Arrays are handles: writing elements through a returned handle changes the inputs.
    [[nodiscard]] virtual const platform::ml::MLMultiArray& inputIds() const = 0;
    virtual void setInputIds(platform::ml::MLMultiArray inputIds) = 0;
    [[nodiscard]] virtual const platform::ml::MLMultiArray& cacheLength() const = 0;
    virtual void setCacheLength(platform::ml::MLMultiArray cacheLength) = 0;

    // Rewinds to the prefilled prompt: cacheLength[0] = prefilledCacheSize, then over mask
    // positions 0 to maxTokenContext - 1 the padding mask is 0 up to and including
    // prefilledCacheSize and -10000 beyond, and the update mask is 1 only at
    // min(prefilledCacheSize, maxTokenContext - 1). Caches are not touched: the masks hide stale
    // contents. Positions beyond the masks' size are not written.
    virtual void reset(int64_t prefilledCacheSize, int64_t maxTokenContext) = 0;

protected:
    DecodingInputsType() = default;
    DecodingInputsType(const DecodingInputsType&) = default;
    DecodingInputsType& operator=(const DecodingInputsType&) = default;
    DecodingInputsType(DecodingInputsType&&) = default;
    DecodingInputsType& operator=(DecodingInputsType&&) = default;
};

// The arrays of a pass, with the shapes and element types the text decoder makes them with
// (E = kvCacheEmbedDim, L = kvCacheMaxSequenceLength, W = windowSize).
struct DecodingInputsArrays {
    platform::ml::MLMultiArray inputIds;              // [1], int32
    platform::ml::MLMultiArray cacheLength;           // [1], int32
    platform::ml::MLMultiArray keyCache;              // [1, E, 1, L], float16
    platform::ml::MLMultiArray valueCache;            // [1, E, 1, L], float16
    platform::ml::MLMultiArray alignmentWeights;      // [L, W], float16
    platform::ml::MLMultiArray kvCacheUpdateMask;     // [1, L], int32: one 1 at the write position
    platform::ml::MLMultiArray decoderKeyPaddingMask; // [1, L], float16: 0 visible, -10000 hidden
    platform::ml::MLMultiArray prefillKeyCache;       // [1, E, 1, L], float16
    platform::ml::MLMultiArray prefillValueCache;     // [1, E, 1, L], float16
};

class DecodingInputs final : public DecodingInputsType {
public:
    DecodingInputs(std::vector<int64_t> initialPrompt, DecodingInputsArrays arrays)
        : initialPrompt_(std::move(initialPrompt)), arrays_(std::move(arrays)) {}

    [[nodiscard]] const std::vector<int64_t>& initialPrompt() const override { return initialPrompt_; }
    void setInitialPrompt(std::vector<int64_t> initialPrompt) override {
        initialPrompt_ = std::move(initialPrompt);
    }
    [[nodiscard]] const platform::ml::MLMultiArray& inputIds() const override { return arrays_.inputIds; }
    void setInputIds(platform::ml::MLMultiArray inputIds) override { arrays_.inputIds = std::move(inputIds); }
    [[nodiscard]] const platform::ml::MLMultiArray& cacheLength() const override {
        return arrays_.cacheLength;
    }
    void setCacheLength(platform::ml::MLMultiArray cacheLength) override {
        arrays_.cacheLength = std::move(cacheLength);
    }

    [[nodiscard]] const platform::ml::MLMultiArray& keyCache() const { return arrays_.keyCache; }
    void setKeyCache(platform::ml::MLMultiArray keyCache) { arrays_.keyCache = std::move(keyCache); }
    [[nodiscard]] const platform::ml::MLMultiArray& valueCache() const { return arrays_.valueCache; }
    void setValueCache(platform::ml::MLMultiArray valueCache) { arrays_.valueCache = std::move(valueCache); }
    [[nodiscard]] const platform::ml::MLMultiArray& alignmentWeights() const {
        return arrays_.alignmentWeights;
    }
    void setAlignmentWeights(platform::ml::MLMultiArray alignmentWeights) {
        arrays_.alignmentWeights = std::move(alignmentWeights);
    }
    [[nodiscard]] const platform::ml::MLMultiArray& kvCacheUpdateMask() const {
        return arrays_.kvCacheUpdateMask;
    }
    void setKvCacheUpdateMask(platform::ml::MLMultiArray kvCacheUpdateMask) {
        arrays_.kvCacheUpdateMask = std::move(kvCacheUpdateMask);
    }
    [[nodiscard]] const platform::ml::MLMultiArray& decoderKeyPaddingMask() const {
        return arrays_.decoderKeyPaddingMask;
    }
    void setDecoderKeyPaddingMask(platform::ml::MLMultiArray decoderKeyPaddingMask) {
        arrays_.decoderKeyPaddingMask = std::move(decoderKeyPaddingMask);
    }
    [[nodiscard]] const platform::ml::MLMultiArray& prefillKeyCache() const {
        return arrays_.prefillKeyCache;
    }
    void setPrefillKeyCache(platform::ml::MLMultiArray prefillKeyCache) {
        arrays_.prefillKeyCache = std::move(prefillKeyCache);
    }
    [[nodiscard]] const platform::ml::MLMultiArray& prefillValueCache() const {
        return arrays_.prefillValueCache;
    }
    void setPrefillValueCache(platform::ml::MLMultiArray prefillValueCache) {
        arrays_.prefillValueCache = std::move(prefillValueCache);
    }

    void reset(int64_t prefilledCacheSize, int64_t maxTokenContext) override;

private:
    std::vector<int64_t> initialPrompt_;
    DecodingInputsArrays arrays_;
};

struct DecodingCache {
    std::optional<platform::ml::MLMultiArray> keyCache{};
    std::optional<platform::ml::MLMultiArray> valueCache{};
    std::optional<platform::ml::MLMultiArray> alignmentWeights{};
};

struct DecodingFallback {
    bool needsFallback = false;
    // "firstTokenLogProbThreshold", "silence", "compressionRatioThreshold" or "logProbThreshold".
    std::string fallbackReason{};

    bool operator==(const DecodingFallback&) const = default;

    // The verdict of the options' thresholds on a finished decoding; nothing when no rule fires,
    // which callers take as acceptance. First matching rule wins: a low first-token
    // log-probability (retry), then no-speech probability above its threshold (silence: no
    // retry), then compression ratio above its threshold, then average log-probability below its
    // threshold (retry). Comparisons are strict; an absent threshold or a not-a-number measure
    // never fires.
    [[nodiscard]] static std::optional<DecodingFallback> make(const DecodingOptions& options,
                                                              bool isFirstTokenLogProbTooLow,
                                                              float noSpeechProb, float compressionRatio,
                                                              float avgLogProb);
};

} // namespace velonskrit

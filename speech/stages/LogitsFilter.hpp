#pragma once

// Logits filters: each forbids tokens that must not come next by writing the half-precision
// negative infinity into their entries of one step's logits ([1, 1, V] Float16), in place. A
// filter never raises an entry and keeps no changing state, so one filter may serve several
// decodings at once.

#include "speech/stages/WhisperTokenizer.hpp"

#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace velonskrit {

using MultiIndexes = std::vector<std::vector<int64_t>>;

class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;
    // Changes `logits` in place and returns the same array. `tokens` is the whole sequence of the
    // window so far, prompt included.
    virtual platform::ml::MLMultiArray filterLogits(const platform::ml::MLMultiArray& logits,
                                                    std::span<const int64_t> tokens) const = 0;
};

class SuppressTokensFilter final : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<int64_t> suppressTokens);
    platform::ml::MLMultiArray filterLogits(const platform::ml::MLMultiArray& logits,
                                            std::span<const int64_t> tokens) const override;
    [[nodiscard]] const std::vector<int64_t>& suppressTokens() const noexcept { return suppressTokens_; }
    [[nodiscard]] const MultiIndexes& suppressTokenIndexes() const noexcept { return suppressTokenIndexes_; }

private:
    std::vector<int64_t> suppressTokens_;
    MultiIndexes suppressTokenIndexes_;
};

// Forbids a blank or an immediate end as the first sampled token.
class SuppressBlankFilter final : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, int64_t sampleBegin);
    platform::ml::MLMultiArray filterLogits(const platform::ml::MLMultiArray& logits,
                                            std::span<const int64_t> tokens) const override;
    [[nodiscard]] int64_t sampleBegin() const noexcept { return sampleBegin_; }

private:
    SpecialTokens specialTokens_;
    int64_t sampleBegin_;
    MultiIndexes suppressTokenIndexes_;
};

// Timestamps come in pairs, never go backwards, and win when their summed probability beats
// every text token.
class TimestampRulesFilter final : public LogitsFiltering {
public:
    // `maxInitialTimestampIndex` is kept but not applied: the first timestamp is not limited.
    TimestampRulesFilter(SpecialTokens specialTokens, int64_t sampleBegin,
                         std::optional<int64_t> maxInitialTimestampIndex, bool isModelMultilingual);
    platform::ml::MLMultiArray filterLogits(const platform::ml::MLMultiArray& logits,
                                            std::span<const int64_t> tokens) const override;

    [[nodiscard]] int64_t sampleBegin() const noexcept { return sampleBegin_; }
    [[nodiscard]] std::optional<int64_t> maxInitialTimestampIndex() const noexcept {
        return maxInitialTimestampIndex_;
    }
    [[nodiscard]] bool isModelMultilingual() const noexcept { return isModelMultilingual_; }

    // Index of the first sampled token; nothing for a multilingual prompt without a task token
    // among its first three tokens.
    [[nodiscard]] std::optional<int64_t> sampleBegin(std::span<const int64_t> tokens) const;
    // Half-precision test: log-sum-exp of the timestamp log-probabilities strictly above the best
    // text log-probability. False (with an error line) when it cannot be computed.
    [[nodiscard]] static bool
    sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const platform::ml::MLMultiArray& logits,
                                                       int64_t timeTokenBegin);

private:
    SpecialTokens specialTokens_;
    int64_t sampleBegin_;
    std::optional<int64_t> maxInitialTimestampIndex_;
    bool isModelMultilingual_;
};

// Leaves only language tokens once the sequence has reached `sampleBegin`.
class LanguageLogitsFilter final : public LogitsFiltering {
public:
    LanguageLogitsFilter(std::set<int64_t> allLanguageTokens, int64_t logitsDim, int64_t sampleBegin);
    platform::ml::MLMultiArray filterLogits(const platform::ml::MLMultiArray& logits,
                                            std::span<const int64_t> tokens) const override;
    [[nodiscard]] int64_t logitsDim() const noexcept { return logitsDim_; }
    [[nodiscard]] int64_t sampleBegin() const noexcept { return sampleBegin_; }
    [[nodiscard]] const MultiIndexes& nonLanguageTokenIndexes() const noexcept {
        return nonLanguageTokenIndexes_;
    }

private:
    std::set<int64_t> allLanguageTokens_;
    int64_t logitsDim_;
    int64_t sampleBegin_;
    MultiIndexes nonLanguageTokenIndexes_;
};

} // namespace velonskrit

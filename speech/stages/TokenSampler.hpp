#pragma once

// Token samplers: choose the next token from one step's filtered logits ([1, 1, V] Float16),
// append it with its log-probability, and say whether the sequence has ended.
//
// A sampler serves one decoding attempt on one thread; it is not synchronised.

#include "speech/config/DecodingOptions.hpp"

#include "platform/dsp/Half.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace velonskrit {

struct SamplingResult {
    std::vector<int64_t> tokens; // the whole sequence after this step
    std::vector<float> logProbs; // one per sampled token, same order
    bool completed = false;
    bool operator==(const SamplingResult&) const = default;
};

class TokenSampling {
public:
    virtual ~TokenSampling() = default;
    virtual SamplingResult update(std::span<const int64_t> tokens, const platform::ml::MLMultiArray& logits,
                                  std::span<const float> logProbs) = 0;
    virtual SamplingResult finalize(std::span<const int64_t> tokens, std::span<const float> logProbs) = 0;
};

// Greedy at temperature 0; above it, draws among the `topK` most probable tokens of the
// temperature-scaled softmax. Draws use the system's secure random source, or, when a seed is
// given, a seeded generator (reproducible draws for tests and benchmarks).
class GreedyTokenSampler final : public TokenSampling {
public:
    GreedyTokenSampler(platform::dsp::Half temperature, int64_t eotToken, DecodingOptions decodingOptions,
                       std::optional<uint64_t> seed = std::nullopt);

    // Throws WhisperError (decodingFailed) for logits that are not a non-empty contiguous Float16
    // array, and for a draw over a zero or non-finite top-k total.
    SamplingResult update(std::span<const int64_t> tokens, const platform::ml::MLMultiArray& logits,
                          std::span<const float> logProbs) override;
    // Appends the end token with log-probability 0 unless the tokens already end with it.
    SamplingResult finalize(std::span<const int64_t> tokens, std::span<const float> logProbs) override;

    platform::dsp::Half temperature;
    int64_t eotToken;
    DecodingOptions decodingOptions;

private:
    struct Choice {
        int64_t token = 0;
        float logprob = 0;
    };
    Choice sampleWithBNNS(const platform::ml::MLMultiArray& logits);
    float uniform(float lower, float upper);

    std::optional<std::mt19937_64> generator_;
    // Scratch reused across steps, resized only when the vocabulary or k changes.
    std::vector<platform::dsp::Half> scaled_;
    std::vector<float> probabilities_;
    std::vector<float> topValues_;
    std::vector<int64_t> topIndexes_;
};

// Holds beam-search settings; it cannot sample: update and finalize throw.
class BeamSearchTokenSampler final : public TokenSampling {
public:
    // Throws WhisperError (decodingFailed) "Invalid beam size <n> or patience <p>" unless
    // beamSize × patience, cut toward zero, is above 0.
    BeamSearchTokenSampler(int64_t beamSize, int64_t eotToken, float patience = 1.0f);

    void reset() { finishedSequences.clear(); }
    SamplingResult update(std::span<const int64_t> tokens, const platform::ml::MLMultiArray& logits,
                          std::span<const float> logProbs) override;
    SamplingResult finalize(std::span<const int64_t> tokens, std::span<const float> logProbs) override;

    int64_t beamSize;
    int64_t eotToken;
    float patience;
    int64_t maxCandidates;
    std::vector<float> finishedSequences;
};

} // namespace velonskrit

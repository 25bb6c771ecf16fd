/*
 * Turns one step's logits into a chosen token and its log-probability. The greedy sampler's update
 * validates the logits, runs softmax into a reused buffer, picks a token by argmax or by a
 * weighted draw, and returns copies of the caller's sequences with the choice appended. Its
 * finalize closes a sequence with the end token. Scratch buffers and the optional generator
 * persist between steps, so seeded draws depend on the order of calls. The beam-search sampler
 * only validates and stores its settings.
 */
#include "speech/stages/TokenSampler.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"

#include "platform/dsp/Activations.hpp"
#include "platform/system/SecureRandom.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace velonskrit {

using platform::dsp::Half;
using platform::ml::MLMultiArray;

GreedyTokenSampler::GreedyTokenSampler(Half temperature, int64_t eotToken, DecodingOptions decodingOptions,
                                       std::optional<uint64_t> seed)
    : temperature(temperature), eotToken(eotToken), decodingOptions(std::move(decodingOptions)) {
    // Without a seed generator_ stays empty, which is what makes uniform read the system's random
    // source.
    if (seed) generator_.emplace(*seed);
}

// Returns a value from lower up to but not including upper. The bounds must differ: with equal
// bounds every value equals upper and the loop never ends.
float GreedyTokenSampler::uniform(float lower, float upper) {
    for (;;) {
        uint64_t bits = 0;
        if (generator_) {
            bits = (*generator_)();
        } else {
            std::array<std::byte, 8> bytes{};
            platform::system::fillSecureRandom(bytes);
            std::memcpy(&bits, bytes.data(), bytes.size());
        }
        // A float holds 24-bit integers exactly, so m is not rounded and m / 16777216 stays below
        // 1.
        const float m = static_cast<float>(bits & 0xFFFFFFu);
        const float value = lower + (upper - lower) * (m / 16777216.0f);
        // Rounding can still land on upper: with bounds 1 and 2, m = 16777215 rounds to 2. Such a
        // value is drawn again.
        if (value != upper) return value;
    }
}

GreedyTokenSampler::Choice GreedyTokenSampler::sampleWithBNNS(const MLMultiArray& logits) {
    // The buffer is read below as one flat Half span, so type and contiguity must be checked
    // first.
    if (logits.dataType() != platform::ml::MLMultiArrayDataType::float16 || !logits.isContiguous() ||
        logits.count() == 0) {
        throw WhisperError(WhisperError::Kind::decodingFailed,
                           "Sampling error: logits must be non-empty Float16");
    }
    const auto count = static_cast<size_t>(logits.count());
    const std::span<const Half> values(static_cast<const Half*>(logits.dataPointer()), count);
    probabilities_.resize(count);
    // Exact zero takes its own branch, which also keeps the division by temperature away from
    // zero.
    const bool greedy = temperature == static_cast<Half>(0.0f);
    try {
        if (greedy) {
            platform::dsp::softmax(values, probabilities_);
        } else {
            const auto alpha = static_cast<float>(static_cast<Half>(1.0f) / temperature);
            scaled_.resize(count);
            platform::dsp::linear(values, alpha, scaled_);
            platform::dsp::softmax(std::span<const Half>(scaled_), probabilities_);
        }
    } catch (const std::exception& error) {
        quorincore::Logging::error({"Sampling error: ", error.what()}, "");
        throw WhisperError(WhisperError::Kind::decodingFailed,
                           std::string("Sampling error: ") + error.what());
    }

    constexpr std::string_view kNothingToDraw =
        "Sampling error: no probability to draw from among the top tokens";
    int64_t token = 0;
    if (greedy) {
        // Softmax keeps the order of the logits, so the raw values suffice here; the probabilities
        // serve only the returned log-probability.
        token = platform::dsp::argMax(values);
        // Without a finite logit (a model fed NaN samples, or every token forbidden) argMax names
        // token 0, which the model never chose.
        if (!(static_cast<float>(values[static_cast<size_t>(token)]) >
              -std::numeric_limits<float>::infinity()))
            throw WhisperError(WhisperError::Kind::decodingFailed, std::string(kNothingToDraw));
    } else {
        // A k outside 1...V is taken as the nearest of the two.
        const auto k = static_cast<size_t>(std::clamp<int64_t>(decodingOptions.topK, 1, logits.count()));
        topValues_.resize(k);
        topIndexes_.resize(k);
        const auto written =
            static_cast<size_t>(platform::dsp::topK(probabilities_, topValues_, topIndexes_));
        // The top k rarely sum to 1, so the threshold is scaled to their total instead of
        // normalising each value.
        float total = 0.0f;
        for (size_t i = 0; i < written; ++i) total += topValues_[i];
        if (written == 0 || !std::isfinite(total) || total <= 0.0f)
            throw WhisperError(WhisperError::Kind::decodingFailed, std::string(kNothingToDraw));
        const float threshold = uniform(0.0f, total);
        // With values 0.5, 0.3, 0.1 and threshold 0.6, running goes 0.5, then 0.8, and index 1 is
        // chosen. The strict comparison keeps an entry of probability zero from being picked, even
        // at threshold 0.
        size_t chosen = 0;
        float running = 0.0f;
        for (size_t i = 0; i < written; ++i) {
            running += topValues_[i];
            if (running > threshold) {
                chosen = i;
                break;
            }
        }
        token = topIndexes_[chosen];
    }
    // Taken from the softmax over the whole vocabulary, after temperature scaling if any, and not
    // renormalised to the top k.
    return {token, std::log(probabilities_[static_cast<size_t>(token)])};
}

SamplingResult GreedyTokenSampler::update(std::span<const int64_t> tokens, const MLMultiArray& logits,
                                          std::span<const float> logProbs) {
    const Choice choice = sampleWithBNNS(logits);
    SamplingResult result{{tokens.begin(), tokens.end()}, {logProbs.begin(), logProbs.end()}, false};
    result.tokens.push_back(choice.token);
    result.logProbs.push_back(choice.logprob);
    // The end token has already been appended, so finalize will not add a second one.
    result.completed = choice.token == eotToken;
    return result;
}

SamplingResult GreedyTokenSampler::finalize(std::span<const int64_t> tokens,
                                            std::span<const float> logProbs) {
    SamplingResult result{{tokens.begin(), tokens.end()}, {logProbs.begin(), logProbs.end()}, true};
    if (result.tokens.empty() || result.tokens.back() != eotToken) {
        result.tokens.push_back(eotToken);
        // Log-probability 0 means probability 1, so a sum over the sequence is unchanged.
        result.logProbs.push_back(0.0f);
    }
    return result;
}

BeamSearchTokenSampler::BeamSearchTokenSampler(int64_t beamSize, int64_t eotToken, float patience)
    : beamSize(beamSize), eotToken(eotToken), patience(patience), maxCandidates(0) {
    const float product = static_cast<float>(beamSize) * patience;
    // NaN and products beyond the integer range are refused too, not converted.
    if (!(product >= 1.0f && product < 9.2e18f)) {
        std::string patienceText;
        quorincore::detail::appendFloatingText(patience, true, patienceText);
        throw WhisperError(WhisperError::Kind::decodingFailed,
                           "Invalid beam size " + std::to_string(beamSize) + " or patience " + patienceText);
    }
    // The cast drops the fraction: beam size 5 with patience 1.5 gives 7.5, stored as 7.
    maxCandidates = static_cast<int64_t>(product);
}

SamplingResult BeamSearchTokenSampler::update(std::span<const int64_t>, const MLMultiArray&,
                                              std::span<const float>) {
    throw WhisperError(WhisperError::Kind::decodingFailed,
                       "Not implemented: update(tokens:logits:logProbs:)");
}

SamplingResult BeamSearchTokenSampler::finalize(std::span<const int64_t>, std::span<const float>) {
    throw WhisperError(WhisperError::Kind::decodingFailed, "Not implemented: finalize(tokens:logProbs:)");
}

} // namespace velonskrit

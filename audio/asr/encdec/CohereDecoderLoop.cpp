// The greedy token loop of the Cohere recognizer over its cache-external decoder.

#include "audio/asr/encdec/CoherePipeline.hpp"

#include "platform/ml/MLFeatureValue.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureType;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Marks blocked positions in both masks, where open positions hold 0. The value fits float16,
// whose largest magnitude is 65504, so the masks can share the data type of the caches.
constexpr double kMasked = -10'000.0;

std::string cacheName(const char* kind, int64_t layer) {
    return std::string(kind) + std::to_string(layer);
}

} // namespace

// The first layer's key cache decides the type of all the caches and both masks in decode(). If
// that input is absent, is no multi-array or has no constraint, float16 is used.
MLMultiArrayDataType CoherePipeline::cacheDataType(const platform::ml::MLModel& decoder) {
    const auto* input = decoder.modelDescription().input("k_cache_0");
    if (input && input->type == MLFeatureType::multiArray && input->multiArrayConstraint)
        return input->multiArrayConstraint->dataType;
    return MLMultiArrayDataType::float16;
}

// New arrays are zero-filled, so only the masked positions are written.
MLMultiArray CoherePipeline::makeCrossAttentionMask(int64_t positions, int64_t encoderLength,
                                                    MLMultiArrayDataType type) {
    const MLMultiArray mask({1, 1, 1, positions}, type);
    // With 438 positions and an encoder length of 400, indices 400 to 437 are masked. A length at
    // or past the position count masks nothing.
    for (int64_t i = std::min(positions, encoderLength); i < positions; ++i)
        mask.writeStorage(mask.storageOffsetOfLinear(i), kMasked);
    return mask;
}

// When isV2 is false the mask grows with the step: it has step + 1 entries, all left at zero.
// Otherwise its length stays at 108 and the positions after the current step are masked, so step 0
// masks 1 to 107 and step 107 masks none.
MLMultiArray CoherePipeline::makeSelfAttentionMask(int64_t step, bool isV2, MLMultiArrayDataType type) {
    if (!isV2) return MLMultiArray({1, 1, 1, step + 1}, type);
    const MLMultiArray mask({1, 1, 1, CohereAsrConfig::maxSequenceLength}, type);
    for (int64_t i = step + 1; i < CohereAsrConfig::maxSequenceLength; ++i)
        mask.writeStorage(mask.storageOffsetOfLinear(i), kMasked);
    return mask;
}

void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const int32_t> history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // The set makes an id count once, however often it occurs in the history.
    const std::set<int32_t> seen(history.begin(), history.end());
    for (const int32_t id : seen) {
        if (id < 0 || id >= std::ssize(scores)) continue;
        float& score = scores[static_cast<size_t>(id)];
        // Dividing a negative score would raise it, so the sign picks the operation: a penalty of
        // 2 turns 4 into 2 and -4 into -8, both lower.
        score = score >= 0.0f ? score / penalty : score * penalty;
    }
}

// Bans the tokens that would complete an n-gram already in the history. An n below 1 turns the
// rule off, and a history shorter than n - 1 has no full prefix to compare.
void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const int32_t> history,
                                        int64_t n) {
    const auto h = std::ssize(history);
    if (n < 1 || h < n - 1) return;
    const auto ban = [&](int32_t id) {
        // The entry is lowered, not removed, so an index into the scores still equals its token
        // id.
        if (id >= 0 && id < std::ssize(scores)) scores[static_cast<size_t>(id)] = -1e9f;
    };
    if (n == 1) {
        for (const int32_t id : history) ban(id);
        return;
    }
    const auto prefix = history.subspan(static_cast<size_t>(h - (n - 1)));
    // With n = 3 and history 5, 6, 7, 5, 6, the prefix is 5, 6; it matches at j = 0 and bans 7.
    // The bound leaves out the prefix's own place at the end, which no token follows yet.
    for (int64_t j = 0; j + n <= h; ++j)
        if (std::equal(prefix.begin(), prefix.end(), history.begin() + j))
            ban(history[static_cast<size_t>(j + n - 1)]);
}

// Feeds one token per decoder call, first the prompt and then its own picks, and carries the
// caches from one call's outputs into the next call's inputs. Only picks made after the prompt are
// returned, without the end token. Missing logits or a missing cache output throws decodingFailed.
std::vector<int32_t> CoherePipeline::decode(const MLMultiArray& hiddenStates, int64_t encoderLength,
                                            CohereAsrConfig::Language language, int64_t maxNewTokens,
                                            int64_t noRepeatNgramSize, const platform::ml::MLModel& decoder,
                                            bool isV2, float repetitionPenalty) const {
    constexpr int64_t layers = CohereAsrConfig::numDecoderLayers;
    const auto type = cacheDataType(decoder);
    const std::vector<int64_t> cacheShape{1, CohereAsrConfig::numHeads, CohereAsrConfig::maxSequenceLength,
                                          CohereAsrConfig::headDim};
    std::vector<MLMultiArray> keys, values;
    for (int64_t i = 0; i < layers; ++i) {
        keys.emplace_back(cacheShape, type);
        values.emplace_back(cacheShape, type);
    }
    std::vector<std::string> keyNames, valueNames, keyOutputs, valueOutputs;
    for (int64_t i = 0; i < layers; ++i) {
        keyNames.push_back(cacheName("k_cache_", i));
        valueNames.push_back(cacheName("v_cache_", i));
        keyOutputs.push_back(keyNames.back() + "_out");
        valueOutputs.push_back(valueNames.back() + "_out");
    }
    const int64_t positions = hiddenStates.shape().size() > 1 ? hiddenStates.shape()[1] : 1;
    const auto crossMask = makeCrossAttentionMask(positions, encoderLength, type);
    const auto prompt = CohereAsrConfig::promptTokens(language);
    const auto promptLength = std::ssize(prompt);
    // Counts decoder calls, prompt included, and caps them at the 108 positions a cache can hold.
    const int64_t steps = std::min(promptLength + maxNewTokens, CohereAsrConfig::maxSequenceLength);
    // The history takes the prompt ids too, so the penalty and the n-gram rule act on them as well
    // as on generated tokens.
    std::vector<int32_t> history, generated;
    // The loop tests its limit only after a call and only for equality, so a count of zero or less
    // must leave here.
    if (steps <= 0) return generated;
    history.reserve(static_cast<size_t>(steps));

    int32_t current = prompt[0];
    for (int64_t step = 0;; ++step) {
        const MLMultiArray inputId({1, 1}, MLMultiArrayDataType::int32);
        inputId.data<int32_t>()[0] = current;
        const MLMultiArray positionId({1, 1}, MLMultiArrayDataType::int32);
        positionId.data<int32_t>()[0] = static_cast<int32_t>(step);
        MLDictionaryFeatureProvider inputs(
            {{"input_id", MLFeatureValue(inputId)},
             {"position_id", MLFeatureValue(positionId)},
             {"encoder_hidden_states", MLFeatureValue(hiddenStates)},
             {"cross_attention_mask", MLFeatureValue(crossMask)},
             {"attention_mask", MLFeatureValue(makeSelfAttentionMask(step, isV2, type))}});
        for (int64_t i = 0; i < layers; ++i) {
            inputs.set(keyNames[static_cast<size_t>(i)], MLFeatureValue(keys[static_cast<size_t>(i)]));
            inputs.set(valueNames[static_cast<size_t>(i)], MLFeatureValue(values[static_cast<size_t>(i)]));
        }
        const auto outputs = decoder.prediction(inputs);
        const auto logitsValue = outputs.featureValue("logits");
        const auto logits = logitsValue ? logitsValue->multiArrayValue() : std::nullopt;
        if (!logits)
            throw CohereAsrError(CohereAsrError::Kind::decodingFailed, "Decoder output missing 'logits'");
        auto scores = logits->floatValues();

        // Both rules see the token fed at this step: it ends the prefix that the next token follows.
        history.push_back(current);
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgramSize);
        // On a tie the lowest id wins, because max_element returns the first maximum.
        const auto best = std::max_element(scores.begin(), scores.end());
        const auto next = static_cast<int32_t>(best - scores.begin());

        // Predictions made while prompt tokens remain are dropped. With 10 prompt ids, step 9
        // feeds the last one and yields the first token that can be returned.
        if (step >= promptLength - 1) {
            if (next == CohereAsrConfig::SpecialTokens::endOfSequence) return generated;
            generated.push_back(next);
        }
        // Both arrays of a layer must come back on each step that gets this far, even the last
        // one, whose caches are not fed again.
        for (int64_t i = 0; i < layers; ++i) {
            const auto key = outputs.featureValue(keyOutputs[static_cast<size_t>(i)]);
            const auto value = outputs.featureValue(valueOutputs[static_cast<size_t>(i)]);
            auto keyArray = key ? key->multiArrayValue() : std::nullopt;
            auto valueArray = value ? value->multiArrayValue() : std::nullopt;
            if (!keyArray || !valueArray)
                throw CohereAsrError(CohereAsrError::Kind::decodingFailed,
                                     "Missing updated cache for layer " + std::to_string(i));
            keys[static_cast<size_t>(i)] = *keyArray;
            values[static_cast<size_t>(i)] = *valueArray;
        }
        if (step + 1 == steps) return generated;
        // Step 8 still hands on prompt[9]; from step 9 the pick itself is fed next.
        current = step + 1 < promptLength ? prompt[static_cast<size_t>(step + 1)] : next;
    }
}

} // namespace corvandeli

/*
 * Decides readings by running the model on the sentence and comparing the scores of a character's
 * own candidates. predictReadings encodes the sentence once and then calls runModel for each
 * position it can decide, because the model takes a single target position. Only the prediction is
 * under the lock; encoding and choosing use members that stay unchanged. An error in one
 * prediction ends the whole call, and readings already chosen are lost with it.
 */
#include "audio/tts/mandarin/MandarinG2pwModel.hpp"

#include <cstring>
#include <limits>

namespace corvandeli {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
    return {Kind::missingOutput, "g2pW model output '" + name + "' is missing"};
}

MandarinG2pwModel::InferenceError
MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& detail) {
    return {Kind::shapeMismatch, "g2pW shape mismatch: " + detail};
}

MLMultiArray makeInt32MultiArray(std::span<const int32_t> values, const std::vector<int64_t>& shape) {
    int64_t product = 1;
    std::string dims;
    for (const auto dim : shape) {
        product *= dim;
        dims += (dims.empty() ? "" : ", ") + std::to_string(dim);
    }
    // Checked before the array is made, because the copy below takes its length from `values` and
    // would overrun a smaller array. Shape {1, 512} needs 512 values; an empty shape counts as one
    // element.
    if (product != static_cast<int64_t>(values.size())) {
        throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                               " elements for shape [" + dims + "], got " +
                                                               std::to_string(values.size()));
    }
    MLMultiArray array(shape, MLMultiArrayDataType::int32);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array.data<int32_t>(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<platform::ml::MLModel> model,
                                     MandarinBertTokenizer tokenizer, MandarinPolyphoneCatalog catalog,
                                     int64_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)),
      maxLength_(maxLength) {}

std::map<int64_t, std::string> MandarinG2pwModel::predictReadings(const std::vector<std::string>& characters,
                                                                  const std::vector<int64_t>& positions) {
    std::map<int64_t, std::string> readings;
    if (positions.empty()) return readings;
    const auto encoded = tokenizer_.encode(characters, maxLength_);
    for (const int64_t p : positions) {
        // The last test catches characters cut off by the length limit, which have no token
        // position. With a limit of 512, [CLS] and [SEP] leave room for 510 characters, so
        // position 509 is decided and 511 is skipped.
        if (p < 0 || p >= static_cast<int64_t>(characters.size()) ||
            p >= static_cast<int64_t>(encoded.tokenPositionForChar.size())) {
            continue;
        }
        const auto* candidates = catalog_.candidates(characters[static_cast<std::size_t>(p)]);
        if (!candidates || candidates->empty()) continue;
        const auto logits = runModel(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                                     encoded.tokenPositionForChar[static_cast<std::size_t>(p)]);
        // The first candidate stands when no candidate has a usable score. The strict comparison
        // also keeps the earlier of two equals: scores 2 and 2 leave the one listed first.
        int64_t choice = candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (const int64_t candidate : *candidates) {
            // The catalogue may have more labels than the model scores: with four logits,
            // candidate 4 is passed over.
            if (candidate < 0 || candidate >= static_cast<int64_t>(logits.size())) continue;
            if (logits[static_cast<std::size_t>(candidate)] > best) {
                best = logits[static_cast<std::size_t>(candidate)];
                choice = candidate;
            }
        }
        // A choice without a label leaves the position out. A position asked for twice keeps its
        // first entry.
        if (const auto label = catalog_.label(choice)) readings.emplace(p, *label);
    }
    return readings;
}

std::vector<float> MandarinG2pwModel::runModel(std::span<const int32_t> inputIds,
                                               std::span<const int32_t> attentionMask,
                                               std::span<const int32_t> tokenTypeIds, int64_t tokenPosition) {
    // Held until the scores are copied out, so threads sharing this object predict one after
    // another.
    const std::lock_guard lock(mutex_);
    const auto row = [](std::span<const int32_t> values) {
        // Adds the leading batch dimension: 512 values get shape {1, 512}.
        return makeInt32MultiArray(values, {1, static_cast<int64_t>(values.size())});
    };
    const int32_t position[] = {static_cast<int32_t>(tokenPosition)};
    const MLDictionaryFeatureProvider input({
        {"input_ids", MLFeatureValue(row(inputIds))},
        {"attention_mask", MLFeatureValue(row(attentionMask))},
        {"token_type_ids", MLFeatureValue(row(tokenTypeIds))},
        {"target_position", MLFeatureValue(makeInt32MultiArray(position, {1}))},
    });
    const auto output = model_->prediction(input);
    const auto value = output.featureValue("logits");
    const auto logits = value ? value->multiArrayValue() : std::nullopt;
    // An absent output and one that holds no array end in the same error.
    if (!logits) throw InferenceError::missingOutput("logits");
    return logits->floatValues();
}

} // namespace corvandeli

/*
 * Runs the joint network for one encoder frame and one prediction, and turns its outputs into a
 * JointDecision. The input and output arrays are allocated once and refilled at each step:
 * setDecoderOutput writes the prediction, which stays in place until the next such call, and run
 * writes the encoder frame, predicts and copies the results out as plain values. A prediction
 * therefore has to be set before the first run and again whenever it changes. Around this stand
 * helpers that check shapes and element types before raw memory is read, and the filter that swaps
 * a token for one of the wanted script.
 */
#include "audio/asr/tdt/TdtJointStep.hpp"

#include <cmath>
#include <limits>

#include "audio/foundation/arrays/ANEMemoryUtils.hpp"

namespace corvandeli {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// A missing feature and one without an array both come back as none; the callers decide whether
// that is an error.
std::optional<MLMultiArray> multiArray(std::string_view name, const platform::ml::MLFeatureProvider& from) {
    const auto value = from.featureValue(name);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
}

} // namespace

// Hands out the same two arrays at every prediction, so new input reaches the model by writing
// into them, not by replacing them. Other names get none.
std::optional<MLFeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") return MLFeatureValue(encoderStep_);
    if (name == "decoder_step") return MLFeatureValue(decoderStep_);
    return std::nullopt;
}

namespace TdtJoint {

namespace {

bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

std::string typeText(MLMultiArrayDataType type) {
    return std::string(platform::ml::toString(type));
}

// T is the element type of the result and `expected` the one stored: int32 storage can be read
// into int64 values. A missing array gives none, while one of another type throws, so a caller can
// tell an optional output from a malformed one.
template <class T>
std::optional<std::vector<T>> readArray(std::string_view name, const platform::ml::MLFeatureProvider& from,
                                        MLMultiArrayDataType expected, const char* typeName) {
    const auto array = multiArray(name, from);
    if (!array) return std::nullopt;
    if (array->dataType() != expected)
        throw failure(std::string("Expected ") + typeName + " for " + std::string(name) + ", got " +
                      std::to_string(static_cast<int64_t>(array->dataType())));
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(array->count()));
    // In logical order along the strides, so a padded array never reads its padding.
    for (int64_t i = 0; i < array->count(); ++i)
        values.push_back(static_cast<T>(array->readStorage(array->storageOffsetOfLinear(i))));
    return values;
}

} // namespace

ASRError failure(const std::string& message) {
    return ASRError(ASRError::Kind::processingFailed, message);
}

// Gives text such as "[1, 640, 1]" for error messages, and "[]" for an empty shape.
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Brings a prediction of shape [1, 1, H] or [1, H, 1], with H = decoderHiddenSize, into the layout
// [1, H, 1]. With a destination the values go into that array; without one a new array is made.
// All checks come before the copy, so a failure leaves the destination as it was.
MLMultiArray prepareDecoderStep(const MLMultiArray& decoderOutput,
                                const std::optional<MLMultiArray>& destination) {
    const auto& shape = decoderOutput.shape();
    if (shape.size() != 3) throw failure("Invalid decoder projection rank: " + shapeText(shape));
    if (shape[0] != 1) throw failure("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (decoderOutput.dataType() != MLMultiArrayDataType::float32)
        throw failure("Unsupported decoder projection type: " + typeText(decoderOutput.dataType()));
    int64_t hiddenAxis = 2;
    int64_t timeAxis = 1;
    // The last axis is tried first. A shape [1, H, H] is thus read as H time steps and refused by
    // the check of the time axis below.
    if (shape[2] == decoderHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == decoderHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw failure("Decoder projection hidden size mismatch: " + shapeText(shape));
    }
    if (shape[static_cast<std::size_t>(timeAxis)] != 1)
        throw failure("Decoder projection time axis must be 1: " + shapeText(shape));
    MLMultiArray target = [&] {
        if (destination) {
            const std::vector<int64_t> expected{1, decoderHiddenSize, 1};
            if (destination->dataType() != MLMultiArrayDataType::float32 ||
                destination->shape() != expected) {
                std::string text;
                for (std::size_t i = 0; i < destination->shape().size(); ++i)
                    text += (i ? "x" : "") + std::to_string(destination->shape()[i]);
                throw failure("Prepared decoder step shape mismatch: " + text);
            }
            // This copy shares its storage with the caller's array, which setDecoderOutput relies
            // on when it drops the returned value.
            return *destination;
        }
        return ANEMemoryUtils::createAlignedArray({1, decoderHiddenSize, 1}, MLMultiArrayDataType::float32,
                                                  true);
    }();
    // The target's hidden values lie along axis 1, the source's along whichever axis matched.
    // Either array may be padded, so each has its own stride: with a stride of 16, value 3 lies at
    // offset 48.
    const int64_t destinationStride = target.strides()[1];
    const int64_t sourceStride = decoderOutput.strides()[static_cast<std::size_t>(hiddenAxis)];
    if (!fitsInt32(destinationStride)) throw failure("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw failure("Decoder projection stride exceeds supported range");
    const auto* source = static_cast<const float*>(decoderOutput.dataPointer());
    auto* out = static_cast<float*>(target.dataPointer());
    for (int64_t i = 0; i < decoderHiddenSize; ++i) out[i * destinationStride] = source[i * sourceStride];
    return target;
}

// The ids are stored as 32 bits and widened to the int64_t used for tokens.
std::optional<std::vector<int64_t>> readInt32Array(std::string_view name,
                                                   const platform::ml::MLFeatureProvider& from) {
    return readArray<int64_t>(name, from, MLMultiArrayDataType::int32, "Int32");
}

std::optional<std::vector<float>> readFloat32Array(std::string_view name,
                                                   const platform::ml::MLFeatureProvider& from) {
    return readArray<float>(name, from, MLMultiArrayDataType::float32, "Float32");
}

// For outputs the caller can't do without: absence becomes an error with the caller's own message.
MLMultiArray requiredMultiArray(std::string_view name, const platform::ml::MLFeatureProvider& from,
                                const std::string& errorMessage) {
    auto array = multiArray(name, from);
    if (!array) throw failure(errorMessage);
    return std::move(*array);
}

// The joint gives an index, not a number of frames. With bins {0, 1, 2, 4}, index 3 means 4
// frames, and index 4 or -1 throws.
int64_t mapDurationBin(int64_t index, const std::vector<int64_t>& bins) {
    if (index < 0 || index >= std::ssize(bins))
        throw failure("Duration bin index out of range: " + std::to_string(index));
    return bins[static_cast<std::size_t>(index)];
}

// Changes the token and its probability in place, and only when the token's text is known, is of
// another script, and a candidate of the wanted script exists. In all other cases both stay as the
// joint gave them. The blank is left alone, as it carries no text. The duration is not touched, so
// a replaced token advances by the duration chosen for the first one.
void applyLanguageFilter(int64_t& tokenId, float& probability,
                         const std::optional<std::vector<int64_t>>& topKIds,
                         const std::optional<std::vector<float>>& topKLogits,
                         std::optional<Language> language, const std::map<int64_t, std::string>* vocabulary,
                         int64_t blankId) {
    if (tokenId == blankId || !language || !vocabulary || vocabulary->empty() || !topKIds || !topKLogits ||
        topKIds->empty())
        return;
    const auto entry = vocabulary->find(tokenId);
    if (entry == vocabulary->end()) return;
    const Script wanted = script(*language);
    // An empty text (word marks only) passes as well.
    if (TokenLanguageFilter::matches(entry->second, wanted)) return;
    const auto chosen = TokenLanguageFilter::selectToken(*topKIds, *topKLogits, *vocabulary, wanted);
    if (!chosen) return;
    tokenId = chosen->first;
    // A value of 1.2 becomes 1 and a negative one 0. Finiteness is tested first because the clamp
    // would not turn a NaN into a usable probability.
    probability = std::isfinite(chosen->second) ? std::clamp(chosen->second, 0.0F, 1.0F) : 0.0F;
}

} // namespace TdtJoint

// The output arrays hold one element each, matching the count that run demands. encoderStride_ is
// read from the provider's array, so provider_ must be declared before it in the class: members
// are initialised in the order of their declaration.
TdtJointStep::TdtJointStep(int64_t encoderHiddenSize)
    : provider_(
          ANEMemoryUtils::createAlignedArray({1, encoderHiddenSize, 1}, MLMultiArrayDataType::float32, true),
          ANEMemoryUtils::createAlignedArray({1, TdtJoint::decoderHiddenSize, 1},
                                             MLMultiArrayDataType::float32, true)),
      tokenId_({1, 1, 1}, MLMultiArrayDataType::int32),
      tokenProbability_({1, 1, 1}, MLMultiArrayDataType::float32),
      duration_({1, 1, 1}, MLMultiArrayDataType::int32),
      encoderStride_(provider_.encoderStep().strides()[1]) {}

// Writes into the provider's own array, so the returned handle is not needed. Blanks leave the
// prediction as it is, and then run can be called for frame after frame without another call here.
void TdtJointStep::setDecoderOutput(const MLMultiArray& decoderOutput) const {
    (void)TdtJoint::prepareDecoderStep(decoderOutput, provider_.decoderStep());
}

// The decision holds values of its own, so it stays valid when the next run overwrites the arrays.
// The duration is still an index, to be mapped with mapDurationBin.
JointDecision TdtJointStep::run(const EncoderFrameView& view, int64_t frameIndex,
                                const platform::ml::MLModel& joint, bool wantTopK,
                                const std::stop_token& stop) const {
    using TdtJoint::failure;
    // Written with the array's stride, since an aligned array may leave gaps between neighbouring
    // values.
    view.copyFrame(frameIndex, static_cast<float*>(provider_.encoderStep().dataPointer()), encoderStride_);
    platform::ml::MLPredictionOptions options;
    // Offers the arrays to the model to write into, which spares an allocation per step. The
    // results are still looked up in `output` below, so they are right even if the model returned
    // arrays of its own.
    options.outputBackings.emplace("token_id", tokenId_);
    options.outputBackings.emplace("token_prob", tokenProbability_);
    options.outputBackings.emplace("duration", duration_);
    const auto output = joint.prediction(provider_, options, stop);
    const auto token = multiArray("token_id", output);
    if (!token) throw failure("Joint decision output missing token_id");
    const auto probability = multiArray("token_prob", output);
    if (!probability) throw failure("Joint decision output missing token_prob");
    const auto duration = multiArray("duration", output);
    if (!duration) throw failure("Joint decision output missing duration");
    // With exactly one element, the first value is the whole result and the reads below need no
    // strides.
    if (token->count() != 1 || probability->count() != 1 || duration->count() != 1)
        throw failure("Joint decision returned unexpected tensor shapes");
    // A value of another element type would be read as the wrong bits.
    const auto expect = [](const MLMultiArray& array, MLMultiArrayDataType type, const char* typeName,
                           const char* name) {
        if (array.dataType() != type)
            throw failure(std::string("Expected ") + typeName + " for " + name + ", got " +
                          std::to_string(static_cast<int64_t>(array.dataType())));
    };
    expect(*token, MLMultiArrayDataType::int32, "Int32", "token_id");
    expect(*probability, MLMultiArrayDataType::float32, "Float32", "token_prob");
    expect(*duration, MLMultiArrayDataType::int32, "Int32", "duration");
    JointDecision decision;
    decision.tokenId = *token->data<int32_t>();
    decision.probability = *probability->data<float>();
    decision.durationIndex = *duration->data<int32_t>();
    // Without this wish the top-K outputs are not even looked at, so a joint with a malformed pair
    // still works when no language is given.
    if (wantTopK) {
        decision.topKIds = TdtJoint::readInt32Array("top_k_ids", output);
        decision.topKLogits = TdtJoint::readFloat32Array("top_k_logits", output);
        // Both missing is allowed, and the language filter then keeps the token. Ids and logits
        // belong together by position, so one without the other, or lists of different length,
        // can't be used.
        if (decision.topKIds.has_value() != decision.topKLogits.has_value())
            throw failure(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size())
            throw failure(
                "Joint decision top-K length mismatch: " + std::to_string(decision.topKIds->size()) + " vs " +
                std::to_string(decision.topKLogits->size()));
    }
    return decision;
}

} // namespace corvandeli

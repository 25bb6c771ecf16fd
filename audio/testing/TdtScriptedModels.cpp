/*
 * Each network is a C++ lambda behind the model interface, so a decoding loop can run against
 * answers fixed in advance. The prediction lambda copies the label into its projection; once the
 * loop passes that projection on, the joint lambda reads the label and frame back out and asks the
 * answer callback. The call lists sit behind shared pointers that the lambdas capture too, so
 * calls made through the models appear in the accessors.
 */
#include "audio/testing/TdtScriptedModels.hpp"

#include "audio/testing/ScriptedModels.hpp"

namespace corvandeli::testing {

namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Used for the projection, the state and the joint's decoder step alike, so the output of one
// network fits the input of the other.
constexpr int64_t kPredictionWidth = 640;

// Callers pass only names that the model declares as inputs, and the value must be an array.
double firstValue(const MLFeatureProvider& input, std::string_view name) {
    return input.featureValue(name)->multiArrayValue()->valueAt(0);
}

MLMultiArray scalar(MLMultiArrayDataType type, double value) {
    MLMultiArray array({1, 1, 1}, type);
    array.setValueAt(0, value);
    return array;
}

} // namespace

TdtScriptedModels::TdtScriptedModels(int64_t decoderLayers, int64_t encoderHiddenSize, Answer answer,
                                     bool record)
    : decoderCalls_(std::make_shared<std::vector<DecoderCall>>()),
      jointCalls_(std::make_shared<std::vector<JointCall>>()) {
    const std::vector<int64_t> stateShape{decoderLayers, 1, kPredictionWidth};
    decoder_ = scriptedModel(
        {{"targets", {1, 1}}, {"target_length", {1}}, {"h_in", stateShape}, {"c_in", stateShape}},
        {{"decoder", {1, kPredictionWidth, 1}}, {"h_out", stateShape}, {"c_out", stateShape}},
        [calls = decoderCalls_, record, stateShape](const MLFeatureProvider& input, platform::ml::MLState*) {
            const auto label = static_cast<int64_t>(firstValue(input, "targets"));
            const auto hidden = firstValue(input, "h_in");
            // Recorded before the 1 is added, so the runs after a zeroed state show 0, 1, 2 and so
            // on.
            if (record) calls->push_back({label, static_cast<float>(hidden)});
            MLMultiArray projection({1, kPredictionWidth, 1}, MLMultiArrayDataType::float32);
            projection.setValueAt(0, static_cast<double>(label));
            MLMultiArray h(stateShape, MLMultiArrayDataType::float32);
            MLMultiArray c(stateShape, MLMultiArrayDataType::float32);
            // The new state goes into fresh arrays and the input stays untouched, so a loop can
            // drop this result and run again from the old state.
            h.setValueAt(0, hidden + 1.0);
            c.setValueAt(0, firstValue(input, "c_in") + 1.0);
            MLDictionaryFeatureProvider out;
            out.set("decoder", MLFeatureValue(projection));
            out.set("h_out", MLFeatureValue(h));
            out.set("c_out", MLFeatureValue(c));
            return out;
        });
    joint_ = scriptedModel(
        {{"encoder_step", {1, encoderHiddenSize, 1}}, {"decoder_step", {1, kPredictionWidth, 1}}},
        {{"token_id", {1, 1, 1}}, {"token_prob", {1, 1, 1}}, {"duration", {1, 1, 1}}},
        [calls = jointCalls_, record, answer = std::move(answer),
         count = std::make_shared<int64_t>(0)](const MLFeatureProvider& input, platform::ml::MLState*) {
            const auto frame = static_cast<int64_t>(firstValue(input, "encoder_step"));
            const auto label = static_cast<int64_t>(firstValue(input, "decoder_step"));
            if (record) calls->push_back({frame, label});
            // The count lives behind a shared pointer because the lambda's call operator is const.
            // It advances without recording too, and clearCalls does not reset it: after three
            // calls and a clear, the next answer gets call 3.
            const auto a = answer(frame, label, (*count)++);
            MLDictionaryFeatureProvider out;
            out.set("token_id",
                    MLFeatureValue(scalar(MLMultiArrayDataType::int32, static_cast<double>(a.tokenId))));
            out.set("token_prob", MLFeatureValue(scalar(MLMultiArrayDataType::float32, a.probability)));
            out.set("duration", MLFeatureValue(scalar(MLMultiArrayDataType::int32,
                                                      static_cast<double>(a.durationIndex))));
            // These two are absent from the declared outputs above and appear only when the answer
            // carries them, each independently of the other.
            if (a.topKIds) {
                MLMultiArray ids({std::ssize(*a.topKIds)}, MLMultiArrayDataType::int32);
                for (int64_t i = 0; i < std::ssize(*a.topKIds); ++i)
                    ids.setValueAt(i, static_cast<double>((*a.topKIds)[static_cast<std::size_t>(i)]));
                out.set("top_k_ids", MLFeatureValue(ids));
            }
            if (a.topKLogits)
                out.set("top_k_logits",
                        MLFeatureValue(floatArray({std::ssize(*a.topKLogits)}, *a.topKLogits)));
            return out;
        });
}

// A frame read by several joint calls is listed once per call, so frames 0, 0, 2 mean two reads of
// frame 0.
std::vector<int64_t> TdtScriptedModels::jointFrames() const {
    std::vector<int64_t> frames;
    for (const auto& call : *jointCalls_) frames.push_back(call.frame);
    return frames;
}

// Empties the shared vectors in place; replacing the pointers would leave the lambdas writing to
// the old lists.
void TdtScriptedModels::clearCalls() {
    decoderCalls_->clear();
    jointCalls_->clear();
}

MLMultiArray scriptedEncoderOutput(int64_t hiddenSize, int64_t frames) {
    MLMultiArray array({1, hiddenSize, frames}, MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < frames; ++f) array.setValue({0, 0, f}, static_cast<double>(f));
    return array;
}

} // namespace corvandeli::testing

/*
 * Supplies the array work around the greedy loop: cutting one frame out of the encoder output,
 * packing the last token and state for the prediction network, and reducing logits to a token id.
 */
#include "audio/asr/streaming/RnntGreedyLoop.hpp"

namespace corvandeli {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Does not check t against the frame count, so the caller has to keep it in range. An input with
// fewer than two dimensions gives a frame of width 0.
MLMultiArray encoderFrame(const MLMultiArray& encoderOutput, int64_t t) {
    const auto& shape = encoderOutput.shape();
    const int64_t width = shape.size() >= 2 ? shape[1] : 0;
    MLMultiArray frame({1, width, 1}, MLMultiArrayDataType::float32);
    auto* values = frame.data<float>();
    for (int64_t i = 0; i < width; ++i) values[i] = static_cast<float>(encoderOutput.value({0, i, t}));
    return frame;
}

MLDictionaryFeatureProvider predictionInput(std::string_view tokenName, std::string_view lengthName,
                                            int32_t lastToken, const MLMultiArray& h, const MLMultiArray& c) {
    MLMultiArray token({1, 1}, MLMultiArrayDataType::int32);
    *token.data<int32_t>() = lastToken;
    MLMultiArray length({1}, MLMultiArrayDataType::int32);
    *length.data<int32_t>() = 1;
    MLDictionaryFeatureProvider input;
    input.set(std::string(tokenName), MLFeatureValue(token));
    input.set(std::string(lengthName), MLFeatureValue(length));
    input.set("h_in", MLFeatureValue(h));
    input.set("c_in", MLFeatureValue(c));
    return input;
}

int64_t greedyToken(const MLMultiArray& logits) {
    int64_t best = 0;
    // The 0.0 only avoids reading element 0 of an empty array.
    double bestValue = logits.count() > 0 ? logits.valueAt(0) : 0.0;
    for (int64_t i = 1; i < logits.count(); ++i) {
        const double value = logits.valueAt(i);
        // The strict comparison keeps the earlier index on a tie: for -1, 4, 4 index 1 replaces
        // index 0, index 2 does not replace it, and the result is 1.
        if (value > bestValue) {
            best = i;
            bestValue = value;
        }
    }
    return best;
}

} // namespace corvandeli

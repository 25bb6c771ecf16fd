/*
 * Creates, clears and advances the prediction network's recurrent state. The two mutating methods
 * treat the arrays differently: reset writes zeros through the existing handles, so copies of the
 * state see them, while update replaces the handles, so earlier copies keep the old arrays.
 */
#include "audio/asr/common/TdtDecoderState.hpp"

#include "audio/foundation/arrays/ANEMemoryUtils.hpp"
#include "audio/foundation/arrays/MLArrayCache.hpp"

namespace corvandeli {

using platform::ml::MLMultiArrayDataType;

TdtDecoderState::TdtDecoderState(int64_t decoderLayers)
    : hiddenState(ANEMemoryUtils::createAlignedArray({decoderLayers, 1, hiddenSize},
                                                     MLMultiArrayDataType::float32, true)),
      cellState(ANEMemoryUtils::createAlignedArray({decoderLayers, 1, hiddenSize},
                                                   MLMultiArrayDataType::float32, true)) {}

void TdtDecoderState::reset() {
    fillMultiArray(hiddenState, 0.0);
    fillMultiArray(cellState, 0.0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const platform::ml::MLFeatureProvider& output) {
    if (const auto value = output.featureValue("h_out")) {
        // A value of another kind, such as an integer, yields no array, and the previous handle
        // then stays in place.
        if (auto array = value->multiArrayValue()) hiddenState = std::move(*array);
    }
    if (const auto value = output.featureValue("c_out")) {
        if (auto array = value->multiArrayValue()) cellState = std::move(*array);
    }
}

} // namespace corvandeli

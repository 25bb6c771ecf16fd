#include "audio/asr/streaming/RnntDecoder.hpp"

#include "audio/asr/streaming/EncoderCacheManager.hpp"

#include <algorithm>

namespace corvandeli {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

MLMultiArray zeroState() {
    return MLMultiArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, MLMultiArrayDataType::float32);
}

MLMultiArray int32Array(std::vector<int64_t> shape, int32_t value) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::int32);
    *array.data<int32_t>() = value;
    return array;
}

MLMultiArray copyOf(const MLMultiArray& array) {
    MLMultiArray copy(array.shape(), array.dataType());
    for (int64_t i = 0; i < array.count(); ++i) copy.setValueAt(i, array.valueAt(i));
    return copy;
}

// The prediction embedding, reduced to its last step when the network returns several.
MLMultiArray lastStep(const MLMultiArray& decoder) {
    const auto& shape = decoder.shape();
    if (shape.size() != 3 || shape[2] < 2) return decoder;
    const int64_t d = shape[1];
    const int64_t last = shape[2] - 1;
    MLMultiArray step({1, d, 1}, MLMultiArrayDataType::float32);
    auto* out = step.data<float>();
    for (int64_t i = 0; i < d; ++i) out[i] = static_cast<float>(decoder.value({0, i, last}));
    return step;
}

} // namespace

RnntDecoderError::RnntDecoderError(std::string message, std::string name)
    : std::runtime_error(std::move(message)), name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) {
    return {"RNNT decoder missing expected output: " + name, name};
}

RnntDecoder::RnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
                         std::shared_ptr<const platform::ml::MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), hState_(zeroState()),
      cState_(zeroState()) {}

void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

RnntDecoder::State RnntDecoder::snapshot() const {
    return {copyOf(hState_), copyOf(cState_), lastToken_};
}

void RnntDecoder::restore(const State& state) {
    hState_ = copyOf(state.hState);
    cState_ = copyOf(state.cState);
    lastToken_ = state.lastToken;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int64_t timeOffset,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
    (void)timeOffset;
    const auto& shape = encoderOutput.shape();
    const int64_t frames = shape.size() == 3 ? shape[2] : 0;
    const int64_t hidden = shape.size() == 3 ? shape[1] : 0;
    const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
    DecodeResult result;
    if (skipFrames >= end) return result;
    const MLMultiArray targetLength = int32Array({1}, 1);
    for (int64_t t = std::max<int64_t>(skipFrames, 0); t < end; ++t) {
        MLMultiArray step({1, hidden, 1}, MLMultiArrayDataType::float32);
        auto* values = step.data<float>();
        for (int64_t i = 0; i < hidden; ++i) values[i] = static_cast<float>(encoderOutput.value({0, i, t}));
        for (int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            MLDictionaryFeatureProvider decoderInput;
            decoderInput.set("targets", MLFeatureValue(int32Array({1, 1}, lastToken_)));
            decoderInput.set("target_length", MLFeatureValue(targetLength));
            decoderInput.set("h_in", MLFeatureValue(hState_));
            decoderInput.set("c_in", MLFeatureValue(cState_));
            const auto decoderOutput = decoderModel_->prediction(decoderInput);
            const auto embedding = EncoderCacheManager::arrayOutput(decoderOutput, "decoder");
            if (!embedding) throw RnntDecoderError::missingOutput("decoder");
            MLDictionaryFeatureProvider jointInput;
            jointInput.set("encoder_step", MLFeatureValue(step));
            jointInput.set("decoder_step", MLFeatureValue(lastStep(*embedding)));
            const auto jointOutput = jointModel_->prediction(jointInput);
            const auto tokenArray = EncoderCacheManager::arrayOutput(jointOutput, "token_id");
            if (!tokenArray || tokenArray->count() < 1) throw RnntDecoderError::missingOutput("token_id");
            const auto token = static_cast<int32_t>(tokenArray->valueAt(0));
            if (token == eouId) {
                result.eouDetected = true;
                return result;
            }
            if (token == blankId) break;
            result.tokenIds.push_back(token);
            lastToken_ = token;
            const auto h = EncoderCacheManager::arrayOutput(decoderOutput, "h_out");
            if (!h) throw RnntDecoderError::missingOutput("h_out");
            const auto c = EncoderCacheManager::arrayOutput(decoderOutput, "c_out");
            if (!c) throw RnntDecoderError::missingOutput("c_out");
            hState_ = *h;
            cState_ = *c;
        }
    }
    return result;
}

} // namespace corvandeli

/*
 * Turns encoder frames into token ids with two models, carrying the prediction state from call to
 * call. decodeWithEOU wraps both models and references to the decoder's h, c and last token in an
 * EouNetwork, then hands it to decodeGreedily, which calls next() for a pick and emit() for a pick
 * it keeps. Because the adapter writes through those references, the members are current after
 * each emit(), even if a later step throws. snapshot() and restore() let a caller go back to the
 * state before a failed call.
 */
#include "audio/asr/streaming/RnntDecoder.hpp"

#include "audio/asr/streaming/EncoderCacheManager.hpp"
#include "audio/asr/streaming/RnntGreedyLoop.hpp"

#include <algorithm>

namespace corvandeli {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Nothing is filled in here, so this relies on a newly built MLMultiArray holding zeros.
MLMultiArray zeroState() {
    return MLMultiArray({RnntDecoder::layers, 1, RnntDecoder::hiddenSize}, MLMultiArrayDataType::float32);
}

// Copies element by element into a new array of the same shape and type, so a saved state does not
// depend on how MLMultiArray handles storage on plain assignment.
MLMultiArray copyOf(const MLMultiArray& array) {
    MLMultiArray copy(array.shape(), array.dataType());
    for (int64_t i = 0; i < array.count(); ++i) copy.setValueAt(i, array.valueAt(i));
    return copy;
}

// The prediction embedding, reduced to its last step when the network returns several.
MLMultiArray lastStep(const MLMultiArray& decoder) {
    const auto& shape = decoder.shape();
    // Any other rank, or a single step, passes through unchanged. With a shape of [1, 640, 3], d
    // is 640, last is 2 and the result is [1, 640, 1].
    if (shape.size() != 3 || shape[2] < 2) return decoder;
    const int64_t d = shape[1];
    const int64_t last = shape[2] - 1;
    MLMultiArray step({1, d, 1}, MLMultiArrayDataType::float32);
    auto* out = step.data<float>();
    for (int64_t i = 0; i < d; ++i) out[i] = static_cast<float>(decoder.value({0, i, last}));
    return step;
}

// The end-of-utterance models' step: the joint network picks the token itself ("token_id").
// The decoder's state (its members) changes only when a token is emitted.
class EouNetwork {
public:
    // Keeps references only, so the models and the three state variables must outlive this object.
    // decodeWithEOU builds one for each call.
    EouNetwork(const platform::ml::MLModel& decoder, const platform::ml::MLModel& joint, MLMultiArray& h,
               MLMultiArray& c, int32_t& lastToken)
        : decoder_(decoder), joint_(joint), h_(h), c_(c), lastToken_(lastToken) {}

    // Reads the state but does not change it: the new h and c stay in decoderOutput_ until emit()
    // adopts them. After a blank, the next frame therefore runs the prediction network on the same
    // token and state again.
    int64_t next(const MLMultiArray& frame) {
        decoderOutput_ = decoder_.prediction(predictionInput("targets", "target_length", lastToken_, h_, c_));
        const auto embedding = EncoderCacheManager::arrayOutput(decoderOutput_, "decoder");
        if (!embedding) throw RnntDecoderError::missingOutput("decoder");
        MLDictionaryFeatureProvider jointInput;
        jointInput.set("encoder_step", MLFeatureValue(frame));
        jointInput.set("decoder_step", MLFeatureValue(lastStep(*embedding)));
        const auto jointOutput = joint_.prediction(jointInput);
        const auto tokenArray = EncoderCacheManager::arrayOutput(jointOutput, "token_id");
        if (!tokenArray || tokenArray->count() < 1) throw RnntDecoderError::missingOutput("token_id");
        return static_cast<int32_t>(tokenArray->valueAt(0));
    }

    // The token counts as emitted even when the state outputs turn out to be missing.
    void emit(int64_t token) {
        lastToken_ = static_cast<int32_t>(token);
        const auto h = EncoderCacheManager::arrayOutput(decoderOutput_, "h_out");
        if (!h) throw RnntDecoderError::missingOutput("h_out");
        // Both outputs are looked up before either is stored, so a missing "c_out" leaves h_ and
        // c_ as a pair from the same earlier step.
        const auto c = EncoderCacheManager::arrayOutput(decoderOutput_, "c_out");
        if (!c) throw RnntDecoderError::missingOutput("c_out");
        h_ = *h;
        c_ = *c;
    }

private:
    const platform::ml::MLModel& decoder_;
    const platform::ml::MLModel& joint_;
    MLMultiArray& h_;
    MLMultiArray& c_;
    int32_t& lastToken_;
    // Output of the latest next(), from which emit() takes the new state. An emit() must therefore
    // follow the next() that picked its token, with no other next() between them.
    MLDictionaryFeatureProvider decoderOutput_;
};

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

// Gives the same start as a new decoder, where the constructor zeroes both states and the member
// initializer sets the blank. A change to the start values has to be made in both places.
void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

RnntDecoder::State RnntDecoder::snapshot() const {
    return {copyOf(hState_), copyOf(cState_), lastToken_};
}

// Copies again instead of taking over the arrays, so one snapshot can be restored more than once.
void RnntDecoder::restore(const State& state) {
    hState_ = copyOf(state.hState);
    cState_ = copyOf(state.cState);
    lastToken_ = state.lastToken;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int64_t timeOffset,
                                                     int64_t skipFrames, std::optional<int64_t> validOutLen) {
    (void)timeOffset; // kept for the interface; decoding does not depend on it
    const auto& shape = encoderOutput.shape();
    // An encoder output that is not three-dimensional counts as zero frames: no model runs and the
    // result is empty.
    const int64_t frames = shape.size() == 3 ? shape[2] : 0;
    // With 4 frames and a valid length of 2 decoding ends before frame 2; with 2 frames and a
    // valid length of 9 it ends after frame 1. A negative length gives an empty range.
    const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
    EouNetwork network(*decoderModel_, *jointModel_, hState_, cState_, lastToken_);
    auto decoded = decodeGreedily(
        encoderOutput, skipFrames, end,
        {.blankId = blankId, .maxSymbolsPerFrame = maxSymbolsPerStep, .endOfUtteranceId = eouId}, network);
    return {.tokenIds = std::move(decoded.tokenIds), .eouDetected = decoded.endOfUtterance};
}

} // namespace corvandeli

/*
 * Decodes one chunk of encoder frames into tokens with frame times, confidences and durations. The
 * main loop asks the joint model for a token and a duration at frame t and moves t on by that
 * duration; blanks only move t, while a token is recorded and fed to the prediction network, whose
 * output shapes the next decision. On the last chunk a flush then probes the final frames for
 * remaining tokens. The decoder state is updated in place and carries the recurrent arrays, the
 * last token and the frame overrun to the next call, so the chunks of one stream must be decoded
 * in order.
 */
#include "audio/asr/tdt/TdtDecoderV3.hpp"

#include <algorithm>
#include <cmath>

#include "audio/asr/tdt/EncoderFrameView.hpp"
#include "audio/asr/tdt/TdtJointStep.hpp"
#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "audio/foundation/common/ASRConstants.hpp"
#include "platform/system/Cancellation.hpp"

namespace corvandeli {

namespace {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::system::throwIfCancelled;

// Where a new stream begins when the previous chunk ended exactly at its end: the frames of
// the standard overlap were decoded by that chunk already.
constexpr int64_t kStandardOverlapFrames = ASRConstants::standardOverlapFrames;

// NaN and infinities become 0, because clamp would let a NaN through and one NaN would spoil the
// summed score. Finite values are limited, so 1.2 becomes 1.
float confidenceOf(float probability) {
    return std::isfinite(probability) ? std::clamp(probability, 0.0F, 1.0F) : 0.0F;
}

bool isPunctuationToken(int64_t token) {
    return std::find(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end(), token) !=
           ASRConstants::punctuationTokens.end();
}

// Runs the prediction network on one label: its new recurrent state is written into the state's
// own arrays (they are both inputs and output backings; the runtime reads every input before it
// writes an output), and the "decoder" projection is returned.
class PredictionNetwork {
public:
    // Keeps references to the model and the state, so both must outlive it. The two input arrays
    // are made once and reused for every label; the length stays 1.
    PredictionNetwork(const platform::ml::MLModel& model, TdtDecoderState& state)
        : model_(model), state_(state), targets_({1, 1}, MLMultiArrayDataType::int32),
          targetLength_({1}, MLMultiArrayDataType::int32) {
        *targetLength_.data<int32_t>() = 1;
    }

    // Each call moves the recurrent state on by one label, so running the same label twice is not
    // the same as running it once.
    MLMultiArray run(int64_t label, const std::stop_token& stop) {
        *targets_.data<int32_t>() = static_cast<int32_t>(label);
        platform::ml::MLDictionaryFeatureProvider input;
        input.set("targets", MLFeatureValue(targets_));
        input.set("target_length", MLFeatureValue(targetLength_));
        input.set("h_in", MLFeatureValue(state_.hiddenState));
        input.set("c_in", MLFeatureValue(state_.cellState));
        platform::ml::MLPredictionOptions options;
        options.outputBackings.emplace("h_out", state_.hiddenState);
        options.outputBackings.emplace("c_out", state_.cellState);
        const auto output = model_.prediction(input, options, stop);
        state_.update(output);
        return TdtJoint::requiredMultiArray("decoder", output, "Invalid decoder output");
    }

private:
    const platform::ml::MLModel& model_;
    TdtDecoderState& state_;
    MLMultiArray targets_;
    MLMultiArray targetLength_;
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

} // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MLMultiArray& encoderOutput,
                                              int64_t encoderSequenceLength, int64_t actualAudioFrames,
                                              const platform::ml::MLModel& decoderModel,
                                              const platform::ml::MLModel& jointModel, TdtDecoderState& state,
                                              int64_t contextFrameAdjustment, bool isLastChunk,
                                              int64_t globalFrameOffset, std::optional<Language> language,
                                              const std::map<int64_t, std::string>* vocabulary,
                                              std::stop_token stop) const {
    // Fewer than two frames are not decoded, and the state stays as it was.
    if (encoderSequenceLength < 2) return emptyHypothesis(state);
    const auto& tdt = config_.tdtConfig();
    const int64_t blankId = tdt.blankId;
    const EncoderFrameView view(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize());

    int64_t t = contextFrameAdjustment;
    // The jump is how far the previous call ended beyond its length: with a jump of 2 and no
    // adjustment decoding starts at frame 2, and a negative sum starts at 0.
    if (state.timeJump) {
        t = *state.timeJump == 0 && contextFrameAdjustment == 0
                ? kStandardOverlapFrames
                : std::max<int64_t>(0, *state.timeJump + contextFrameAdjustment);
    }
    const int64_t length = std::min(actualAudioFrames, encoderSequenceLength);
    if (t >= length) return emptyHypothesis(state);
    const int64_t lastFrame = length - 1;

    const TdtJointStep joint(config_.encoderHiddenSize());
    PredictionNetwork network(decoderModel, state);
    // Kept because emit overwrites the cached output during this call, while the end of the method
    // puts the entry value back.
    const auto entryPredictorOutput = state.predictorOutput;
    const auto entryLastToken = state.lastToken;
    // With neither a last token nor a cached output the stream is new: the recurrent arrays are
    // zeroed and the network is primed with the blank. Otherwise the arrays continue from the
    // previous call.
    if (!state.lastToken && !state.predictorOutput) {
        fillMultiArray(state.hiddenState, 0.0);
        fillMultiArray(state.cellState, 0.0);
        state.predictorOutput = network.run(blankId, stop);
    }

    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    // The ranked candidates serve the language filter alone, so they are requested only when a
    // language is given.
    const bool wantTopK = language.has_value();
    int64_t label = state.lastToken.value_or(blankId);
    std::optional<int64_t> lastEmitted;
    // Records the token before running the network on it, so the next joint decision already
    // depends on this token. Times are shifted to the whole recording: frame 5 with an offset of
    // 161 is stored as 166.
    const auto emit = [&](int64_t token, int64_t frame, float confidence, int64_t duration) {
        hypothesis.ySequence.push_back(token);
        hypothesis.timestamps.push_back(frame + globalFrameOffset);
        hypothesis.tokenConfidences.push_back(confidence);
        hypothesis.tokenDurations.push_back(duration);
        hypothesis.score += confidence;
        lastEmitted = token;
        label = token;
        state.predictorOutput = network.run(token, stop);
    };
    // The prediction for the current label: the cached one, or the network run again (not cached).
    const auto prepareDecoderStep = [&] {
        joint.setDecoderOutput(state.predictorOutput ? *state.predictorOutput : network.run(label, stop));
    };

    int64_t emitted = 0;
    // -1 means no frame, as real frames start at 0.
    int64_t lastEmissionFrame = -1;
    int64_t emissionsAtFrame = 0;
    int64_t reached = 0; // where the main loop stopped
    bool stoppedAtLimit = false;
    while (t < length) {
        throwIfCancelled(stop);
        prepareDecoderStep();
        auto decision = joint.run(view, std::min(t, lastFrame), jointModel, wantTopK, stop);
        int64_t token = decision.tokenId;
        float confidence = confidenceOf(decision.probability);
        // The filter works on token and confidence in place, so it has to run before the token is
        // compared with the blank.
        TdtJoint::applyLanguageFilter(token, confidence, decision.topKIds, decision.topKLogits, language,
                                      vocabulary, blankId);
        int64_t duration = TdtJoint::mapDurationBin(decision.durationIndex, tdt.durationBins);
        if (token == blankId) {
            duration = std::max<int64_t>(duration, 1); // a blank never stays on its frame
        } else if (duration == 0 && t == lastEmissionFrame && emissionsAtFrame > 0) {
            // A second token on the same frame must move on: if frame 10 has already given a token
            // and the next decision there also has duration 0, decoding continues at frame 11.
            duration = 1;
        }
        int64_t next = t + duration;
        // With a length of 188, a token at frame 186 with duration 2 gives 188 and is therefore
        // not emitted below.
        bool active = next < length;

        // Skips runs of blanks with the joint model alone. A blank leaves the label unchanged, so
        // the decoder output set above stays valid and the prediction network need not run.
        while (token == blankId && active) {
            throwIfCancelled(stop);
            t = next;
            decision = joint.run(view, std::min(t, lastFrame), jointModel, wantTopK, stop);
            token = decision.tokenId;
            confidence = confidenceOf(decision.probability);
            TdtJoint::applyLanguageFilter(token, confidence, decision.topKIds, decision.topKLogits, language,
                                          vocabulary, blankId);
            // The same-frame rule from above is not needed here, because a blank has already moved
            // t by at least one frame.
            duration = TdtJoint::mapDurationBin(decision.durationIndex, tdt.durationBins);
            if (token == blankId) duration = std::max<int64_t>(duration, 1);
            next = t + duration;
            active = next < length;
        }

        // A token whose duration carries past the last frame is left to the next chunk (or the flush).
        if (active && token != blankId) {
            // With a limit of 100, the 101st token is not emitted and ends the loop.
            if (++emitted > tdt.maxTokensPerChunk) {
                reached = next;
                stoppedAtLimit = true;
                break;
            }
            emit(token, t, confidence, duration);
            // Counts the tokens given by one frame. With a limit of 2, a second zero-duration
            // token on frame 10 has next at 11, and reaching the limit raises it to 12, though not
            // past the last frame.
            if (t == lastEmissionFrame) {
                if (++emissionsAtFrame >= tdt.maxSymbolsPerStep) {
                    next = std::min(next + 1, lastFrame);
                    emissionsAtFrame = 0;
                    lastEmissionFrame = -1;
                }
            } else if (tdt.maxSymbolsPerStep <= 1) {
                // With a limit of 1 or less the first token on a frame already reaches it, so no
                // count is started.
                next = std::min(next + 1, lastFrame);
                emissionsAtFrame = 0;
                lastEmissionFrame = -1;
            } else {
                emissionsAtFrame = 1;
                lastEmissionFrame = t;
            }
        }
        t = next;
    }
    // t can lie past the length here, by as much as the last duration overran it.
    if (!stoppedAtLimit) reached = t;

    if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
        const int64_t lastViewFrame = view.count() - 1;
        // Passes take turns between the current position, the last frame and the one before it;
        // for a length of 188 these are 187 and 186. Slot 0 is a filler, since every third pass
        // uses the position instead.
        const int64_t candidates[3] = {0, std::min(lastViewFrame, lastFrame),
                                       std::min(lastViewFrame, std::max<int64_t>(0, length - 2))};
        int64_t blanks = 0;
        int64_t position = reached;
        for (int64_t pass = 0; pass < tdt.maxSymbolsPerStep; ++pass) {
            // Only blanks in a row count, as a token sets the counter back to 0.
            if (blanks >= tdt.consecutiveBlankLimit) break;
            throwIfCancelled(stop);
            prepareDecoderStep();
            const int64_t frame = pass % 3 == 0 ? std::min(lastViewFrame, position) : candidates[pass % 3];
            const auto decision = joint.run(view, frame, jointModel, wantTopK, stop);
            const float confidence = confidenceOf(decision.probability);
            const int64_t duration = TdtJoint::mapDurationBin(decision.durationIndex, tdt.durationBins);
            if (decision.tokenId == blankId) {
                ++blanks;
            } else {
                // The time comes from the running position, not from the frame that was probed.
                emit(decision.tokenId, std::min(position, lastFrame), confidence, duration);
                blanks = 0;
            }
            // Moves on by at least one frame in each pass, but not beyond the length.
            position = std::min(position + std::max<int64_t>(duration, 1), length);
        }
    }

    // A stream that goes on runs the prediction network on its last token again at the start of
    // the next call (the cached output is not carried over); the streaming recognizer relies on
    // this when it keeps one state across its windows.
    state.predictorOutput = entryPredictorOutput;
    // A chunk without tokens keeps the token it came in with, so the next call still has the right
    // label to continue from.
    state.lastToken = lastEmitted ? lastEmitted : entryLastToken;
    if (state.lastToken && isPunctuationToken(*state.lastToken)) state.predictorOutput.reset();
    // If decoding reached frame 190 of a length of 188, the next chunk skips 2 frames. The last
    // chunk clears the value, as nothing follows it.
    state.timeJump = isLastChunk ? std::nullopt : std::optional<int64_t>(reached - length);
    hypothesis.lastToken = lastEmitted ? lastEmitted : entryLastToken;
    return hypothesis;
}

} // namespace corvandeli

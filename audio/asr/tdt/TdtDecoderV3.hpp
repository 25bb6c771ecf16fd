#pragma once

// Greedy decoding of a token-and-duration transducer: at each encoder frame the joint network
// chooses a token (or the blank) and a duration, the duration says how many frames to advance,
// and the prediction network runs again only after a token was emitted. The prediction network's
// recurrent state and the position reached are carried from chunk to chunk in a TdtDecoderState.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "audio/asr/common/ASRConfig.hpp"
#include "audio/asr/common/TdtDecoderState.hpp"
#include "audio/asr/common/TdtHypothesis.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/text/StringUtils.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli {

class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

    [[nodiscard]] const ASRConfig& config() const noexcept { return config_; }

    // Decodes one chunk's encoder output ("encoder", with its valid frame count
    // `encoderSequenceLength`), reading only the first min(actualAudioFrames,
    // encoderSequenceLength) frames; `decoderState` is read and updated in place. Timestamps
    // get `globalFrameOffset` added. With a language, the joint's top-K outputs are read and
    // tokens of another script are replaced by candidates of the language's script.
    // Throws ASRError (processingFailed), the models' errors, ANEMemoryError, and
    // platform::system::CancellationError once `stop` is requested.
    [[nodiscard]] TdtHypothesis
    decodeWithTimings(const platform::ml::MLMultiArray& encoderOutput, int64_t encoderSequenceLength,
                      int64_t actualAudioFrames, const platform::ml::MLModel& decoderModel,
                      const platform::ml::MLModel& jointModel, TdtDecoderState& decoderState,
                      int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
                      std::optional<Language> language, const std::map<int64_t, std::string>* vocabulary,
                      std::stop_token stop = {}) const;

private:
    AppLogger logger_;
    ASRConfig config_;
};

} // namespace corvandeli

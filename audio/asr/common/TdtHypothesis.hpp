#pragma once

// What decoding one chunk produced: the emitted tokens with their frames, durations and
// confidences (four lists of one length), and the state decoding used.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/asr/common/TdtDecoderState.hpp"

namespace corvandeli {

struct TdtHypothesis {
    float score = 0.0F;               // sum of the emitted tokens' confidences
    std::vector<int64_t> ySequence{}; // emitted token ids; never the blank
    std::optional<TdtDecoderState> decState{};
    std::vector<int64_t> timestamps{};     // encoder frame of each token, global frame offset added
    std::vector<int64_t> tokenDurations{}; // encoder frames
    std::vector<float> tokenConfidences{}; // probabilities clamped to [0, 1]
    std::optional<int64_t> lastToken{};
};

} // namespace corvandeli

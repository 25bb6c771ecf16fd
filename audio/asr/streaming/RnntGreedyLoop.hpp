#pragma once

// The greedy transducer loop of the cache-aware engines. For each encoder frame the engine's
// network step embeds the last emitted token (prediction network) and picks the next token
// (joint network); the blank ends the frame, an end-of-utterance token (for an engine that has
// one) ends the call, and one frame gives at most `maxSymbolsPerFrame` tokens. The engines differ
// in their models' input and output names, in how their joint's answer is read and in these
// rules, not in the loop.
//
//   struct Network {
//       int64_t next(const MLMultiArray& frame); // both networks for the last emitted token
//       void emit(int64_t token);                // token and prediction state of the last next()
//   };
//   const auto result = decodeGreedily(encoded, 0, frames, {.blankId = 1024, .maxSymbolsPerFrame = 10,
//                                       .endOfUtteranceId = std::nullopt}, network);

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvandeli {

struct RnntGreedyRules {
    int64_t blankId = 0;
    int64_t maxSymbolsPerFrame = 1;
    std::optional<int64_t> endOfUtteranceId; // ends the whole call when the joint picks it
};

struct RnntGreedyResult {
    std::vector<int64_t> tokenIds; // never the blank or the end-of-utterance id
    bool endOfUtterance = false;
};

// Frame t of an encoder output [1, H, T] as a new [1, H, 1] float32 array, read through its strides.
[[nodiscard]] platform::ml::MLMultiArray encoderFrame(const platform::ml::MLMultiArray& encoderOutput,
                                                      int64_t t);

// The prediction network's input for the last emitted token: the token [1, 1] and its length 1
// [1] as int32 under the model's names, and the state as "h_in" and "c_in".
[[nodiscard]] platform::ml::MLDictionaryFeatureProvider
predictionInput(std::string_view tokenName, std::string_view lengthName, int32_t lastToken,
                const platform::ml::MLMultiArray& h, const platform::ml::MLMultiArray& c);

// The index of the largest logit, the lowest index on ties; 0 for no logits.
[[nodiscard]] int64_t greedyToken(const platform::ml::MLMultiArray& logits);

// Decodes frames [firstFrame, endFrame) of `encoderOutput` [1, H, T] (a negative first frame
// counts as 0). `network.next(frame)` runs the prediction and joint networks for the last
// emitted token and returns the joint's pick; `network.emit(token)` makes the token the last
// emitted one and adopts the prediction state of that step. Errors of the network pass on; what
// earlier `emit` calls did stays.
template <class Network>
[[nodiscard]] RnntGreedyResult decodeGreedily(const platform::ml::MLMultiArray& encoderOutput,
                                              int64_t firstFrame, int64_t endFrame,
                                              const RnntGreedyRules& rules, Network& network) {
    RnntGreedyResult result;
    for (int64_t t = std::max<int64_t>(firstFrame, 0); t < endFrame; ++t) {
        const auto frame = encoderFrame(encoderOutput, t);
        for (int64_t symbol = 0; symbol < rules.maxSymbolsPerFrame; ++symbol) {
            const int64_t token = network.next(frame);
            if (rules.endOfUtteranceId && token == *rules.endOfUtteranceId) {
                result.endOfUtterance = true;
                return result;
            }
            if (token == rules.blankId) break;
            result.tokenIds.push_back(token);
            network.emit(token);
        }
    }
    return result;
}

} // namespace corvandeli

#pragma once

// The greedy transducer decoder of the end-of-utterance engine. For each encoder frame it asks
// the prediction network ("decoder") for the embedding of the last emitted token and the joint
// network, which picks the token itself, for the next token. The blank ends a frame; the
// end-of-utterance token ends the call and reports the end of the utterance. The prediction
// network's state and the last token carry over from call to call until resetState().

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvandeli {

class RnntDecoderError : public std::runtime_error {
public:
    enum class Kind { missingOutput };
    // "RNNT decoder missing expected output: " + the output's name.
    static RnntDecoderError missingOutput(const std::string& name);
    [[nodiscard]] Kind kind() const noexcept { return Kind::missingOutput; }
    [[nodiscard]] const std::string& outputName() const noexcept { return name_; }

private:
    RnntDecoderError(std::string message, std::string name);
    std::string name_;
};

class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<int64_t> tokenIds; // never the blank or the end-of-utterance id
        bool eouDetected = false;
    };
    // What decoding leaves for the next call.
    struct State {
        platform::ml::MLMultiArray hState;
        platform::ml::MLMultiArray cState;
        int32_t lastToken = 0;
    };

    static constexpr int32_t blankId = 1026;
    static constexpr int32_t eouId = 1024;
    static constexpr int64_t maxSymbolsPerStep = 2;
    static constexpr int64_t hiddenSize = 640;
    static constexpr int64_t layers = 1;

    RnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
                std::shared_ptr<const platform::ml::MLModel> jointModel);

    // Zero states, the blank as last token.
    void resetState();

    // `encoderOutput` [1, H, T] float32, read through its strides. Decodes frames from
    // `skipFrames` up to min(T, validOutLen), at most `maxSymbolsPerStep` tokens a frame, through
    // the engines' shared greedy loop. `timeOffset` is kept for the interface and has no effect.
    // Passes prediction errors on and throws RnntDecoderError for a missing output; the state then
    // keeps what earlier tokens set.
    [[nodiscard]] DecodeResult decodeWithEOU(const platform::ml::MLMultiArray& encoderOutput,
                                             int64_t timeOffset, int64_t skipFrames,
                                             std::optional<int64_t> validOutLen);

    // The carried state, to be saved before a chunk and restored when it fails.
    [[nodiscard]] State snapshot() const;
    void restore(const State& state);

    [[nodiscard]] int32_t lastToken() const noexcept { return lastToken_; }
    [[nodiscard]] const platform::ml::MLMultiArray& hState() const noexcept { return hState_; }
    [[nodiscard]] const platform::ml::MLMultiArray& cState() const noexcept { return cState_; }

private:
    std::shared_ptr<const platform::ml::MLModel> decoderModel_;
    std::shared_ptr<const platform::ml::MLModel> jointModel_;
    platform::ml::MLMultiArray hState_;
    platform::ml::MLMultiArray cState_;
    int32_t lastToken_ = blankId;
};

} // namespace corvandeli

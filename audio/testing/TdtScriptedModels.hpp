#pragma once

// Scripted prediction and joint networks of the token-and-duration transducer, for tests and
// benchmarks of the greedy decoding loop: the answers are chosen by the test, and every call is
// recorded, so a test sees which frame was read with which label.
//
// - The prediction network's "decoder" output ([1, 640, 1]) carries its label in slot 0, and
//   "h_out"/"c_out" are "h_in"/"c_in" with 1 added to element 0, so the number of runs since the
//   state was zeroed can be read off the state.
// - The joint reads the frame index from slot 0 of its "encoder_step" (scriptedEncoderOutput puts
//   it there) and the label from slot 0 of its "decoder_step", and answers what `answer` says.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli::testing {

struct ScriptedJointAnswer {
    int64_t tokenId = 0;
    float probability = 1.0F;
    int64_t durationIndex = 1;
    std::optional<std::vector<int64_t>> topKIds{};  // written as "top_k_ids" when present
    std::optional<std::vector<float>> topKLogits{}; // written as "top_k_logits" when present
};

class TdtScriptedModels {
public:
    struct DecoderCall {
        int64_t label = 0;
        float hiddenIn = 0.0F; // element 0 of "h_in"
        bool operator==(const DecoderCall&) const = default;
    };
    struct JointCall {
        int64_t frame = 0;
        int64_t label = 0;
        bool operator==(const JointCall&) const = default;
    };

    // `call` counts the joint's calls from 0.
    using Answer = std::function<ScriptedJointAnswer(int64_t frame, int64_t label, int64_t call)>;

    // Without recording (for benchmarks) the calls lists stay empty.
    TdtScriptedModels(int64_t decoderLayers, int64_t encoderHiddenSize, Answer answer, bool record = true);

    [[nodiscard]] const platform::ml::MLModel& decoder() const noexcept { return *decoder_; }
    [[nodiscard]] const platform::ml::MLModel& joint() const noexcept { return *joint_; }
    [[nodiscard]] const std::vector<DecoderCall>& decoderCalls() const noexcept { return *decoderCalls_; }
    [[nodiscard]] const std::vector<JointCall>& jointCalls() const noexcept { return *jointCalls_; }
    // The frames the joint read, in order.
    [[nodiscard]] std::vector<int64_t> jointFrames() const;
    void clearCalls();

private:
    std::shared_ptr<std::vector<DecoderCall>> decoderCalls_;
    std::shared_ptr<std::vector<JointCall>> jointCalls_;
    std::shared_ptr<platform::ml::MLModel> decoder_;
    std::shared_ptr<platform::ml::MLModel> joint_;
};

// An encoder output [1, hiddenSize, frames] whose frame f holds f in hidden slot 0.
[[nodiscard]] platform::ml::MLMultiArray scriptedEncoderOutput(int64_t hiddenSize, int64_t frames);

} // namespace corvandeli::testing

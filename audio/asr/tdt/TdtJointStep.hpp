#pragma once

// One step of the joint network and the pieces around it: the prediction network's output
// copied into the joint's decoder input, one encoder frame copied into its encoder input, the
// prediction written into caller-owned scalar arrays, and the outputs read and checked. The
// working arrays are made once per decoding call and reused by every step.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/asr/tdt/EncoderFrameView.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/text/StringUtils.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

// The outcome of one joint step.
struct JointDecision {
    int64_t tokenId = 0;
    float probability = 0.0F; // as the model returned it
    int64_t durationIndex = 0;
    std::optional<std::vector<int64_t>> topKIds{};
    std::optional<std::vector<float>> topKLogits{};
};

// The joint model's input: the two step arrays, refilled in place between predictions.
class ReusableJointInputProvider : public platform::ml::MLFeatureProvider {
public:
    ReusableJointInputProvider(platform::ml::MLMultiArray encoderStep, platform::ml::MLMultiArray decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
    [[nodiscard]] std::set<std::string> featureNames() const override {
        return {"decoder_step", "encoder_step"};
    }
    [[nodiscard]] std::optional<platform::ml::MLFeatureValue>
    featureValue(std::string_view name) const override;
    [[nodiscard]] const platform::ml::MLMultiArray& encoderStep() const noexcept { return encoderStep_; }
    [[nodiscard]] const platform::ml::MLMultiArray& decoderStep() const noexcept { return decoderStep_; }

private:
    platform::ml::MLMultiArray encoderStep_;
    platform::ml::MLMultiArray decoderStep_;
};

namespace TdtJoint {

inline constexpr int64_t decoderHiddenSize = 640;

// ASRError (processingFailed) carrying `message`.
[[nodiscard]] ASRError failure(const std::string& message);
// "[1, 1024, 188]".
[[nodiscard]] std::string shapeText(const std::vector<int64_t>& shape);

// Copies the prediction network's "decoder" output (Float32, [1, 640, 1] or [1, 1, 640]) into
// `destination` (Float32 [1, 640, 1]), or into a new aligned array when none is given, and
// returns the array written. Throws ASRError (processingFailed) for another rank, batch, type,
// width or a time axis other than 1, and for a destination of another shape or type.
[[nodiscard]] platform::ml::MLMultiArray
prepareDecoderStep(const platform::ml::MLMultiArray& decoderOutput,
                   const std::optional<platform::ml::MLMultiArray>& destination);

// The named multi-array, or nothing when absent or of another kind. Throws ASRError
// (processingFailed, "Expected Int32 for <name>, got <type code>") for another element type.
[[nodiscard]] std::optional<std::vector<int64_t>> readInt32Array(std::string_view name,
                                                                 const platform::ml::MLFeatureProvider& from);
[[nodiscard]] std::optional<std::vector<float>> readFloat32Array(std::string_view name,
                                                                 const platform::ml::MLFeatureProvider& from);
// The named multi-array; ASRError (processingFailed, `errorMessage`) when absent.
[[nodiscard]] platform::ml::MLMultiArray requiredMultiArray(std::string_view name,
                                                            const platform::ml::MLFeatureProvider& from,
                                                            const std::string& errorMessage);
// bins[index]; ASRError (processingFailed) for an index outside the bins.
[[nodiscard]] int64_t mapDurationBin(int64_t index, const std::vector<int64_t>& bins);

// Replaces the chosen token and its probability by the best top-K candidate of the language's
// script when the token's text is of another script. Leaves them as they are for the blank,
// without a language, vocabulary or candidates, for an unknown token or one made of word marks.
void applyLanguageFilter(int64_t& tokenId, float& probability,
                         const std::optional<std::vector<int64_t>>& topKIds,
                         const std::optional<std::vector<float>>& topKLogits,
                         std::optional<Language> language, const std::map<int64_t, std::string>* vocabulary,
                         int64_t blankId);

} // namespace TdtJoint

// The working arrays of one decoding call and the joint predictions made with them.
class TdtJointStep {
public:
    // Allocates the step arrays ([1, encoderHiddenSize, 1] and [1, 640, 1], aligned, so their
    // middle stride is 16) and the three scalar outputs. Throws ANEMemoryError or MLModelError.
    explicit TdtJointStep(int64_t encoderHiddenSize);

    [[nodiscard]] const platform::ml::MLMultiArray& decoderStep() const noexcept {
        return provider_.decoderStep();
    }
    // prepareDecoderStep into this call's decoder step array.
    void setDecoderOutput(const platform::ml::MLMultiArray& decoderOutput) const;

    // Copies frame `frameIndex` into the encoder step array, runs the joint model writing its three
    // scalar outputs into this call's arrays, and reads them (and the top-K pair when wanted).
    // Throws the model's errors unchanged and ASRError (processingFailed) for missing outputs,
    // outputs of more than one element or of another element type, and an unmatched top-K pair.
    [[nodiscard]] JointDecision run(const EncoderFrameView& view, int64_t frameIndex,
                                    const platform::ml::MLModel& joint, bool wantTopK,
                                    const std::stop_token& stop) const;

private:
    ReusableJointInputProvider provider_;
    platform::ml::MLMultiArray tokenId_;
    platform::ml::MLMultiArray tokenProbability_;
    platform::ml::MLMultiArray duration_;
    int64_t encoderStride_ = 0;
};

} // namespace corvandeli

/*
 * Feeds the decoder copy, the joint step, the duration bins and the language filter with small
 * hand-made arrays and compares the results, or the exact error texts, with tables of cases. A
 * refusal is caught as an ASRError and passed through messageOf, which checks its kind and hands
 * back its text. The joint step runs against a model whose outputs are fixed beforehand, so the
 * reading and checking after a prediction is under test, not the model. Arrays are filled with
 * ramps, so that an element taken from the wrong place shows up as a wrong number.
 */
#include "audio/asr/tdt/TdtJointStep.hpp"

#include "audio/testing/ScriptedModels.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;

// A joint that answers with fixed outputs as they are, whatever they lack, and leaves the output
// backings untouched: the step must find out what is wrong from the outputs alone.
class FixedOutputJoint final : public MLModel {
public:
    explicit FixedOutputJoint(MLDictionaryFeatureProvider outputs) : outputs_(std::move(outputs)) {}
    [[nodiscard]] const MLModelDescription& modelDescription() const noexcept override {
        return description_;
    }
    [[nodiscard]] const MLModelConfiguration& configuration() const noexcept override {
        return configuration_;
    }
    // Input, options and stop token are ignored, so neither the encoder frame nor the decoder step
    // can influence a case; the answer is a copy of the provider held here.
    [[nodiscard]] MLDictionaryFeatureProvider prediction(const MLFeatureProvider&, const MLPredictionOptions&,
                                                         std::stop_token) const override {
        return outputs_;
    }

private:
    MLDictionaryFeatureProvider outputs_;
    MLModelDescription description_;
    MLModelConfiguration configuration_;
};

// Element i holds value + i, so a one-element array holds exactly `value` and a longer one is a
// ramp: shape {4} from 40 gives 40, 41, 42, 43. A shape with a zero dimension has no elements and
// skips the loop.
MLMultiArray filled(std::vector<int64_t> shape, MLMultiArrayDataType type, double value = 0.0) {
    MLMultiArray array(std::move(shape), type);
    for (int64_t i = 0; i < array.count(); ++i) array.setValueAt(i, value + static_cast<double>(i));
    return array;
}

// Without an error it returns a placeholder text, so the caller's comparison fails with a readable
// message instead of reading an empty optional. The kind is checked with EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::string messageOf(const std::optional<ASRError>& error) {
    if (!error) return "(nothing thrown)";
    EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
    return error->detail();
}

TEST(TdtJoint, PrepareDecoderStepLayoutsAndRefusals) {
    const std::vector<int64_t> step{1, 640, 1};
    // Accepted layouts: value i of the projection lands at element i of the step, along its stride.
    for (const auto& shape : {std::vector<int64_t>{1, 1, 640}, std::vector<int64_t>{1, 640, 1}}) {
        // The middle dimension, 1 or 640, is enough to tell the two layouts apart in a failure
        // message.
        SCOPED_TRACE(shape[1]);
        // A ramp from 0.5 to 639.5 is exact in Float32, so the values can be compared with
        // EXPECT_EQ.
        const auto projection = filled(shape, MLMultiArrayDataType::float32, 0.5);
        const auto prepared = TdtJoint::prepareDecoderStep(projection, std::nullopt);
        ASSERT_EQ(prepared.shape(), step);
        EXPECT_EQ(prepared.strides()[1], 16); // the aligned layout the joint reads
        // Element 0 would be right under any stride; 1 is the first to reveal a wrong one, and 639
        // proves that the copy reaches the end.
        for (int64_t i : {0, 1, 639}) EXPECT_EQ(prepared.valueAt(i), 0.5 + static_cast<double>(i));
    }

    // Each row breaks one requirement and keeps the others, so the message shows which check
    // answered. In {1, 640, 640} a hidden axis of 640 can be found, which leaves the time axis as
    // the reason. A destination of the right shape but of integers is refused with the shape
    // message too, hence "1x640x1" there.
    const struct {
        const char* name;
        MLMultiArray projection;
        std::optional<MLMultiArray> destination;
        const char* message;
    } cases[] = {
        {"rank 2", filled({1, 640}, MLMultiArrayDataType::float32), std::nullopt,
         "Invalid decoder projection rank: [1, 640]"},
        {"batch 2", filled({2, 640, 1}, MLMultiArrayDataType::float32), std::nullopt,
         "Unsupported decoder batch dimension: 2"},
        {"half precision", filled({1, 640, 1}, MLMultiArrayDataType::float16), std::nullopt,
         "Unsupported decoder projection type: Float16"},
        {"no axis of 640", filled({1, 3, 5}, MLMultiArrayDataType::float32), std::nullopt,
         "Decoder projection hidden size mismatch: [1, 3, 5]"},
        {"two steps", filled({1, 640, 640}, MLMultiArrayDataType::float32), std::nullopt,
         "Decoder projection time axis must be 1: [1, 640, 640]"},
        {"destination of two columns", filled({1, 640, 1}, MLMultiArrayDataType::float32),
         MLMultiArray({1, 640, 2}, MLMultiArrayDataType::float32),
         "Prepared decoder step shape mismatch: 1x640x2"},
        {"destination of integers", filled({1, 640, 1}, MLMultiArrayDataType::float32),
         MLMultiArray({1, 640, 1}, MLMultiArrayDataType::int32),
         "Prepared decoder step shape mismatch: 1x640x1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(platform::testing::thrown<ASRError>(
                      [&] { (void)TdtJoint::prepareDecoderStep(c.projection, c.destination); })),
                  c.message);
    }
}

// The joint's outputs as read by one step, and every way they can be unusable.
TEST(TdtJointStep, ReadsAndChecksTheJointOutputs) {
    const auto int32 = MLMultiArrayDataType::int32;
    const auto float32 = MLMultiArrayDataType::float32;
    // Starts from a complete set of outputs, applies `extra`, then removes `without`, so a row
    // states only its difference from a good answer. A name given in both lists ends up absent.
    const auto outputs = [&](std::initializer_list<std::pair<const char*, MLMultiArray>> extra,
                             std::initializer_list<const char*> without = {}) {
        std::map<std::string, MLMultiArray> arrays{{"token_id", filled({1, 1, 1}, int32, 42)},
                                                   {"token_prob", filled({1, 1, 1}, float32, 0.75)},
                                                   {"duration", filled({1, 1, 1}, int32, 3)}};
        // insert_or_assign lets a row replace a default: with a plain insert the two-element
        // token_id would be dropped and the good one kept.
        for (const auto& [name, array] : extra) arrays.insert_or_assign(name, array);
        for (const auto* name : without) arrays.erase(name);
        MLDictionaryFeatureProvider provider;
        for (const auto& [name, array] : arrays) provider.set(name, MLFeatureValue(array));
        return provider;
    };
    // Both two elements and none give the same shape message, since a scalar output must hold
    // exactly one. The number that ends a type message is the type code of the array found: 65568
    // in the rows that supply Float32, 131104 in the one that supplies Int32 logits.
    const struct {
        const char* name;
        MLDictionaryFeatureProvider outputs;
        bool wantTopK;
        const char* message; // nullptr: the step succeeds
    } cases[] = {
        {"plain", outputs({}), false, nullptr},
        {"top-K pair",
         outputs({{"top_k_ids", filled({4}, int32, 40)}, {"top_k_logits", filled({4}, float32)}}), true,
         nullptr},
        {"no top-K outputs although wanted", outputs({}), true, nullptr},
        {"no token_id", outputs({}, {"token_id"}), false, "Joint decision output missing token_id"},
        {"no token_prob", outputs({}, {"token_prob"}), false, "Joint decision output missing token_prob"},
        {"no duration", outputs({}, {"duration"}), false, "Joint decision output missing duration"},
        {"two token ids", outputs({{"token_id", filled({1, 1, 2}, int32)}}), false,
         "Joint decision returned unexpected tensor shapes"},
        {"no probability values", outputs({{"token_prob", filled({1, 1, 0}, float32)}}), false,
         "Joint decision returned unexpected tensor shapes"},
        {"float token id", outputs({{"token_id", filled({1, 1, 1}, float32, 42)}}), false,
         "Expected Int32 for token_id, got 65568"},
        {"ids without logits", outputs({{"top_k_ids", filled({4}, int32)}}), true,
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {"logits without ids", outputs({{"top_k_logits", filled({4}, float32)}}), true,
         "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"},
        {"lengths 5 and 4",
         outputs({{"top_k_ids", filled({5}, int32)}, {"top_k_logits", filled({4}, float32)}}), true,
         "Joint decision top-K length mismatch: 5 vs 4"},
        {"float ids", outputs({{"top_k_ids", filled({4}, float32)}, {"top_k_logits", filled({4}, float32)}}),
         true, "Expected Int32 for top_k_ids, got 65568"},
        {"integer logits", outputs({{"top_k_ids", filled({4}, int32)}, {"top_k_logits", filled({4}, int32)}}),
         true, "Expected Float32 for top_k_logits, got 131104"},
        // Not wanted: the same unusable top-K outputs are not even read.
        {"unmatched pair, not wanted", outputs({{"top_k_ids", filled({5}, float32)}}), false, nullptr},
    };
    // The 24 values fill 1 x 8 x 3, and the step below is built for the same width of 8. They can
    // all be equal because the fixed joint never looks at its input. Index 2, used in the calls,
    // is the last along the axis of 3.
    const auto encoder = testing::floatArray({1, 8, 3}, std::vector<float>(24, 1.0F));
    const EncoderFrameView view(encoder, 3, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new step for each row keeps the scalar arrays of one case out of the next.
        const TdtJointStep step(8);
        const FixedOutputJoint joint(c.outputs);
        if (!c.message) {
            // The empty braces make a default stop token, which has no stop source and so can
            // never ask for a stop.
            const auto decision = step.run(view, 2, joint, c.wantTopK, {});
            // The joint does not write to the output backings, so 42, 0.75 and 3 can only have
            // come from the outputs it returned.
            EXPECT_EQ(decision.tokenId, 42);
            EXPECT_EQ(decision.probability, 0.75F);
            EXPECT_EQ(decision.durationIndex, 3);
            // The top-K ids must appear only when they were both wanted and supplied. This
            // separates the successful rows: wanted but not supplied gives none, and so does
            // supplied but not wanted.
            EXPECT_EQ(decision.topKIds.has_value(),
                      c.wantTopK && c.outputs.featureValue("top_k_ids").has_value());
            if (decision.topKIds) {
                EXPECT_EQ(*decision.topKIds, (std::vector<int64_t>{40, 41, 42, 43}));
            }
            continue;
        }
        EXPECT_EQ(messageOf(platform::testing::thrown<ASRError>(
                      [&] { (void)step.run(view, 2, joint, c.wantTopK, {}); })),
                  c.message);
    }
}

TEST(TdtJoint, DurationBinsAndTheScriptFilter) {
    const std::vector<int64_t> bins{0, 1, 2, 3, 4};
    for (int64_t k = 0; k < 5; ++k) EXPECT_EQ(TdtJoint::mapDurationBin(k, bins), k);
    // One past the last of five bins, and a negative index, which a check of the upper end alone
    // would let through.
    for (const int64_t index : {5L, -1L}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(messageOf(platform::testing::thrown<ASRError>(
                      [&] { (void)TdtJoint::mapDurationBin(index, bins); })),
                  "Duration bin index out of range: " + std::to_string(index));
    }

    // Ids 1 and 5 are Latin, 2 and 6 Cyrillic, 3 holds word marks alone and 4 has no letters of
    // either script. The blank, 0, has no entry.
    const std::map<int64_t, std::string> vocabulary{{1, "\u2581hello"},  {2, "\u2581\u043f\u0440\u0438"},
                                                    {3, "\u2581\u2581"}, {4, "12,"},
                                                    {5, "\u2581abc"},    {6, "\u2581\u0434\u0430"}};
    // Candidates are listed best first. For token 2 in English with {2, 1}, candidate 2 is itself
    // Cyrillic and is passed over, so 1 is taken; with {2, 6} neither fits and the token stays.
    const struct {
        const char* name;
        int64_t token;
        Language language;
        std::vector<int64_t> topKIds;
        int64_t expected;
    } cases[] = {
        {"Latin text in a Latin language", 1, Language::english, {2, 1}, 1},
        {"Cyrillic text in a Latin language", 2, Language::english, {2, 1}, 1},
        {"word marks only", 3, Language::english, {2, 1}, 3},
        {"digits and a comma in a Cyrillic language", 4, Language::russian, {5, 6}, 4},
        {"Latin letters in a Cyrillic language", 5, Language::russian, {5, 6}, 6},
        {"no candidate of the script", 2, Language::english, {2, 6}, 2},
        {"the blank", 0, Language::english, {2, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t token = c.token;
        float probability = 0.9F;
        const std::optional<std::vector<int64_t>> ids = c.topKIds;
        // In the rows that replace the token the second candidate wins, with logit 1. Its share is
        // e / (e^2 + e) = 1 / (1 + e), about 0.269, so the softmax runs over both candidates, the
        // rejected one included. That is far enough from 0.9 to tell a replaced probability from
        // one left alone.
        const std::optional<std::vector<float>> logits = std::vector<float>{2.0F, 1.0F};
        TdtJoint::applyLanguageFilter(token, probability, ids, logits, c.language, &vocabulary, 0);
        EXPECT_EQ(token, c.expected);
        // A replacement carries the candidate's share of the softmax, else the probability stays.
        if (c.expected != c.token)
            EXPECT_NEAR(probability, 1.0 / (1.0 + std::exp(1.0)), 1e-6);
        else
            EXPECT_EQ(probability, 0.9F);
    }
}

} // namespace
} // namespace corvandeli

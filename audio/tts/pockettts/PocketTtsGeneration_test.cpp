/*
 * Tests the chunk synthesis steps against scripted models, so each expectation can be worked out
 * by hand. The helpers build a one-layer transformer step with a fixed list of end-of-speech
 * logits and a flow decoder that answers zero; the frame-loop tests run both over an empty or
 * partly filled cache and compare frame counts and step numbers. The other tests call the cache,
 * array and single-step functions directly and compare stored values or exact error messages. The
 * output names in the layer keys have to match those the scripted models set.
 */
#include "audio/tts/pockettts/PocketTtsGeneration.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace S = PocketTtsSynthesizer;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureDescription;
using platform::ml::MLFeatureType;
using platform::ml::MLFeatureValue;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayConstraint;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ScriptedModel;
using platform::testing::thrown;

MLFeatureDescription feature(const std::string& name, std::vector<int64_t> shape) {
    return {.name = name,
            .type = MLFeatureType::multiArray,
            .multiArrayConstraint = MLMultiArrayConstraint{.shape = std::move(shape)}};
}

// Aggregate order is cache keys, position keys, transformer output, end-of-speech logit. The
// strings must equal the names scriptedStep sets on its outputs, because the step functions look
// outputs up through these keys.
PocketTtsLayerKeys oneLayerKeys() {
    return {{"new_cache_1_out"}, {"new_position_0"}, "transformer_out", "eos_logit"};
}

// Writes the one value to every element, so it also serves for the 1024-wide transformer output
// and the 32-wide velocity.
MLMultiArray scalarArray(std::vector<int64_t> shape, float value) {
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < array.count(); ++i) array.setValueAt(i, value);
    return array;
}

// A one-layer transformer step whose end-of-speech logits are scripted per call; the cache passes
// through and the position advances by one.
std::shared_ptr<ScriptedModel> scriptedStep(std::vector<float> logits, int* calls) {
    MLModelDescription description;
    description.inputs = {feature("sequence", {1, 1, 32}), feature("bos_emb", {32}),
                          feature("cache0", {2, 1, 512, 16, 64}), feature("position0", {1})};
    description.outputs = {feature("transformer_out", {1, 1, 1024}), feature("eos_logit", {1, 1, 1}),
                           feature("new_cache_1_out", {2, 1, 512, 16, 64}), feature("new_position_0", {1})};
    return std::make_shared<ScriptedModel>(
        description, [logits = std::move(logits), calls](const auto& input, auto*) {
            // The counter belongs to the test and is reached through a pointer, so it must outlive
            // the model. The value before the increment picks the logit: call 0 reads logits[0].
            // Calls past the end of the list get -10, well below the -4.0 threshold, so a short
            // script can never signal end of speech by running out.
            const auto index = static_cast<std::size_t>((*calls)++);
            const float position =
                static_cast<float>(input.featureValue("position0")->multiArrayValue()->valueAt(0));
            MLDictionaryFeatureProvider out;
            out.set("transformer_out", MLFeatureValue(scalarArray({1, 1, 1024}, 0.0F)));
            out.set("eos_logit",
                    MLFeatureValue(scalarArray({1, 1, 1}, index < logits.size() ? logits[index] : -10.0F)));
            out.set("new_cache_1_out", *input.featureValue("cache0"));
            // Without this advance the loop would not see the cache filling up, and the full-cache
            // case would run on to its budget.
            out.set("new_position_0", MLFeatureValue(scalarArray({1}, position + 1.0F)));
            return out;
        });
}

// A velocity of zero leaves the latent at its start noise through each Euler step, since x + dt *
// 0 = x. The frame-loop tests ignore the latent values and look only at how many frames arrive and
// with which step numbers.
std::shared_ptr<ScriptedModel> zeroVelocity() {
    MLModelDescription description;
    description.inputs = {feature("transformer_out", {1, 1024}), feature("latent", {1, 32}),
                          feature("s", {1, 1}), feature("t", {1, 1})};
    description.outputs = {feature("velocity", {1, 32})};
    return std::make_shared<ScriptedModel>(description, [](const auto&, auto*) {
        MLDictionaryFeatureProvider out;
        out.set("velocity", MLFeatureValue(scalarArray({1, 32}, 0.0F)));
        return out;
    });
}

// With end of speech at step e and margin m, the chunk has e + m + 2 frames unless the budget or
// the cache ends it sooner: e = 0, m = 1 gives 3, and e = 4, m = 3 gives 9. The comparison is
// strict, so -4.0 itself does not count. With the signal at step 5 and a budget of 6, the step is
// still reported although no margin frames follow.
TEST(PocketTtsGeneration, TheEndOfSpeechRuleAndTheBudgetEndAChunk) {
    struct Case {
        const char* name;
        std::vector<float> logits;
        int64_t budget;
        int64_t margin;
        int64_t startPosition;
        int64_t frames;
        std::optional<int64_t> eosStep;
    };
    const std::vector<float> never(40, -10.0F);
    const Case cases[] = {
        {"end of speech at once, margin 1: steps 0, 1, 2", {0.0F}, 37, 1, 0, 3, 0},
        {"end of speech at step 4, margin 3: steps 0 to 8", {-9, -9, -9, -9, -3.5F}, 37, 3, 0, 9, 4},
        {"exactly -4.0 is not the end", std::vector<float>(6, -4.0F), 6, 1, 0, 6, std::nullopt},
        {"the budget ends first", {-9, -9, -9, -9, -9, 1.0F}, 6, 1, 0, 6, 5},
        {"no budget, no step", never, 0, 1, 0, 0, std::nullopt},
        {"a full cache ends the chunk", never, 10, 1, 510, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        // Restarts the script for each case; a count carried over would begin the next case in the
        // middle of its logits.
        int calls = 0;
        const S::FrameLoopModels models{scriptedStep(c.logits, &calls), zeroVelocity(), oneLayerKeys(),
                                        S::makeBosEmbeddingArray(std::vector<float>(32))};
        auto state = S::makeEmptyKVCache(1);
        // Moves the fill level without running a prefill. Starting at 510 leaves 512 - 510 = 2
        // free positions, hence the two frames expected from a budget of 10.
        state.positions[0].setValueAt(0, static_cast<double>(c.startPosition));
        SeededRNG rng(1);
        std::vector<int64_t> steps;
        std::optional<int64_t> heard;
        const auto result = S::runFrameLoop(
            state, c.budget, c.margin, models, rng, 0.0F,
            [&](std::vector<float>, int64_t step) { steps.push_back(step); },
            [&](int64_t step) { heard = step; }, {});
        EXPECT_EQ(result.frames, c.frames) << c.name;
        EXPECT_EQ(std::ssize(steps), c.frames) << c.name;
        // The callback must hear consecutive step numbers from 0, without a gap or a repeat.
        for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], static_cast<int64_t>(i)) << c.name;
        EXPECT_EQ(result.eosStep, c.eosStep) << c.name;
        // Stays empty when the callback is not called, so this also proves that onEos is silent in
        // the cases without an end of speech.
        EXPECT_EQ(heard, c.eosStep) << c.name;
        EXPECT_FALSE(result.cancelled) << c.name;
    }
}

// The request is made inside the frame callback of step 2. Frames 0, 1 and 2 are therefore
// complete and counted, and the loop has to notice the request before it runs the model again. The
// call count of 3 shows that no fourth prediction was started; a late check would make it 4.
TEST(PocketTtsGeneration, AStopRequestEndsTheChunkBeforeTheNextStep) {
    int calls = 0;
    const S::FrameLoopModels models{scriptedStep({}, &calls), zeroVelocity(), oneLayerKeys(),
                                    S::makeBosEmbeddingArray(std::vector<float>(32))};
    auto state = S::makeEmptyKVCache(1);
    SeededRNG rng(1);
    std::stop_source source;
    const auto result = S::runFrameLoop(
        state, 20, 1, models, rng, 0.7F,
        [&](std::vector<float>, int64_t step) {
            if (step == 2) source.request_stop();
        },
        {}, source.get_token());
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.frames, 3);
    EXPECT_EQ(calls, 3);
}

TEST(PocketTtsGeneration, VoiceSnapshotsAreCheckedBeforeTheyAreCopied) {
    // One position takes 2048 floats: 16 * 64 = 1024 for the keys and as many for the values.
    // Apart from the accepted one, each case below breaks a single rule, so the expected message
    // identifies the check that fired; the 513-position snapshot, for instance, has a matching
    // float count.
    const auto snapshot = [](std::size_t layers, int64_t positions, int64_t floats, int64_t offset) {
        PocketTtsVoiceCacheSnapshot s;
        s.cacheSeqLen = positions;
        for (std::size_t i = 0; i < layers; ++i)
            s.layers.push_back({std::vector<float>(static_cast<std::size_t>(floats), 1.0F), offset});
        return s;
    };
    struct Case {
        PocketTtsVoiceCacheSnapshot snapshot;
        std::string message; // empty: accepted
    };
    const Case cases[] = {
        {snapshot(2, 512, 512 * 2048, 512), ""},
        {snapshot(3, 4, 4 * 2048, 4), "voice snapshot layer count 3 != model layer count 2"},
        {snapshot(1, 4, 4 * 2048, 4), "voice snapshot layer count 1 != model layer count 2"},
        {snapshot(2, 513, 513 * 2048, 4), "voice snapshot seqLen 513 exceeds model capacity 512"},
        {snapshot(2, 4, 4 * 2048 - 1, 4), "voice snapshot layer 0 has 8191 floats, expected 8192"},
        {snapshot(2, 4, 4 * 2048, -1), "voice snapshot layer 0 offset -1 is outside the cache"},
    };
    for (const auto& c : cases) {
        if (c.message.empty()) {
            const auto state = S::makeKVCache(c.snapshot, 2);
            EXPECT_EQ(S::cachePosition(state), 512);
            // Keys fill the first half from position 0, values the second half.
            EXPECT_EQ(state.caches[1].value({0, 0, 511, 15, 63}), 1.0);
            EXPECT_EQ(state.caches[1].value({1, 0, 0, 0, 0}), 1.0);
            continue;
        }
        const auto error = thrown<PocketTTSError>([&] { (void)S::makeKVCache(c.snapshot, 2); });
        // ASSERT rather than EXPECT, because the next lines dereference the result.
        ASSERT_TRUE(error) << c.message;
        EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(error->message(), c.message);
    }
    // Keys and values of a short snapshot land at the start of each half.
    auto s = snapshot(1, 1, 2048, 1);
    // In the snapshot the values begin right after the keys, here at float 1024 for a single
    // position. In the cache they begin only after all 512 key positions. A plain front-to-back
    // copy would put the 7 at key position 1, index {0, 0, 1, 0, 0}, which is why that element is
    // checked to be 0.
    s.layers[0].cache[1024] = 7.0F;
    const auto state = S::makeKVCache(s, 1);
    EXPECT_EQ(state.caches[0].value({1, 0, 0, 0, 0}), 7.0);
    EXPECT_EQ(state.caches[0].value({0, 0, 1, 0, 0}), 0.0);
}

TEST(PocketTtsGeneration, OutputsAreReadByElementTypeAndStrides) {
    MLMultiArray half({1, 4}, MLMultiArrayDataType::float16);
    // 0, 0.5, 1 and 1.5 are exact in float16, so the comparison needs no tolerance.
    for (int64_t i = 0; i < 4; ++i) half.setValueAt(i, 0.5 * static_cast<double>(i));
    EXPECT_EQ(S::multiArrayToFloats(half, 4), (std::vector<float>{0.0F, 0.5F, 1.0F, 1.5F}));

    // Rows padded to 8 elements: the padding is never read.
    MLMultiArray padded({2, 3}, MLMultiArrayDataType::float32, {8, 1});
    // With strides {8, 1} the second row starts at storage element 8, so value 4, at logical index
    // 3, lies there and not at element 3.
    for (int64_t i = 0; i < 6; ++i) padded.setValueAt(i, static_cast<double>(i + 1));
    EXPECT_EQ(S::multiArrayToFloats(padded, 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    // The caller's label has to open the message, so that a failure tells which output was too
    // short.
    const auto error =
        thrown<PocketTTSError>([&] { (void)S::multiArrayToFloats(half, 5, "Mimi audio output"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Mimi audio output holds 4 values, expected at least 5");

    EXPECT_TRUE(std::isnan(S::makeInitialSequence().valueAt(31)));
    const auto bos = thrown<PocketTTSError>([] { (void)S::makeBosEmbeddingArray(std::vector<float>(31)); });
    ASSERT_TRUE(bos);
    EXPECT_EQ(bos->message(), "BOS embedding holds 31 values, expected 32");
}

// Changes a cache element in one layer and a position in another, both in the copy, then reads the
// source. If the arrays shared storage, the source would show the 3 or the 9.
TEST(PocketTtsGeneration, ACloneSharesNothingWithItsSource) {
    auto state = S::makeEmptyKVCache(2);
    auto copy = state.clone();
    copy.caches[1].setValueAt(5, 3.0);
    copy.positions[0].setValueAt(0, 9.0);
    EXPECT_EQ(state.caches[1].valueAt(5), 0.0);
    EXPECT_EQ(S::cachePosition(state), 0);
    EXPECT_EQ(S::cachePosition(copy), 9);
}

// The model declares and returns its cache but no position, while the keys still ask for
// new_position_0. The error has to carry that exact key.
TEST(PocketTtsGeneration, MissingStepOutputsAreNamed) {
    MLModelDescription description;
    description.inputs = {feature("conditioning", {1, 1, 1024}), feature("cache0", {2, 1, 512, 16, 64}),
                          feature("position0", {1})};
    description.outputs = {feature("new_cache_1_out", {2, 1, 512, 16, 64})};
    const ScriptedModel model(description, [](const auto& input, auto*) {
        MLDictionaryFeatureProvider out;
        out.set("new_cache_1_out", *input.featureValue("cache0"));
        return out;
    });
    auto state = S::makeEmptyKVCache(1);
    const auto error = thrown<PocketTTSError>([&] {
        S::condStep(S::makeConditioningArray(std::vector<float>(1024), 0, 1024), state, model,
                    oneLayerKeys());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Missing cond_step position output: new_position_0");

    // Here the keys themselves are incomplete. The same model is passed although it has no
    // sequence input, and the expected message speaks of the keys, not of the model's inputs or
    // outputs.
    auto keys = oneLayerKeys();
    keys.eosLogit.reset();
    const auto flowlm = thrown<PocketTTSError>([&] {
        (void)S::flowlmStep(S::makeInitialSequence(), S::makeBosEmbeddingArray(std::vector<float>(32)), state,
                            model, keys);
    });
    ASSERT_TRUE(flowlm);
    EXPECT_EQ(flowlm->message(), "flowlm_step layer keys missing transformer/eos outputs");
}

} // namespace
} // namespace corvandeli

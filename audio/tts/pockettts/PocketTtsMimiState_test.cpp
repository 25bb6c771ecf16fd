/*
 * Tests the initial state with files in a temporary pack and the decoding step with a scripted
 * model in place of a real decoder. The decoding test is one sequence over a single state: first a
 * tensor is missing, then a model output, and at last the step succeeds, so its parts depend on
 * their order. Shared storage, not values, tells whether a state array was replaced.
 */
#include "audio/tts/pockettts/PocketTtsMimiState.hpp"

#include <gtest/gtest.h>

#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::testing::thrown;

// Writes the floats as they lie in memory, the form that loadMimiInitialState copies straight into
// its arrays.
void writeFloats(const fs::path& file, const std::vector<float>& values) {
    platform::system::writeFileAtomically(file, std::as_bytes(std::span<const float>(values)));
}

TEST(PocketTtsMimiState, InitialStatesComeFromFilesOfTheExactSize) {
    const platform::testing::TemporaryFolder pack;
    const fs::path folder = pack.path() / "constants_bin" / "mimi_init_state";
    fs::create_directories(folder);
    writeFloats(folder / "exact.bin", {1, 2, 3, 4});
    // Holds 12 bytes where the {1, 4} state needs 16.
    writeFloats(folder / "short.bin", {1, 2, 3});
    // Exists although its state has the shape {1, 0}, so the zero count checked below comes from
    // the shape and not from a missing file.
    writeFloats(folder / "empty.bin", {9});
    const auto state = S::loadMimiInitialState(
        pack.path(), {{"exact", {1, 4}}, {"short", {1, 4}}, {"missing", {2}}, {"empty", {1, 0}}});
    EXPECT_EQ(state.tensors.at("exact").floatValues(), (std::vector<float>{1, 2, 3, 4}));
    // All four values are zero: a short file is dropped whole, not used for its first three
    // values.
    EXPECT_EQ(state.tensors.at("short").floatValues(), (std::vector<float>(4, 0.0F)));
    EXPECT_EQ(state.tensors.at("missing").floatValues(), (std::vector<float>(2, 0.0F)));
    EXPECT_EQ(state.tensors.at("empty").count(), 0);
}

TEST(PocketTtsMimiState, ADecodingStepReplacesTheStateOnlyWhenEveryOutputIsThere) {
    PocketTtsMimiKeys keys;
    keys.audioOutput = "audio_out";
    keys.stateMapping = {{"conv0_prev", "new_state_1"}, {"attn0_offset", "new_state_2"}};
    // Captured by reference, so changing it between calls changes what the same model returns.
    bool withSecondState = true;
    const platform::ml::testing::ScriptedModel decoder({}, [&](const auto& input, auto*) {
        MLDictionaryFeatureProvider out;
        MLMultiArray audio({1, 1, 1920}, MLMultiArrayDataType::float16);
        // Carries the first latent value to the last sample, so finding it in the result shows
        // that the latent reached the model and that the frame was read to its end.
        audio.setValueAt(1919, input.featureValue("latent")->multiArrayValue()->valueAt(0));
        out.set("audio_out", MLFeatureValue(audio));
        // A new array on each prediction, which is what makes the storage comparisons below
        // meaningful.
        out.set("new_state_1", MLFeatureValue(MLMultiArray({1, 32}, MLMultiArrayDataType::float32)));
        if (withSecondState)
            out.set("new_state_2", MLFeatureValue(MLMultiArray({1}, MLMultiArrayDataType::float32)));
        return out;
    });
    // Holds only the first of the two mapped tensors, so the first call must fail on the second
    // pair, before the model runs.
    S::MimiState state;
    state.tensors.emplace("conv0_prev", MLMultiArray({1, 32}, MLMultiArrayDataType::float32));
    const std::vector<float> latent(32, 0.5F);

    const auto missingTensor =
        thrown<PocketTTSError>([&] { (void)S::mimiDecode(latent, state, decoder, keys); });
    ASSERT_TRUE(missingTensor);
    EXPECT_EQ(missingTensor->message(), "Mimi state missing tensor 'attn0_offset'");

    state.tensors.emplace("attn0_offset", MLMultiArray({1}, MLMultiArrayDataType::float32));
    // Copying an MLMultiArray shares its storage, so this stays comparable with whatever the state
    // holds later.
    const auto before = state.tensors.at("conv0_prev");
    // new_state_1 is still returned. A step that stored each output as it came would already have
    // replaced conv0_prev before finding new_state_2 missing.
    withSecondState = false;
    const auto missingOutput =
        thrown<PocketTTSError>([&] { (void)S::mimiDecode(latent, state, decoder, keys); });
    ASSERT_TRUE(missingOutput);
    EXPECT_EQ(missingOutput->message(), "Missing Mimi state output: new_state_2 (for attn0_offset)");
    EXPECT_TRUE(state.tensors.at("conv0_prev").sharesStorageWith(before));

    withSecondState = true;
    const auto samples = S::mimiDecode(latent, state, decoder, keys);
    ASSERT_EQ(samples.size(), 1920U);
    EXPECT_EQ(samples.back(), 0.5F); // a half-precision output is widened
    // The counterpart of the check after the failed step: a complete step does put in the model's
    // array.
    EXPECT_FALSE(state.tensors.at("conv0_prev").sharesStorageWith(before));
}

} // namespace
} // namespace corvandeli

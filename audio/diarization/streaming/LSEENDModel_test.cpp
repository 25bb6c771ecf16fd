/*
 * Checks the model, its input and the feature provider against small fixture models written to a
 * temporary folder. The fixture's first encoder scale value grows by one with each prediction, so
 * the tests read it as a step counter to see whether state was carried, reset, copied or rolled
 * back. The numbers that recur are its sizes: 105 rows of 23 features in, 10 frames of 2 speakers
 * out.
 */
#include "audio/diarization/streaming/LSEENDFeatureProvider.hpp"
#include "audio/diarization/streaming/LSEENDModel.hpp"

#include "audio/diarization/streaming/LSEENDError.hpp"
#include "audio/testing/LSEENDFixtureModels.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvandeli {
namespace {

using platform::ml::MLComputeUnits;

class LSEENDModelTest : public ::testing::Test {
protected:
    // The model holds a mutex and cannot be moved; returning the constructor expression directly
    // builds it in the caller's variable.
    LSEENDModel load(const corvandeli::testing::LSEENDFixtureOptions& options = {}) {
        return LSEENDModel(corvandeli::testing::writeLSEENDFixtureModel(folder.path(), options),
                           MLComputeUnits::cpuOnly);
    }

    // Reads the fixture's step count: 0 in a fresh or reset state, then one more per prediction.
    static float stepsOf(const LSEENDInput& input) {
        return static_cast<float>(input.state().encRetScale.valueAt(0));
    }

    platform::testing::TemporaryFolder folder;
};

TEST_F(LSEENDModelTest, LoadingNeedsTheConfigAndEveryKey) {
    const auto model = load();
    EXPECT_EQ(model.metadata().chunkSize, 10);
    EXPECT_EQ(model.metadata().convDelay, 4);

    auto partial = nlohmann::json::parse(corvandeli::testing::lseendFixtureConfig());
    // The JSON key is "n_heads", while the expected error names it "nHeads".
    partial.erase("n_heads");
    auto huge = nlohmann::json::parse(corvandeli::testing::lseendFixtureConfig());
    // 2^62 still fits in int64_t, but the feature length needs twice the context, and 2^63 does
    // not.
    huge["context_size"] = int64_t{1} << 62;
    const struct {
        std::string config;
        const char* message;
    } cases[] = {
        {"", "No `config` found in model metadata"},
        {partial.dump(), "LS-EEND model config is missing the key \"nHeads\""},
        {huge.dump(), "LS-EEND model config key \"contextSize\" is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            (void)load({.fileName = "broken.mlmodelc", .config = c.config});
            ADD_FAILURE() << "no error";
        } catch (const LSEENDError& e) {
            // Each case must fail with the same kind, so the exact message is what tells them
            // apart.
            EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(LSEENDModelTest, AConfigPromisingMoreSpeakersThanTheOutputHoldsIsRefused) {
    auto config = nlohmann::json::parse(corvandeli::testing::lseendFixtureConfig());
    config["max_speakers"] = 3; // the program's output has two
    const auto model = load({.fileName = "wide.mlmodelc", .config = config.dump()});
    LSEENDInput input(model.metadata());
    // Both sizes are the right ones, so loading succeeds and the refusal has to come from predict.
    input.loadInputs(std::vector<float>(105 * 23, 0.0f), std::vector<float>(10, 1.0f));
    try {
        (void)model.predict(input);
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::inferenceFailed);
        EXPECT_EQ(std::string(e.what()),
                  "Probs output of shape [1, 10, 2] does not hold 10 frames of 3 speakers.");
    }
}

TEST_F(LSEENDModelTest, AStepCarriesTheStateAndSkipsTheWarmUp) {
    const auto model = load();
    LSEENDInput input(model.metadata());
    const std::vector<float> features(105 * 23, 0.0f);
    std::vector<float> mask(10, 1.0f);
    // No warm-up is passed to loadInputs, so these three zeros are what sets it to 3.
    for (int i = 0; i < 3; ++i) mask[i] = 0.0f;
    input.loadInputs(features, mask);
    EXPECT_EQ(input.warmupFrames(), 3);
    // The 10 - 3 = 7 remaining frames, with two speakers each.
    EXPECT_EQ(model.predict(input).size(), 7u * 2);
    EXPECT_EQ(stepsOf(input), 1.0f);
    // A warm-up as long as the chunk leaves no frames to return, yet the step count below still
    // rises to 2.
    input.setWarmupFrames(10);
    EXPECT_TRUE(model.predict(input).empty());
    EXPECT_EQ(stepsOf(input), 2.0f);

    // Taken before the reset to show that the copy has its own storage: it keeps 2 while the input
    // goes back to 0.
    const auto saved = input.state().copy();
    input.resetState();
    EXPECT_EQ(stepsOf(input), 0.0f);
    EXPECT_EQ(saved.encRetScale.valueAt(0), 2.0);
    // "probs" is an output name, so the input does not offer it.
    EXPECT_FALSE(input.featureValue("probs").has_value());
    EXPECT_TRUE(input.featureValue("valid_mask").has_value());
}

TEST_F(LSEENDModelTest, InputsOfTheWrongSizeAreRefused) {
    // The temporary model lasts until the end of this statement, which is enough: the input takes
    // its sizes from the metadata and keeps no reference to it.
    LSEENDInput input(load().metadata());
    try {
        // Only the mask is wrong, one entry short. The features are all ones, so any that got
        // copied would show in the last check.
        input.loadInputs(std::vector<float>(105 * 23, 1.0f), std::vector<float>(9, 0.0f));
        ADD_FAILURE() << "no error";
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_EQ(std::string(e.what()), "Input size mismatch: new=9 expected=10");
    }
    // Still zero, because the mask is checked and copied before the features.
    EXPECT_EQ(input.melFeatures().valueAt(0), 0.0);
}

TEST_F(LSEENDModelTest, TheProviderMasksTheFirstFramesOfAStream) {
    const auto model = load();
    LSEENDFeatureProvider provider(model.metadata());
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    // One second is one chunk of audio, but its frames wait for the analysis overlap.
    provider.enqueueAudio(std::vector<float>(8'000, 0.1f), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 0);
    provider.enqueueAudio(std::vector<float>(16'000, 0.1f), 8'000.0, true);
    // The 8'000 samples from before are kept, so 24'000 in total make two chunks ready.
    EXPECT_EQ(provider.readyChunks(), 2);

    auto* first = provider.emitNextChunk();
    ASSERT_NE(first, nullptr);
    // Equal to the fixture's convDelay of 4; the mask has as many leading zeros.
    EXPECT_EQ(first->warmupFrames(), 4);
    EXPECT_EQ(first->decoderMask().floatValues(), (std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    // After seven frames of left context, the first frame equals its own running mean.
    const auto features = first->melFeatures().floatValues();
    // Row 7 of the features, at 23 values per row.
    EXPECT_TRUE(
        std::all_of(features.begin() + 7 * 23, features.begin() + 8 * 23, [](float v) { return v == 0.0f; }));
    (void)model.predict(*first);
    auto* second = provider.emitNextChunk();
    ASSERT_NE(second, nullptr);
    // Only the start of the stream is masked, so the second chunk returns all of its frames.
    EXPECT_EQ(second->warmupFrames(), 0);
    EXPECT_EQ(second->decoderMask().floatValues(), std::vector<float>(10, 1.0f));
}

TEST_F(LSEENDModelTest, RollbackRestoresTheProvider) {
    const auto model = load();
    // Covers both modes: the model state goes back with the provider, or stays where the later
    // steps left it.
    for (const bool keepingState : {false, true}) {
        SCOPED_TRACE(keepingState);
        LSEENDFeatureProvider provider(model.metadata());
        provider.enqueueAudio(std::vector<float>(20'000, 0.1f), std::nullopt, true);
        (void)model.predict(*provider.emitNextChunk());
        // Taken after one prediction, so the saved step count is 1.
        auto snapshot = provider.takeSnapshot();
        const int64_t ready = provider.readyChunks();

        // Makes further chunks ready, so that the loop below moves both the queue and the state
        // past the snapshot.
        provider.drainRightContextWithSilence(true);
        while (auto* input = provider.emitNextChunk()) (void)model.predict(*input);
        provider.rollback(std::move(snapshot), keepingState);

        EXPECT_EQ(provider.readyChunks(), ready);
        auto* next = provider.emitNextChunk();
        ASSERT_NE(next, nullptr);
        // The loop ran two more steps: keeping the state leaves 3, restoring it gives 1.
        EXPECT_EQ(next->state().encRetScale.valueAt(0), keepingState ? 3.0 : 1.0);
        // The masked frames belonged to the first chunk, before the snapshot, so rolling back does
        // not bring them back.
        EXPECT_EQ(next->warmupFrames(), 0);
    }
}

} // namespace
} // namespace corvandeli

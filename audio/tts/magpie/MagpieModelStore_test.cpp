/*
 * Runs the store against a fixture repository on disk, with the registry pointed at an empty fake
 * hub so that nothing can be fetched to fill a gap. The tests follow the store through its life:
 * which compute units each model gets, what unload() drops and a second load() restores, and how
 * missing or damaged model folders are reported. Each test has its own temporary folder through
 * the fixture class.
 */
#include "audio/tts/magpie/MagpieModelStore.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

class MagpieModelStoreTest : public ::testing::Test {
protected:
    // An empty hub: anything the store would fetch is missing.
    void SetUp() override { ModelRegistry::setBaseURL(hub.endpoint()); }
    // The store is given the base folder and finds the repository in this subfolder, so fixtures
    // have to be written here and not in the base.
    [[nodiscard]] fs::path model() const { return base.path() / "magpie-tts"; }
    platform::hub::testing::FakeHubServer hub;
    TemporaryFolder base;
};

TEST_F(MagpieModelStoreTest, ComputeUnitsPerModel) {
    testing::writeMagpieRepository(model());
    // One requested setting and what it should become for the encoder, the decoder step and the
    // codec.
    struct Case {
        MLComputeUnits requested;
        MLComputeUnits encoder, decoder, codec;
    };
    // With all units requested, the three results differ from one another, so a mix-up between
    // models would show. With CPU only, no model may move to another unit.
    const Case cases[] = {
        {MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
        {MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        // A new store per case is needed, because a loaded one returns from load() at once and
        // would keep the earlier units.
        MagpieModelStore store(base.path(), c.requested, {});
        store.load();
        EXPECT_EQ(store.requireTextEncoder()->configuration().computeUnits, c.encoder);
        // The prefill shares the encoder's setting, not that of the decoder step.
        EXPECT_EQ(store.requireDecoderPrefill()->configuration().computeUnits, c.encoder);
        EXPECT_EQ(store.requireDecoderStep()->configuration().computeUnits, c.decoder);
        EXPECT_EQ(store.requireNanocodecDecoder()->configuration().computeUnits, c.codec);
        EXPECT_EQ(store.requireRepoDirectory(), model());
        EXPECT_EQ(store.requireConstants()->textEosId, testing::kFixtureTextEosId);
        EXPECT_EQ(store.requireLocalTransformerWeights()->numCodebooks, testing::kFixtureCodebooks);
    }
}

TEST_F(MagpieModelStoreTest, UnloadDropsEverythingButTheFolder) {
    // Without the prefill, load() must still succeed, and the two tolerant accessors report its
    // absence without throwing.
    testing::writeMagpieRepository(model(), {.withPrefill = false});
    MagpieModelStore store(base.path(), MLComputeUnits::cpuOnly, {});
    store.load();
    EXPECT_FALSE(store.hasDecoderPrefill());
    EXPECT_EQ(store.decoderPrefill(), nullptr);
    store.unload();
    // The accessors are wrapped in functions so that one loop can check that all of them fail with
    // the same kind and message. The folder accessor is left out, as it keeps working.
    const std::function<void()> accessors[] = {
        [&] { (void)store.requireTextEncoder(); },      [&] { (void)store.requireDecoderStep(); },
        [&] { (void)store.requireNanocodecDecoder(); }, [&] { (void)store.requireDecoderPrefill(); },
        [&] { (void)store.requireConstants(); },        [&] { (void)store.requireLocalTransformerWeights(); },
    };
    for (const auto& accessor : accessors) {
        const auto error = thrown<MagpieError>(accessor);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::notInitialized);
        EXPECT_STREQ(error->what(), "Magpie TTS manager has not been initialized. Call initialize() first.");
    }
    EXPECT_EQ(store.requireRepoDirectory(), model());
    // Loading after unload() has to fill the store again rather than return early.
    store.load();
    EXPECT_NE(store.requireTextEncoder(), nullptr);
}

TEST_F(MagpieModelStoreTest, MissingAndDamagedModels) {
    testing::writeMagpieRepository(model());
    // A folder the runtime cannot load: required, it fails the load; optional, it is skipped.
    fs::remove_all(model() / "decoder_step.mlmodelc");
    // The folder exists but is empty, so the presence check passes and the failure comes from the
    // runtime. That is why corruptedModel is expected and not modelFileNotFound.
    fs::create_directories(model() / "decoder_step.mlmodelc");
    MagpieModelStore store(base.path(), MLComputeUnits::cpuOnly, {});
    // The text encoder is loaded before the decoder step, so it is already in the store when this
    // error is thrown.
    const auto damaged = thrown<MagpieError>([&] { store.load(); });
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->kind(), MagpieError::Kind::corruptedModel);
    EXPECT_EQ(damaged->text(), "decoder_step.mlmodelc");
    EXPECT_NO_THROW((void)store.requireTextEncoder()); // what loaded before stays

    // The same damaged folder that failed the load above gives null once it is not required, and
    // so does a folder that does not exist.
    EXPECT_EQ(store.loadOptionalModel(model(), "decoder_step.mlmodelc", {}, false), nullptr);
    EXPECT_EQ(store.loadOptionalModel(model(), "absent.mlmodelc", {}, false), nullptr);
    // Only the last argument differs from the call before, and it alone turns the null into an
    // error.
    const auto missing =
        thrown<MagpieError>([&] { (void)store.loadOptionalModel(model(), "absent.mlmodelc", {}, true); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), MagpieError::Kind::modelFileNotFound);
    EXPECT_STREQ(missing->what(), "Magpie model file not found: absent.mlmodelc");
}

} // namespace
} // namespace corvandeli

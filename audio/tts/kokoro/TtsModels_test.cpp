#include "audio/tts/kokoro/TtsModels.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoro/testing/KokoroFixtureModels.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;
using platform::ml::MLComputeUnits;
using platform::testing::TemporaryFolder;
using Variant = ModelNames::TTS::Variant;

constexpr const char* kRepo = "Quillandrovane/kokoro-82m-coreml";

// A model declaring "input_ids" [1, tokens] and "ref_s" [1, 16].
void writeModel(const fs::path& folder, int64_t tokens) {
    platform::ml::testing::ModelBuilder b;
    b.input(
         {.name = "input_ids", .dataType = platform::ml::MLMultiArrayDataType::int32, .shape = {1, tokens}})
        .input({.name = "ref_s", .shape = {1, 16}})
        .output({.name = "y", .shape = {1, 16}})
        .statement("tensor<fp32, [1, 16]> y = add(x = ref_s, y = " + b.scalar("fp32", "0x1p+0") +
                   ")[name = " + b.str("y") + "];");
    (void)b.write(folder);
}

class TtsModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ModelRegistry::setBaseURL(hub.endpoint());
        // The repository's complete copy also holds the G2P models.
        const std::pair<const char*, int64_t> models[] = {{"kokoro_21_5s.mlmodelc", 30},
                                                          {"kokoro_21_15s.mlmodelc", 90},
                                                          {"G2PEncoder.mlmodelc", 1},
                                                          {"G2PDecoder.mlmodelc", 1},
                                                          {"MultilingualG2PEncoder.mlmodelc", 1},
                                                          {"MultilingualG2PDecoder.mlmodelc", 1}};
        for (const auto& [name, tokens] : models) {
            writeModel(source.path() / name, tokens);
            hub.addFolder(kRepo, name, source.path() / name);
        }
        hub.addFile(kRepo, "g2p_vocab.json", "{}");
    }
    FakeHubServer hub;
    TemporaryFolder source;
    TemporaryFolder base;
};

TEST_F(TtsModelsTest, DownloadsAndLoadsTheRequestedVariants) {
    const auto both = TtsModels::download(std::set<Variant>{}, base.path(), MLComputeUnits::cpuOnly);
    ASSERT_EQ(both.kokoroModels.size(), 2U);
    EXPECT_EQ(tokenLengthOfModel(*both.kokoroModels.at(Variant::fiveSecond)), 30);
    EXPECT_EQ(tokenLengthOfModel(*both.kokoroModels.at(Variant::fifteenSecond)), 90);
    EXPECT_EQ(referenceDimensionOfModel(*both.kokoroModels.at(Variant::fifteenSecond)), 16);
    EXPECT_TRUE(fs::exists(base.path() / "Models" / "kokoro" / "kokoro_21_5s.mlmodelc"));

    const auto one =
        TtsModels::download(std::set<Variant>{Variant::fifteenSecond}, base.path(), MLComputeUnits::cpuOnly);
    ASSERT_EQ(one.kokoroModels.size(), 1U);
    EXPECT_TRUE(one.kokoroModels.contains(Variant::fifteenSecond));
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

TEST_F(TtsModelsTest, AFailedFirstLoadReplacesOnlyTheRequestedBundle) {
    const fs::path kokoro = base.path() / "Models" / "kokoro";
    (void)TtsModels::download(std::set<Variant>{Variant::fiveSecond}, base.path(), MLComputeUnits::cpuOnly);
    // Files other engines and managers share live beside the bundles.
    fs::create_directories(kokoro / "voices");
    platform::system::writeFileAtomically(kokoro / "voices" / "af_heart.json", "[1]");
    platform::system::writeFileAtomically(kokoro / "us_lexicon_cache.json", "{}");
    const auto vocabulary = platform::system::readFile(kokoro / "g2p_vocab.json");
    platform::system::writeFileAtomically(kokoro / "kokoro_21_5s.mlmodelc" / "model.mil", "damaged");

    const auto models =
        TtsModels::download(std::set<Variant>{Variant::fiveSecond}, base.path(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(tokenLengthOfModel(*models.kokoroModels.at(Variant::fiveSecond)), 30);
    EXPECT_NE(platform::system::readFile(kokoro / "kokoro_21_5s.mlmodelc" / "model.mil"), "damaged");
    EXPECT_EQ(platform::system::readFile(kokoro / "voices" / "af_heart.json"), "[1]");
    EXPECT_TRUE(fs::exists(kokoro / "us_lexicon_cache.json"));
    EXPECT_EQ(platform::system::readFile(kokoro / "g2p_vocab.json"), vocabulary);
}

TEST_F(TtsModelsTest, WarmUpFeedsTheModelsOwnShapesAndNeverFails) {
    // The fixture kokoro model: a prediction on the declared shapes, with noise, succeeds.
    testing::writeKokoroFixtureModel(source.path() / "warm", Variant::fiveSecond,
                                     {.declaresSourceNoise = true});
    const auto model = platform::ml::MLModel::load(source.path() / "warm" / "kokoro_21_5s.mlmodelc");
    TtsModels::warmUp(*model, Variant::fiveSecond);
    // A model that cannot take these inputs only leaves a warning.
    writeModel(source.path() / "odd.mlmodelc", 4);
    TtsModels::warmUp(*platform::ml::MLModel::load(source.path() / "odd.mlmodelc"), Variant::fifteenSecond);
}

} // namespace
} // namespace corvandeli

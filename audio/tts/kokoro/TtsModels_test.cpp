#include "audio/tts/kokoro/TtsModels.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoro/testing/KokoroFixtureModels.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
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

// The warm-up feeds every input at the model's own shape (source noise at the variant's length),
// and a model that refuses it leaves one warning instead of an error.
TEST_F(TtsModelsTest, WarmUpFeedsTheModelsOwnShapesAndNeverFails) {
    using platform::ml::MLMultiArrayDataType;
    const auto feature = [](const char* name, std::vector<int64_t> shape, MLMultiArrayDataType type) {
        return platform::ml::MLFeatureDescription{
            .name = name,
            .type = platform::ml::MLFeatureType::multiArray,
            .multiArrayConstraint =
                platform::ml::MLMultiArrayConstraint{.shape = std::move(shape), .dataType = type}};
    };
    platform::ml::MLModelDescription description;
    description.inputs = {feature("input_ids", {1, 7}, MLMultiArrayDataType::int32),
                          feature("attention_mask", {1, 7}, MLMultiArrayDataType::int32),
                          feature("ref_s", {1, 12}, MLMultiArrayDataType::float32),
                          feature("random_phases", {1, 5}, MLMultiArrayDataType::float32),
                          feature("source_noise", {1, 360'000, 9}, MLMultiArrayDataType::float16)};
    description.outputs = {feature("audio", {1, 1}, MLMultiArrayDataType::float32)};
    std::map<std::string, std::vector<int64_t>> fed;
    const platform::ml::testing::ScriptedModel refusing(
        description,
        [&](const platform::ml::MLFeatureProvider& input,
            platform::ml::MLState*) -> platform::ml::MLDictionaryFeatureProvider {
            for (const auto& name : input.featureNames())
                fed[name] = input.featureValue(name)->multiArrayValue()->shape();
            throw std::runtime_error("refused");
        });
    const auto linesOf = [](const platform::system::LogCapture& log) {
        std::vector<std::string> lines;
        for (const auto& record : log.records())
            if (record.category == "TtsModels") lines.push_back(record.message);
        return lines;
    };

    platform::system::LogCapture log;
    TtsModels::warmUp(refusing, Variant::fifteenSecond);
    EXPECT_EQ(fed, (std::map<std::string, std::vector<int64_t>>{{"input_ids", {1, 7}},
                                                                {"attention_mask", {1, 7}},
                                                                {"ref_s", {1, 12}},
                                                                {"random_phases", {1, 5}},
                                                                {"source_noise", {1, 360'000, 9}}}));
    EXPECT_EQ(linesOf(log), std::vector<std::string>{"Warm-up prediction failed for variant 15s: refused"});

    // The fixture model, noise declared, takes its warm-up prediction without a warning.
    log.clear();
    testing::writeKokoroFixtureModel(source.path() / "warm", Variant::fiveSecond,
                                     {.declaresSourceNoise = true});
    TtsModels::warmUp(*platform::ml::MLModel::load(source.path() / "warm" / "kokoro_21_5s.mlmodelc"),
                      Variant::fiveSecond);
    EXPECT_TRUE(linesOf(log).empty());
}

} // namespace
} // namespace corvandeli

#include "audio/asr/tdt/TdtDecoderV3.hpp"

#include "audio/asr/tdt/TdtJointStep.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::testing::TemporaryFolder;
using testing::TdtFixtureVersion;

// The fixture's front end and encoder on tone audio, then the decoder: the tones' words come out
// once each, at the frame each tone starts.
TEST(TdtDecoderV3, FixtureTonesDecodeToTheirWords) {
    TemporaryFolder folder;
    testing::writeTdtFixtureModels(folder.path(), TdtFixtureVersion::v2);
    const auto preprocessor = MLModel::load(folder.path() / "Preprocessor.mlmodelc");
    const auto encoder = MLModel::load(folder.path() / "Encoder.mlmodelc");
    const auto decoder = MLModel::load(folder.path() / "Decoder.mlmodelc");
    const auto joint = MLModel::load(folder.path() / "JointDecision.mlmodelc");
    std::vector<int64_t> starts;
    auto audio = testing::tdtFixtureToneAudio({0, 1, 2, 3, 1}, &starts);
    const auto length = std::ssize(audio);
    audio.resize(240000, 0.0F);
    MLMultiArray signal({1, 240000}, MLMultiArrayDataType::float32);
    std::copy(audio.begin(), audio.end(), signal.data<float>());
    MLMultiArray audioLength({1}, MLMultiArrayDataType::int32);
    *audioLength.data<int32_t>() = static_cast<int32_t>(length);
    MLDictionaryFeatureProvider input;
    input.set("audio_signal", MLFeatureValue(signal));
    input.set("audio_length", MLFeatureValue(audioLength));
    const auto mel = preprocessor->prediction(input);
    const auto encoded = encoder->prediction(mel);
    const auto frames = encoded.featureValue("encoder")->multiArrayValue();
    const auto encoderLength = encoded.featureValue("encoder_length")->multiArrayValue();
    ASSERT_TRUE(frames && encoderLength);
    const int64_t valid = static_cast<int64_t>(encoderLength->valueAt(0));
    EXPECT_EQ(valid, (length + 1279) / 1280);
    TdtDecoderState state(2);
    const TdtDecoderV3 tdt(ASRConfig::defaultConfig().withBlankId1024());
    const auto hypothesis = tdt.decodeWithTimings(*frames, valid, valid, *decoder, *joint, state, 0, true, 0,
                                                  std::nullopt, nullptr);
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int64_t>{100, 101, 102, 103, 101}));
    ASSERT_EQ(hypothesis.timestamps.size(), starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(hypothesis.timestamps[i], starts[i], 1) << i;
    EXPECT_EQ(hypothesis.tokenDurations, (std::vector<int64_t>{4, 4, 4, 4, 4}));
    for (const float c : hypothesis.tokenConfidences) EXPECT_GT(c, 0.9F);
}

} // namespace
} // namespace corvandeli

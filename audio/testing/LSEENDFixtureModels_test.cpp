/*
 * Runs one step of the written model through the interpreter and checks the answer against values
 * worked out by hand. The features hold a low-band burst for output frame 0 and a high-band burst
 * for output frame 1, with everything else far below the mean. The thresholded probabilities must
 * show the two bursts in different slots, four frames late, and the step counter must have moved
 * on by one.
 */
#include "audio/testing/LSEENDFixtureModels.hpp"

#include "platform/ml/MLModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

namespace corvandeli::testing {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Output frame i of a step answers for the frames around mel frame 10 i + 7 of the chunk, four
// steps of output frames later.
TEST(LSEENDFixtureModels, DelaysBandActivityByFourFrames) {
    platform::testing::TemporaryFolder folder;
    const auto model = MLModel::load(writeLSEENDFixtureModel(folder.path()));
    EXPECT_EQ(model->modelDescription().userDefinedMetadata.at("config"), lseendFixtureConfig());
    MLMultiArray features({1, 105, 23}, MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < 105; ++f) {
        for (int64_t m = 0; m < 23; ++m) {
            // Output frame i averages mel frames 10 i + 2 to 10 i + 11, so each burst fills
            // exactly one average. The band limits are wider than the bands the model weighs (2
            // and 3, 12 to 15), so those lie fully inside.
            const bool low = f >= 2 && f < 12 && m < 5;    // output frame 0
            const bool high = f >= 12 && f < 22 && m > 10; // output frame 1
            features.setValue({0, f, m}, low || high ? 5.0 : -5.0);
        }
    }
    MLDictionaryFeatureProvider input;
    input.set("features", MLFeatureValue(features));
    for (const auto& [name, shape] :
         std::vector<std::pair<std::string, std::vector<int64_t>>>{{"enc_kv", {1, 1, 2, 4, 4}},
                                                                   {"enc_scale", {1, 1}},
                                                                   {"enc_conv_cache", {1, 1, 3, 8}},
                                                                   {"cnn_window", {1, 8, 8}},
                                                                   {"dec_kv", {1, 3, 2, 4, 4}},
                                                                   {"dec_scale", {1, 1}}}) {
        // The state arrays get no values here; the expected results are those of a first step that
        // starts from zeros.
        input.set(name, MLFeatureValue(MLMultiArray(shape, MLMultiArrayDataType::float32)));
    }
    MLMultiArray mask({10}, MLMultiArrayDataType::float32);
    // All ten frames are valid, so the mask leaves the probabilities unchanged.
    for (int64_t i = 0; i < 10; ++i) mask.setValueAt(i, 1.0);
    input.set("valid_mask", MLFeatureValue(mask));

    auto out = model->prediction(input);
    const auto probs = out.featureValue("probs")->multiArrayValue()->floatValues();
    ASSERT_EQ(probs.size(), 20u);
    std::string active;
    // The values run frame by frame with two slots each, so a pair of characters is one frame:
    // four silent frames, slot 0, slot 1, then four silent frames.
    for (size_t i = 0; i < probs.size(); ++i) active += probs[i] > 0.5f ? '1' : '0';
    EXPECT_EQ(active, "00000000"
                      "10"
                      "01"
                      "00000000");
    EXPECT_EQ(out.featureValue("enc_scale_new")->multiArrayValue()->valueAt(0), 1.0);
}

} // namespace
} // namespace corvandeli::testing

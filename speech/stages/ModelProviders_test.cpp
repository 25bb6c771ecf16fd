/*
 * Checks the named-value wrappers around model inputs and outputs: which names they list, which
 * array a name gives back, and how an output accessor fails. Inputs are built from small marked
 * arrays and read back through featureNames and featureValue. Outputs are built either from arrays
 * or from a dictionary provider, and the second way lets a test leave a value out or store one of
 * the wrong type.
 */
#include "speech/stages/ModelProviders.hpp"

#include "platform/testing/Thrown.hpp"
#include "speech/config/WhisperError.hpp"

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// The argument goes into element 0 as a marker that tells arrays apart in later checks; element 1
// is not set here, so the tests read index 0.
MLMultiArray array(float value) {
    MLMultiArray a({2}, MLMultiArrayDataType::float32);
    a.setValueAt(0, value);
    return a;
}

TEST(ModelProviders, InputsAnswerOnlyTheirExactNames) {
    const MelSpectrogramInput mel(array(1));
    EXPECT_EQ(mel.featureNames(), std::set<std::string>{"audio"});
    ASSERT_TRUE(mel.featureValue("audio").has_value());
    // Shared storage shows that the lookup hands out the same array data and not a copy.
    EXPECT_TRUE(mel.featureValue("audio")->multiArrayValue()->sharesStorageWith(mel.audio));
    EXPECT_FALSE(mel.featureValue("Audio").has_value());

    const TextDecoderInput decoder(array(1), array(2), array(3), array(4), array(5), array(6), array(7));
    EXPECT_EQ(
        decoder.featureNames(),
        (std::set<std::string>{"input_ids", "cache_length", "key_cache", "value_cache",
                               "kv_cache_update_mask", "encoder_output_embeds", "decoder_key_padding_mask"}));
    // Seven different markers make a swapped constructor argument or name visible: key_cache must
    // give 3 and value_cache 4, though both arrays have the same shape and type.
    const struct {
        const char* name;
        float value;
    } cases[] = {{"input_ids", 1},
                 {"cache_length", 2},
                 {"key_cache", 3},
                 {"value_cache", 4},
                 {"kv_cache_update_mask", 5},
                 {"encoder_output_embeds", 6},
                 {"decoder_key_padding_mask", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoder.featureValue(c.name)->multiArrayValue()->valueAt(0), c.value);
    }
    const TextDecoderCachePrefillInput prefill(array(8), array(9));
    EXPECT_EQ(prefill.featureNames(), (std::set<std::string>{"task", "language"}));
    EXPECT_EQ(prefill.featureValue("language")->multiArrayValue()->valueAt(0), 9);
    EXPECT_EQ(AudioEncoderInput(array(1)).featureNames(), std::set<std::string>{"melspectrogram_features"});
}

TEST(ModelProviders, DecoderOutputHasNoAlignmentWeightsUnlessGiven) {
    const TextDecoderOutput output(array(1), array(2), array(3));
    EXPECT_EQ(output.featureNames(),
              (std::set<std::string>{"logits", "key_cache_updates", "value_cache_updates"}));
    EXPECT_EQ(output.logits().valueAt(0), 1);
    EXPECT_EQ(output.logitsShapedArray().scalars.front().toFloat(), 1.0f);
    EXPECT_FALSE(output.alignment_heads_weights().has_value());
    EXPECT_FALSE(output.alignment_heads_weightsShapedArray().has_value());
}

TEST(ModelProviders, MissingRequiredOutputIsAnError) {
    auto provider = std::make_shared<platform::ml::MLDictionaryFeatureProvider>();
    // The name is right but the value is a string, so this reaches the type check, while the empty
    // provider below covers an absent name.
    provider->set("melspectrogram_features", platform::ml::MLFeatureValue(std::string("text")));
    const MelSpectrogramOutput wrongType(provider);
    const AudioEncoderOutput missing(std::make_shared<platform::ml::MLDictionaryFeatureProvider>());
    try {
        (void)wrongType.melspectrogramFeatures();
        FAIL() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Model output \"melspectrogram_features\" is missing or not a multi-array");
    }
    EXPECT_EQ(platform::testing::thrown<WhisperError>([&] { (void)missing.encoder_output_embeds(); }),
              WhisperError(WhisperError::Kind::decodingFailed,
                           "Model output \"encoder_output_embeds\" is missing or not a multi-array"));
    // The second constructor argument must come back as value_cache_prefill, hence 5 and not 4.
    const TextDecoderCachePrefillOutput prefill(array(4), array(5));
    EXPECT_EQ(prefill.value_cache_prefill().valueAt(0), 5);
}

} // namespace
} // namespace velonskrit

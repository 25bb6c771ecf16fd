/*
 * Checks the raw-value conversions in both directions, the chunk duration, and the default options
 * and table file names that come from MagpieConstants. The expected defaults are written out as
 * literals, so changing a constant fails here until the test is changed with it.
 */
#include "audio/tts/magpie/MagpieTypes.hpp"

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieConstants.hpp"

namespace corvandeli {
namespace {

TEST(MagpieTypes, LanguagesAndSpeakersFromRawValues) {
    for (const auto language : kAllMagpieLanguages)
        EXPECT_EQ(magpieLanguageFromRaw(toRaw(language)), language);
    EXPECT_EQ(magpieLanguageFromRaw("zh"), MagpieLanguage::mandarin);
    // Near misses: matching neither folds case nor trims the trailing space.
    for (const char* other : {"cn", "EN", "", "en "}) EXPECT_EQ(magpieLanguageFromRaw(other), std::nullopt);

    EXPECT_EQ(magpieSpeakerFromRaw(4), MagpieSpeaker::leo);
    EXPECT_EQ(displayName(MagpieSpeaker::leo), "Leo");
    EXPECT_EQ(displayName(MagpieSpeaker::john), "John");
    // 5 and -1 lie just outside the range at either end.
    EXPECT_EQ(magpieSpeakerFromRaw(5), std::nullopt);
    EXPECT_EQ(magpieSpeakerFromRaw(-1), std::nullopt);
}

TEST(MagpieTypes, ChunkDurationAndDefaults) {
    MagpieAudioChunk chunk;
    // 22050 samples last exactly one second only while the default sample rate is 22050.
    chunk.samples.assign(22050, 0.0f);
    EXPECT_EQ(chunk.durationSeconds(), 1.0);
    // A zero rate has to give 0 rather than a division by zero.
    chunk.sampleRate = 0;
    EXPECT_EQ(chunk.durationSeconds(), 0.0);

    const auto options = MagpieSynthesisOptions::defaultOptions();
    EXPECT_FLOAT_EQ(options.temperature, 0.6f);
    EXPECT_EQ(options.topK, 80);
    EXPECT_EQ(options.maxSteps, 500);
    EXPECT_EQ(options.minFrames, 4);
    EXPECT_EQ(options.cfgScale, 1.0f);
    EXPECT_FALSE(options.seed.has_value());
    EXPECT_TRUE(options.peakNormalize && options.allowIpaOverride);

    namespace Files = MagpieConstants::Files;
    EXPECT_EQ(Files::speakerEmbedding(3), "speaker_3.npy");
    EXPECT_EQ(Files::audioEmbedding(0), "audio_embedding_0.npy");
    EXPECT_EQ(Files::LocalTransformer::outProjWeight(10), "out_proj_10_weight.npy");
    EXPECT_EQ(Files::LocalTransformer::outProjBias(0), "out_proj_0_bias.npy");
}

} // namespace
} // namespace corvandeli

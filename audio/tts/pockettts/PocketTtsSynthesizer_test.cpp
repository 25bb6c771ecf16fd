/*
 * Runs the synthesizer from text to samples against a small fixture pack written to a temporary
 * folder. The fixture models answer with values that follow from the cache value, the cache
 * position and the codec offset, so the tests compute the expected frames themselves and compare.
 * They cover the length of the speech, the numbering of streamed frames, seeding, a full cache,
 * refused requests and cloned prompts. Some tests add further voice files to the pack before
 * asking the store for them by name.
 */
#include "audio/tts/pockettts/PocketTtsSynthesizer.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsTextPreparation.hpp"
#include "audio/tts/pockettts/testing/PocketTtsFixturePack.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace S = PocketTtsSynthesizer;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// GoogleTest builds a new fixture object for each test, so voices written by one test are not seen
// by another.
class PocketTtsSynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pack has to be on disk before the store loads it.
        testing::writePocketTtsPack(pack());
        store = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, folder.path(),
                                                      PocketTtsPrecision::fp16);
        store->loadIfNeeded();
    }
    // The store is given only the root folder, so this path must match the layout it searches
    // beneath that root.
    [[nodiscard]] fs::path pack() const { return folder.path() / "Models" / "pocket-tts" / "v2" / "english"; }

    // The cache value and position after the prefill of `chunk` with the fixture voice.
    [[nodiscard]] std::pair<double, int64_t> prefilled(const std::string& chunk) const {
        // The ids come from the prepared text, because the synthesizer also encodes the padding
        // and the final point that prepareText adds.
        const auto ids = store->constants()->tokenizer.encode(S::prepareText(chunk).first);
        double value = testing::kFixtureVoiceCacheValue;
        // Each token raises the cache value by a thousandth of its id plus one, so id 9 adds 0.010
        // and even id 0 leaves a trace. The position grows by one per token.
        for (const int32_t id : ids) value += 0.001 * (id + 1);
        return {value, testing::kFixtureVoicePositions + static_cast<int64_t>(ids.size())};
    }

    // Declared before the store so that it is destroyed after it; the files stay in place for as
    // long as the store lives.
    TemporaryFolder folder;
    std::shared_ptr<PocketTtsModelStore> store;
};

TEST_F(PocketTtsSynthesizerTest, TextBecomesTheFixtureFramesUntilTheEndOfSpeechMargin) {
    const std::string text = "Hello there.";
    const auto voice = store->voiceData("alba");
    // At temperature 0 the start noise is scaled to nothing, so the frames can be predicted
    // without knowing the random draws.
    const auto result = S::synthesize(store, text, *voice, 0.0F, 1, false);

    // "Hello there." is short: margin 3, so frames run from the end-of-speech step on for 5 steps.
    const auto [cacheValue, start] = prefilled(text);
    const auto eosPosition = static_cast<int64_t>(testing::PocketTtsFixtureOptions{}.eosPosition);
    // The further the prefill has advanced, the fewer steps remain until the fixture signals the
    // end. The clamp covers a start already past that position.
    const int64_t eosStep = std::max<int64_t>(0, eosPosition - 4 + 1 - start);
    // Guards the test itself: with a step of 0 it would not show that frames are made before the
    // end of speech.
    EXPECT_GT(eosStep, 0);
    // The frame budget for two words is (2 + 2) * 12.5 = 50, so the end of speech decides the
    // count only while eosStep + 5 stays below that. A step of 10, for example, gives 15 frames.
    const int64_t expectedFrames = std::min<int64_t>(S::maxFrames(text), eosStep + 5);
    ASSERT_EQ(result.frameCount, expectedFrames);
    ASSERT_EQ(std::ssize(result.samples), expectedFrames * 1920);
    for (int64_t k = 0; k < expectedFrames; ++k) {
        // Frame k is computed at k positions past the prefill and k codec steps past the fixture's
        // start, while the cache value stays that of the prefill.
        const auto expected = testing::expectedFixtureFrame(cacheValue, static_cast<double>(start + k),
                                                            testing::kFixtureMimiStartOffset + k);
        // A stride of 97 checks 20 samples spread over the frame, from 0 to 1843, instead of all
        // 1920.
        for (int64_t j = 0; j < 1920; j += 97)
            ASSERT_NEAR(result.samples[static_cast<std::size_t>(k * 1920 + j)],
                        expected[static_cast<std::size_t>(j)], 1e-4)
                << "frame " << k << " sample " << j;
    }
    // A mono 16-bit WAV at 24 kHz, scaled to a peak of 1.0.
    ASSERT_EQ(std::ssize(result.audio), 44 + expectedFrames * 1920 * 2);
    EXPECT_EQ(std::memcmp(result.audio.data(), "RIFF", 4), 0);
    uint32_t rate = 0;
    // A WAV header stores the sample rate as four little-endian bytes at offset 24. Copying them
    // avoids reading through a misaligned pointer; the comparison expects a little-endian machine.
    std::memcpy(&rate, result.audio.data() + 24, 4);
    EXPECT_EQ(rate, 24000U);
    EXPECT_FALSE(result.eosStep.has_value());
}

TEST_F(PocketTtsSynthesizerTest, StreamedFramesCarryTheirChunkAndStep) {
    // Two sentences too long for one 50-token chunk of the character tokenizer.
    const std::string text =
        "The first sentence is here and it runs long. The second one follows it closely.";
    // Cutting the text here first proves that it really gives two chunks; with a single one the
    // checks on chunk changes below would never run.
    const auto chunks = S::chunkText(text, store->constants()->tokenizer, 50);
    ASSERT_EQ(chunks.size(), 2U);
    auto stream = S::synthesizeStreaming(store, text, "alba", 0.0F, 7);
    const auto frames = stream->collect();
    ASSERT_FALSE(frames.empty());
    int64_t chunk = 0;
    int64_t step = 0;
    for (const auto& frame : frames) {
        // A chunk index may only rise by one, and the frame index must start again from 0 when it
        // does.
        if (frame.chunkIndex != chunk) {
            EXPECT_EQ(frame.chunkIndex, chunk + 1);
            chunk = frame.chunkIndex;
            step = 0;
        }
        EXPECT_EQ(frame.frameIndex, step++);
        EXPECT_EQ(frame.chunkCount, 2);
        EXPECT_FALSE(frame.utteranceIndex.has_value());
        EXPECT_EQ(frame.samples.size(), 1920U);
    }
    // Reaching index 1 shows that the second chunk produced frames too.
    EXPECT_EQ(chunk, 1);
    // The codec state runs on across chunks: the last frame's offset counts every frame before it.
    const auto& last = frames.back().samples;
    const auto& first = frames.front().samples;
    // The codec offset adds 0.001 per frame to the samples, so 41 frames would differ by 0.040
    // from first to last. A state reset at the second chunk would give a smaller difference.
    EXPECT_NEAR(last[0] - first[0], 0.001 * static_cast<double>(frames.size() - 1), 1e-5);
}

TEST_F(PocketTtsSynthesizerTest, ASeedMakesTheNoiseReproducible) {
    const auto voice = store->voiceData("alba");
    // The temperature must be above 0 here, as at 0 the noise vanishes and different seeds could
    // not be told apart.
    const auto a = S::synthesize(store, "Hi.", *voice, 0.7F, 42, false);
    const auto b = S::synthesize(store, "Hi.", *voice, 0.7F, 42, false);
    const auto c = S::synthesize(store, "Hi.", *voice, 0.7F, 43, false);
    // Compared exactly, without a tolerance: the same seed must repeat the same arithmetic, not
    // merely come close.
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
    // Post-processing changes the samples but not their count.
    const auto processed = S::synthesize(store, "Hi.", *voice, 0.7F, 42, true);
    EXPECT_EQ(processed.samples.size(), a.samples.size());
    EXPECT_NE(processed.samples, a.samples);
}

TEST_F(PocketTtsSynthesizerTest, AFullCacheEndsTheChunkInsteadOfWritingPastIt) {
    // A voice of 506 positions leaves room for 6: the text's tokens fill part, frames the rest,
    // fewer than the end-of-speech rule would allow.
    testing::writeVoiceSnapshot(pack() / "constants_bin" / "long.safetensors", 6, 506, 0.25F, 506);
    const auto voice = store->voiceData("long");
    const auto result = S::synthesize(store, "Hi.", *voice, 0.0F, 1, false);
    const auto tokens =
        static_cast<int64_t>(store->constants()->tokenizer.encode(S::prepareText("Hi.").first).size());
    // The end-of-speech rule alone would give at least 5 frames, so room for fewer proves that the
    // cache ended the chunk. If the text took 3 tokens, 6 - 3 would leave 3 frames.
    ASSERT_LT(512 - 506 - tokens, 5);
    EXPECT_EQ(result.frameCount, std::max<int64_t>(0, 512 - 506 - tokens));
}

// Every request the synthesis refuses: without a store, with an unusable voice, a text with nothing
// to speak, a temperature that is no finite number of at least 0, and, once running, a text that
// yields no frame or a codec answer that is not finite. Nothing silent or NaN passes as audio.
TEST_F(PocketTtsSynthesizerTest, RefusesWhatCannotBeSpoken) {
    const auto voice = store->voiceData("alba");
    // 512 positions fill the cache before the first frame; an infinite cache value reaches the codec.
    testing::writeVoiceSnapshot(pack() / "constants_bin" / "full.safetensors", 6, 512, 0.25F, 512);
    testing::writeVoiceSnapshot(pack() / "constants_bin" / "infinite.safetensors", 6, 4,
                                std::numeric_limits<float>::infinity(), 4);
    std::vector<float> nanPrompt(1024, 0.5F);
    // The index of the bad value appears in the expected message, so the two must be changed
    // together.
    nanPrompt[3] = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::shared_ptr<PocketTtsModelStore> store;
        PocketTtsVoiceData voice;
        std::string text;
        float temperature;
        PocketTTSError::Kind kind;
        std::string message;
    };
    // It points at the same complete pack but is never loaded, so the error concerns the loading
    // and not absent files.
    const auto unloaded = std::make_shared<PocketTtsModelStore>(PocketTtsLanguage::english, folder.path(),
                                                                PocketTtsPrecision::fp16);
    const auto failed = PocketTTSError::Kind::processingFailed;
    // Each row breaks one thing and keeps the rest valid, so the error can only come from that
    // one. The short prompt, for instance, claims 2 rows but brings 1024 floats where 2048 are
    // needed.
    const Case cases[] = {
        {"no store", nullptr, *voice, "Hi.", 0.7F, failed,
         "PocketTtsSynthesizer requires a model store context."},
        {"unloaded store", unloaded, *voice, "Hi.", 0.7F, PocketTTSError::Kind::modelNotFound,
         "PocketTTS constants not loaded"},
        {"short prompt",
         store,
         {std::vector<float>(1024), 2, std::nullopt},
         "Hi.",
         0.7F,
         failed,
         "voice prompt holds 1024 floats, expected 2 x 1024"},
        {"negative prompt length",
         store,
         {{}, -1, std::nullopt},
         "Hi.",
         0.7F,
         failed,
         "voice promptLength -1 is negative"},
        {"prompt of a NaN",
         store,
         {nanPrompt, 1, std::nullopt},
         "Hi.",
         0.7F,
         failed,
         "voice prompt is not finite: value 3 of 1024 is NaN"},
        {"empty text", store, *voice, "", 0.7F, failed, "Input text is empty"},
        {"blank text", store, *voice, " \n\t ", 0.7F, failed, "Input text is empty"},
        {"nothing speakable", store, *voice, "... !!! <><>", 0.7F, failed, "Input text has nothing to speak"},
        {"NaN temperature", store, *voice, "Hi.", std::numeric_limits<float>::quiet_NaN(), failed,
         "temperature must be a finite number of at least 0, got nan"},
        {"infinite temperature", store, *voice, "Hi.", std::numeric_limits<float>::infinity(), failed,
         "temperature must be a finite number of at least 0, got inf"},
        {"negative temperature", store, *voice, "Hi.", -0.5F, failed,
         "temperature must be a finite number of at least 0, got -0.5"},
        {"no frame at all", store, *store->voiceData("full"), "Hi.", 0.0F, failed,
         "Synthesis produced no samples"},
        {"codec answer that is not finite", store, *store->voiceData("infinite"), "Hi.", 0.0F, failed,
         "Mimi audio output is not finite: sample 0 of 1920 is NaN"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the checks in the loop share the same source
        // lines.
        SCOPED_TRACE(c.name);
        const auto error = thrown<PocketTTSError>(
            [&] { (void)S::synthesize(c.store, c.text, c.voice, c.temperature, 1, false); });
        // The error must exist before it is dereferenced below; a row that does not throw ends the
        // test here.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->message(), c.message);
    }
}

TEST_F(PocketTtsSynthesizerTest, AClonedPromptIsPrefilledRowByRow) {
    // Two prompt rows of means 0.5 and 1.5 stand in front of the text instead of a snapshot.
    std::vector<float> prompt(2048, 0.5F);
    // The second row begins at float 1024, the width of one embedding.
    std::fill(prompt.begin() + 1024, prompt.end(), 1.5F);
    const PocketTtsVoiceData voice{prompt, 2, std::nullopt};
    auto stream = S::synthesizeStreaming(store, "Hi.", voice, 0.0F, 1);
    const auto frame = stream->next();
    ASSERT_TRUE(frame);
    const auto ids = store->constants()->tokenizer.encode(S::prepareText("Hi.").first);
    // The prompt rows contribute their means, 0.5 + 1.5 = 2.0, in place of the fixture voice's
    // cache value.
    double value = 2.0;
    for (const int32_t id : ids) value += 0.001 * (id + 1);
    // Two prompt rows and one row per token come before the first frame, which is decoded at the
    // codec's starting offset.
    const auto expected = testing::expectedFixtureFrame(value, static_cast<double>(2 + ids.size()),
                                                        testing::kFixtureMimiStartOffset);
    EXPECT_NEAR(frame->samples[100], expected[100], 1e-4);
    stream->cancel();
    // A cancelled stream ends like a finished one, with no frame and no exception.
    EXPECT_FALSE(stream->next());
}

} // namespace
} // namespace corvandeli

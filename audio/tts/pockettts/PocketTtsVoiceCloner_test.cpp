/*
 * Exercises voice cloning from clip to prompt: length limits, padding to whole frames, the
 * encoder's output, WAV loading with rate conversion, and the voice file format. The tests share a
 * fixture that writes an encoder model into a temporary folder and loads it from there. Sizes
 * follow a few numbers: 1,920 samples at 24 kHz make one frame, a frame of the prompt holds 1,024
 * floats, and a prompt has at most 250 frames. Refusals are caught with thrown and matched on
 * their message text, so rewording an error breaks these tests.
 */
#include "audio/tts/pockettts/PocketTtsVoiceCloner.hpp"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/testing/PocketTtsFixturePack.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace V = PocketTtsVoiceCloner;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Makes a flat clip, so the mean of a full frame equals the sample value and the expected prompt
// can be worked out by hand. The count must not be negative, since the cast would turn it into a
// huge size.
std::vector<float> constant(int64_t count, float value) {
    return std::vector<float>(static_cast<std::size_t>(count), value);
}

class PocketTtsVoiceClonerTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so no test sees another's folder or
    // encoder. The model must be written before it is loaded from the same path.
    void SetUp() override {
        testing::writeMimiEncoder(folder.path() / "mimi_encoder.mlmodelc");
        encoder = platform::ml::MLModel::load(folder.path() / "mimi_encoder.mlmodelc");
    }
    // Declared before the encoder because members are destroyed in reverse order: the model goes
    // first, then the folder it was loaded from.
    TemporaryFolder folder;
    std::shared_ptr<platform::ml::MLModel> encoder;
};

TEST_F(PocketTtsVoiceClonerTest, ClipsAreCheckedPaddedAndEncoded) {
    struct Case {
        int64_t samples;
        int64_t promptLength; // 0: refused
        std::string message;
    };
    // The rows sit on both sides of each limit. Messages round to one decimal, so 23,999 samples
    // (0.99996 s) read as 1.0s and 720,001 as 30.0s, though both are refused: the limit applies to
    // the length itself, not to the rounded text.
    const Case cases[] = {
        {23'999, 0, "Audio too short for voice cloning: 1.0s (minimum 1.0s required)"},
        {9'600, 0, "Audio too short for voice cloning: 0.4s (minimum 1.0s required)"},
        {24'000, 13, ""}, // padded to 24,960
        {24'960, 13, ""},
        {720'000, 250, ""}, // 375 encoder frames, the first 250 kept
        {720'001, 0, "Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)"},
    };
    for (const auto& c : cases) {
        const auto samples = constant(c.samples, 0.5F);
        if (c.promptLength == 0) {
            const auto error = thrown<PocketTTSError>([&] { (void)V::cloneVoice(samples, *encoder); });
            ASSERT_TRUE(error) << c.samples;
            EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
            EXPECT_EQ(error->message(), c.message);
            continue;
        }
        const auto voice = V::cloneVoice(samples, *encoder);
        EXPECT_EQ(voice.promptLength, c.promptLength) << c.samples;
        EXPECT_EQ(std::ssize(voice.audioPrompt), c.promptLength * 1024) << c.samples;
        EXPECT_FALSE(voice.cacheSnapshot);
        // Each frame is the mean of its 1,920 samples; the padding is zeros.
        const float lastMean = static_cast<float>(0.5 * (c.samples - (c.promptLength - 1) * 1920) / 1920.0);
        // For 24,000 samples the first 12 frames use 23,040, leaving 960 in the last one: 0.5 *
        // 960 / 1920 = 0.25. A clip that fills all kept frames ends at 0.5. For 720,000 samples
        // lastMean would come to 63, because it also counts the audio behind the cut frames, so it
        // must not be used there.
        const float expectedLast = c.samples >= c.promptLength * 1920 ? 0.5F : lastMean;
        EXPECT_NEAR(voice.audioPrompt.back(), expectedLast, 1e-6) << c.samples;
        EXPECT_NEAR(voice.audioPrompt.front(), 0.5F, 1e-6) << c.samples;
    }
}

TEST_F(PocketTtsVoiceClonerTest, AWavFileIsConvertedTo24kHzAndCloned) {
    // Two seconds of a 220-Hz tone at 16 kHz, written as a WAV file.
    std::vector<float> tone(32'000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5F * static_cast<float>(
                             std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
    const fs::path wav = folder.path() / "tone.wav";
    const auto bytes = AudioWAV::data(tone, 16000.0);
    platform::system::writeFileAtomically(wav, std::span<const std::byte>(bytes));

    const auto samples = V::loadAudio(wav);
    EXPECT_NEAR(static_cast<double>(samples.size()), 48'000.0, 100.0);
    const auto voice = V::cloneVoice(wav, *encoder);
    // Rounds up to whole frames: 48,000 samples are exactly 25 frames, while 48,001 need 26. The
    // margin above allows either side of that edge, so the count is derived from the actual length
    // and not fixed at 25.
    EXPECT_EQ(voice.promptLength, static_cast<int64_t>((samples.size() + 1919) / 1920));

    const auto unreadable =
        thrown<PocketTTSError>([&] { (void)V::loadAudio(folder.path() / "missing.wav"); });
    ASSERT_TRUE(unreadable);
    EXPECT_TRUE(unreadable->message().starts_with("Failed to load audio file: ")) << unreadable->message();
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesRoundTripAndBadSizesAreRefused) {
    const fs::path file = folder.path() / "voice.bin";
    std::vector<float> prompt(2048);
    // Quarter steps up to 511.75 are exact in a float, so the round trip can be compared with
    // plain equality.
    for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<float>(i) * 0.25F;
    V::saveVoice(prompt, file);
    const auto voice = V::loadVoice(file);
    EXPECT_EQ(voice.audioPrompt, prompt);
    EXPECT_EQ(voice.promptLength, 2);

    struct Case {
        int64_t bytes;
        int64_t frames; // 0: refused
        std::string message;
    };
    // A frame takes 1,024 floats of 4 bytes, or 4,096 bytes. The size counts in whole floats:
    // 4,097 bytes hold 1,024 floats and the odd byte is ignored, whereas 4,092 hold 1,023 and are
    // refused. 1,028,096 bytes are 251 frames, one above the limit.
    const Case cases[] = {
        {4'097, 1, ""},
        {1'024'000, 250, ""},
        {0, 0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {4'092, 0, "Invalid voice file size: 4092 bytes (not divisible by embedding dim 1024)"},
        {1'028'096, 0, "Voice file too large: 251 frames (max 250)"},
    };
    for (const auto& c : cases) {
        platform::system::writeFileAtomically(file, std::string(static_cast<std::size_t>(c.bytes), '\0'));
        if (c.frames > 0) {
            EXPECT_EQ(V::loadVoice(file).promptLength, c.frames) << c.bytes;
            continue;
        }
        const auto error = thrown<PocketTTSError>([&] { (void)V::loadVoice(file); });
        ASSERT_TRUE(error) << c.bytes;
        EXPECT_EQ(error->message(), c.message);
    }
}

TEST_F(PocketTtsVoiceClonerTest, PromptsNoVoiceFileCanHoldAreRefusedBeforeTheFileIsTouched) {
    const fs::path file = folder.path() / "voice.bin";
    platform::system::writeFileAtomically(file, std::string_view("old voice"));
    // Zero is a multiple of 1,024, so a bare divisibility test would let the empty prompt through;
    // it needs its own refusal. 1,536 values are one and a half frames.
    const std::pair<std::vector<float>, std::string> cases[] = {
        {{}, "Voice prompt of 0 values is not whole frames of 1024"},
        {constant(512 * 3, 1.0F), "Voice prompt of 1536 values is not whole frames of 1024"},
        {constant(251 * 1024, 1.0F), "Voice prompt of 251 frames exceeds 250"},
    };
    for (const auto& [prompt, message] : cases) {
        const auto error = thrown<PocketTTSError>([&] { V::saveVoice(prompt, file); });
        ASSERT_TRUE(error) << message;
        EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(error->message(), message);
    }
    EXPECT_EQ(platform::system::readFile(file), "old voice");
}

TEST_F(PocketTtsVoiceClonerTest, ConditioningIsReadByElementTypeAndStrides) {
    // [1, 2, 3] of half floats with rows padded to 4 elements.
    platform::ml::MLMultiArray half({1, 2, 3}, platform::ml::MLMultiArrayDataType::float16, {8, 4, 1});
    // The index counts elements row by row without the padding: element 3 starts the second row,
    // which the strides place at offset 4. A reader that took the storage as packed would return a
    // padding slot after 2.5. These halves are exact in 16-bit floats.
    for (int64_t i = 0; i < 6; ++i) half.setValueAt(i, static_cast<double>(i) + 0.5);
    EXPECT_EQ(V::extractConditioning(half, 2, 3), (std::vector<float>{0.5F, 1.5F, 2.5F, 3.5F, 4.5F, 5.5F}));
    EXPECT_EQ(V::extractConditioning(half, 1, 3), (std::vector<float>{0.5F, 1.5F, 2.5F}));
}

TEST_F(PocketTtsVoiceClonerTest, ASpokenSentenceClonesAVoice) {
    // espeak-ng speaks at 22,050 Hz; the clone is made of the 24-kHz conversion.
    const fs::path wav = folder.path() / "spoken.wav";
    const std::string command =
        "espeak-ng -v en-us -w '" + wav.string() + "' 'The quick brown fox jumps over the lazy dog.'";
    // Needs espeak-ng on the machine; without it the shell returns a nonzero status and the test
    // fails here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto samples = V::loadAudio(wav);
    const std::string bytes = platform::system::readFile(wav);
    ASSERT_GT(bytes.size(), 44U);
    // Takes off a 44-byte header, then counts 2 bytes a sample. The margin of 200 samples below is
    // about 8 ms at 24 kHz.
    const double seconds = static_cast<double>(bytes.size() - 44) / 2.0 / 22050.0;
    EXPECT_NEAR(static_cast<double>(samples.size()), seconds * 24000.0, 200.0);
    const auto voice = V::cloneVoice(samples, *encoder);
    EXPECT_EQ(voice.promptLength, static_cast<int64_t>((samples.size() + 1919) / 1920));
    // The frames follow the speech: silence at the start, signal later.
    float loudest = 0.0F;
    for (const float value : voice.audioPrompt) loudest = std::max(loudest, std::abs(value));
    EXPECT_GT(loudest, 0.0F);
}

TEST_F(PocketTtsVoiceClonerTest, AnEncoderOutputWithoutFramesIsRefused) {
    // The description has to accept the padded clip, 24,000 samples raised to 24,960, so that the
    // refusal comes from the encoder's output and not from its input.
    platform::ml::MLModelDescription description;
    description.inputs = {
        {.name = "audio",
         .type = platform::ml::MLFeatureType::multiArray,
         .multiArrayConstraint = platform::ml::MLMultiArrayConstraint{
             .shape = {1, 1, 24960},
             .shapeConstraint = {.type = platform::ml::MLMultiArrayShapeConstraint::Type::range,
                                 .sizeRangeForDimension = {{1, 1}, {1, 1}, {1, -1}}}}}};
    // Returns 1,024 values, enough for one whole frame, but without the frame axis. The refusal
    // therefore rests on the rank and not on a shortage of data.
    const platform::ml::testing::ScriptedModel flat(description, [](const auto&, auto*) {
        platform::ml::MLDictionaryFeatureProvider out;
        out.set("conditioning", platform::ml::MLFeatureValue(platform::ml::MLMultiArray(
                                    {1, 1024}, platform::ml::MLMultiArrayDataType::float32)));
        return out;
    });
    const auto error = thrown<PocketTTSError>([&] { (void)V::cloneVoice(constant(24000, 0.1F), flat); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Conditioning output has rank 2, expected [1, frames, dimension]");
}

} // namespace
} // namespace corvandeli

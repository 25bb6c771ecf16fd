/*
 * Tests the recognizer from its static helpers up to whole transcriptions. Prompt layout and
 * detokenizing are checked as pure functions, and refusals on a manager without models. The
 * remaining tests share one manager loaded from fixture models, whose expected words follow from
 * the tones in the generated audio. They cover language handling, concurrent use, silence and the
 * exact point at which the prompt fills the cache.
 */
#include "audio/asr/encdec/Qwen3AsrManager.hpp"

#include "audio/asr/encdec/testing/Qwen3FixtureModels.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioWAV.hpp"

#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using Qwen3AsrConfig::Language;

// With no audio and no language just the 15 fixed tokens remain, which shows the start and end
// marks of the audio side by side.
TEST(Qwen3Prompt, LayoutIsExact) {
    EXPECT_EQ(Qwen3AsrManager::buildPrompt(0, std::nullopt),
              (std::vector<int32_t>{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669, 151670, 151645,
                                    198, 151644, 77091, 198}));
    // Adds 9 instruction tokens inside the system turn and 13 placeholders between the audio
    // marks: 15 + 9 + 13 = 37.
    const auto prompt = Qwen3AsrManager::buildPrompt(13, Language::cantonese);
    std::vector<int32_t> expected{151644, 8948, 198, 3246,   56541, 279,    7461, 311, 56782,
                                  26730,  1467, 13,  151645, 198,   151644, 872,  198, 151669};
    expected.insert(expected.end(), 13, 151676);
    expected.insert(expected.end(), {151670, 151645, 198, 151644, 77091, 198});
    EXPECT_EQ(prompt, expected);
    EXPECT_EQ(prompt.size(), 37u);
}

// The vocabulary holds token texts in their byte-level spelling, so the expected strings show the
// mapping undone. The literal of entry 2 is split because a hex escape takes in all hex digits
// that follow, and the E of English is one. Among the cases are a second marker that stays as text
// and id 99, which has no entry and is skipped.
TEST(Qwen3Detokenizer, TextAfterTheMarkerThroughTheByteMapping) {
    // "Ġ" stands for a space; "ä½ł" and "å¥½" for the bytes of two CJK characters.
    const std::map<int64_t, std::string> vocabulary{
        {1, "language"},
        {2, "\xC4\xA0"
            "English"},
        {3, "Hello"},
        {4, "\xC4\xA0world"},
        {5, "\xC3\xA4\xC2\xBD\xC5\x82"}, // bytes E4 BD A0: 你
        {6, "\xC3\xA5\xC2\xA5\xC2\xBD"}, // bytes E5 A5 BD: 好
        {7, "\xC3\xA5\xC2\xA5"},         // bytes E5 A5: 好 cut short
        {8, "\xC3\xA5"},                 // byte E5 alone
        {151704, "<asr_text>"},
    };
    const struct {
        std::vector<int32_t> tokens;
        const char* text;
    } cases[] = {
        {{3, 4}, "Hello world"},
        {{1, 2, 151704, 3, 4}, "Hello world"},
        {{1, 151704, 3, 151704, 4}, "Hello<asr_text> world"},
        {{151704, 5, 6}, "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {{151704, 5, 7}, "\xE4\xBD\xA0"},  // an incomplete last character is dropped alone
        {{151704, 3, 8, 4}, "Helloworld"}, // invalid inside: only the ASCII of the token texts
        {{99, 3}, "Hello"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Qwen3AsrManager::detokenize(c.tokens, vocabulary), c.text);
    }
}

// The cases also fix the order of the checks: finite values first, then enough audio, then loaded
// models. On this manager each refusal but the last of these must therefore come before the models
// are looked at.
TEST(Qwen3AsrManager, RefusesBeforeModelsAreLoaded) {
    Qwen3AsrManager manager;
    std::vector<float> nanAudio(16'000, 0.1F);
    nanAudio[5] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> infiniteAudio(16'000, 0.1F);
    // The very last sample, so a scan that stops early would miss it.
    infiniteAudio[15'999] = -std::numeric_limits<float>::infinity();
    std::vector<std::vector<float>> infiniteMel(128, std::vector<float>(100, 0.0F));
    // Row 1, column 2: the expected message says value 2 of 100, counting within the row and not
    // over the spectrogram.
    infiniteMel[1][2] = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"too short",
         [&] { (void)manager.transcribe(platform::testing::silence(159), std::optional<std::string>{}, 10); },
         "Generation failed: Audio too short to extract mel spectrogram"},
        {"no models",
         [&] { (void)manager.transcribe(platform::testing::silence(160), std::optional<std::string>{}, 10); },
         "Generation failed: Models not loaded"},
        // Samples that are not finite spread over every feature frame: refused first of all.
        {"NaN audio", [&] { (void)manager.transcribe(nanAudio, std::optional<std::string>{}, 10); },
         "Generation failed: Audio is not finite: sample 5 of 16000 is NaN"},
        {"infinite audio", [&] { (void)manager.transcribe(infiniteAudio, std::optional<std::string>{}, 10); },
         "Generation failed: Audio is not finite: sample 15999 of 16000 is -infinity"},
        {"infinite features",
         [&] { (void)manager.transcribe(infiniteMel, std::optional<std::string>{}, 10); },
         "Generation failed: Mel spectrogram is not finite: value 2 of 100 is +infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the error only if the call threw one of this type, so the assertion below must
        // pass before it is read.
        const auto error = platform::testing::thrown<Qwen3AsrError>(c.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Qwen3AsrError::Kind::generationFailed);
        EXPECT_EQ(error->description(), c.text);
    }
    // The failed calls must leave the manager as it was, with no models.
    EXPECT_FALSE(manager.models());
}

// Writes and loads the fixture models once for the whole suite. The tests share one manager, which
// works because no transcription leaves state behind for the next.
class Qwen3EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The order matters: the folder has to exist and hold the model files before the manager
        // loads from it.
        folder_ = new TemporaryFolder;
        testing::writeQwen3FixtureModels(folder_->path());
        manager_ = new Qwen3AsrManager;
        manager_->loadModels(folder_->path(), platform::ml::MLComputeUnits::cpuOnly);
    }
    static void TearDownTestSuite() {
        // Torn down in reverse order, so the folder outlives the manager that loaded from it.
        delete manager_;
        delete folder_;
    }
    static TemporaryFolder* folder_;
    static Qwen3AsrManager* manager_;
};
TemporaryFolder* Qwen3EndToEnd::folder_ = nullptr;
Qwen3AsrManager* Qwen3EndToEnd::manager_ = nullptr;

// Goes the way of a real recording: tones are written as a 16 kHz WAV file, read back through the
// converter and transcribed. The language setting must not change the words, and an unknown one
// must do no more than log a message.
TEST_F(Qwen3EndToEnd, AWavFileOfTonesBecomesItsWords) {
    const std::vector<int64_t> tones{2, 0, 7, 4};
    const auto wav = AudioWAV::data(testing::qwen3FixtureAudio(tones), 16'000);
    const auto path = folder_->path() / "tones.wav";
    // Opened in binary mode so that no byte is altered, and the temporary stream is closed at the
    // end of the statement, before the file is read.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::ssize(wav));
    const auto samples = AudioConverter().resampleAudioFile(path);
    const struct {
        const char* name;
        std::optional<std::string> language;
    } cases[] = {
        {"automatic", std::nullopt}, {"English", "English"}, {"code", "ZH"}, {"unknown", "Mandarin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the message of one case cannot count for another.
        platform::system::LogCapture capture;
        EXPECT_EQ(manager_->transcribe(samples, c.language, 512), testing::qwen3FixtureText(tones));
        const auto lines = capture.messages();
        const bool warned =
            std::find(lines.begin(), lines.end(), "Unknown language 'Mandarin', using automatic detection") !=
            lines.end();
        // Checks both directions: the message appears for the unknown name and stays away for the
        // other three.
        EXPECT_EQ(warned, std::string(c.name) == "unknown");
    }
    // A limit of 2 cuts the four words to the first two: one token comes from the prompt pass and
    // one from a single decode step. This call also covers the overload that takes the enum.
    EXPECT_EQ(manager_->transcribe(samples, std::optional<Language>(Language::cantonese), 2),
              testing::qwen3FixtureText({2, 0}));
}

// The scripts differ in content and length, so text that slipped from one transcription into
// another would show.
TEST_F(Qwen3EndToEnd, ThreadsSharingTheManagerEachGetTheirOwnText) {
    const std::vector<std::vector<int64_t>> scripts{{1, 2, 3}, {7, 6}, {0, 5, 5, 4}};
    // Sized up front: each thread writes its own element and the vector never reallocates, so the
    // writes need no lock.
    std::vector<std::string> texts(scripts.size());
    {
        // The threads live in this inner block because jthread joins on destruction; all texts are
        // complete when the block ends and the comparison begins.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < scripts.size(); ++i)
            threads.emplace_back([&, i] {
                // The index is captured by value, since the loop goes on changing its own while
                // the thread runs.
                texts[i] = manager_->transcribe(testing::qwen3FixtureAudio(scripts[i]),
                                                std::optional<std::string>{}, 64);
            });
        // A load of the same folder meanwhile swaps equal models in between transcriptions.
        manager_->loadModels(folder_->path(), platform::ml::MLComputeUnits::cpuOnly);
    }
    for (size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(texts[i], testing::qwen3FixtureText(scripts[i]));
}

// Two seconds at 16 kHz. Empty text alone would not show that decoding was skipped, so the log is
// searched too: generate writes its Decode line after the step loop, which an immediate stop token
// never reaches.
TEST_F(Qwen3EndToEnd, SilenceStopsAtOnceWithoutADecodeStep) {
    platform::system::LogCapture capture;
    EXPECT_EQ(manager_->transcribe(platform::testing::silence(32'000), std::optional<std::string>{}, 10), "");
    for (const auto& line : capture.messages()) EXPECT_FALSE(line.starts_with("Decode: ")) << line;
}

TEST_F(Qwen3EndToEnd, ThePromptMustLeaveRoomInTheCache) {
    // 610,719 samples: 3,816 frames, 496 audio vectors, a prompt of 511: one token and no decode step.
    auto audio = testing::qwen3FixtureAudio({5});
    audio.resize(610'719, 0.0f);
    // The 3,816 frames are 38 full chunks of 13 vectors and a rest of 16 frames with 2, so 494 + 2
    // = 496. With the 15 fixed tokens the prompt is 511, and 512 - 511 leaves room for one token
    // whatever maxNewTokens asks for.
    EXPECT_EQ(manager_->transcribe(audio, std::optional<std::string>{}, 512), testing::qwen3FixtureWord(5));
    // One sample more completes frame 3,817. The last chunk then has 17 frames and 3 vectors, and
    // the prompt reaches 512.
    audio.push_back(0.0f);
    const struct {
        int64_t maxNewTokens;
        const char* text;
    } cases[] = {
        {512, "Generation failed: Prompt length 512 exceeds cache capacity 512"},
        {0, "Generation failed: maxNewTokens must be at least 1, got 0"},
    };
    // The same audio serves both cases. It is too long in the second as well, yet the message is
    // about maxNewTokens, because generate checks that before the room in the cache.
    for (const auto& c : cases) {
        const auto error = platform::testing::thrown<Qwen3AsrError>(
            [&] { (void)manager_->transcribe(audio, std::optional<std::string>{}, c.maxNewTokens); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.text);
    }
}

} // namespace
} // namespace corvandeli

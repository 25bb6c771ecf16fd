/*
 * Drives the streaming manager with a fake recognizer that records its calls and a clock the tests
 * set by hand, so thresholds, trimming, retries and refusals can be checked by sample counts. The
 * managers of one test share the fixture's recognizer, and their calls land in one list in order.
 * Audio runs at 16,000 samples a second, so 8,000 samples are half a second. The last test uses a
 * default-constructed Qwen3AsrManager instead of the fake.
 */
#include "audio/asr/encdec/Qwen3StreamingManager.hpp"

#include "audio/asr/encdec/Qwen3AsrManager.hpp"
#include "audio/asr/encdec/testing/FakeQwen3Recognizer.hpp"

#include "platform/system/SystemLog.hpp"
#include "platform/testing/Thrown.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace corvandeli {
namespace {

using platform::testing::silence;
using testing::FakeQwen3Recognizer;

// GoogleTest builds a new fixture for each test, so the recorded calls, and the numbers in the
// fake's \"text N\" replies, start again from 0.
class Qwen3StreamingTest : public ::testing::Test {
protected:
    // The manager holds a mutex and can be neither copied nor moved, so it has to be returned as a
    // temporary that is built directly in the caller's variable. Its clock captures this, so it
    // must not outlive the fixture.
    Qwen3StreamingManager make(Qwen3StreamingConfig config = {}) {
        return Qwen3StreamingManager(recognizer, config, [this] { return clock; });
    }
    std::shared_ptr<FakeQwen3Recognizer> recognizer = std::make_shared<FakeQwen3Recognizer>();
    // Read through the lambda at each call, so a change also reaches managers that already exist.
    double clock = 1'000.0;
};

TEST_F(Qwen3StreamingTest, TranscribesTheWholeBufferOnceEnoughNewAudioArrived) {
    auto manager = make({.language = Qwen3AsrConfig::Language::cantonese});
    // 1.5 s passes the minimum of 1.0 but not the chunk of 2.0, so nothing is due yet.
    EXPECT_EQ(manager.addAudio(silence(24'000)), std::nullopt);
    EXPECT_TRUE(recognizer->calls().empty());
    // Moved on from its first value so that the check below shows the time was read at the
    // transcription and not at construction.
    clock = 1'234.5;
    const auto result = manager.addAudio(silence(8'000));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Qwen3StreamingResult{"text 0", 2.0, false}));
    const auto calls = recognizer->calls();
    ASSERT_EQ(calls.size(), 1u);
    // Both pieces, 24,000 + 8,000, and not just the one that made the transcription due.
    EXPECT_EQ(calls[0].samples.size(), 32'000u);
    EXPECT_EQ(calls[0].language, "Cantonese");
    EXPECT_EQ(calls[0].maxNewTokens, 512);
    EXPECT_EQ(manager.lastTranscribeTime(), 1'234.5);
    EXPECT_EQ(manager.currentTranscript(), "text 0");
}

TEST_F(Qwen3StreamingTest, HalfSecondPiecesGiveAResultEveryFourthPiece) {
    auto manager = make();
    std::vector<bool> results;
    // Four pieces of 0.5 s make one chunk of 2.0 s. The buffer is kept between updates, so the
    // third transcription reads all 12 x 8,000 = 96,000 samples.
    for (int i = 0; i < 12; ++i) results.push_back(manager.addAudio(silence(8'000)).has_value());
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, true, false, false, false, true, false, false,
                                          false, true}));
    const auto calls = recognizer->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].samples.size(), 96'000u);
    EXPECT_EQ(calls[2].language, std::nullopt);
}

TEST_F(Qwen3StreamingTest, KeepsOnlyTheNewestMaxAudioSecondsWhenATranscriptionIsDue) {
    auto manager = make();
    std::vector<float> audio(640'000);
    // Each sample holds its own index, so the first value the recognizer sees tells how many were
    // dropped. A float holds whole numbers exactly up to 2^24, far above 640,000.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
    platform::system::LogCapture capture;
    // 640,000 samples are 40 s; the limit of 30 s is 480,000, so the oldest 160,000 go.
    const auto result = manager.addAudio(audio);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->audioDuration, 30.0);
    const auto calls = recognizer->calls();
    ASSERT_EQ(calls[0].samples.size(), 480'000u);
    EXPECT_EQ(calls[0].samples.front(), 160'000.0f);
    const auto lines = capture.messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Trimmed 160000 samples to stay under 30.000000s limit"),
              lines.end());
}

TEST_F(Qwen3StreamingTest, FinishTranscribesWhatIsNewAndResets) {
    auto fresh = make();
    // With no audio there is nothing new, so finish answers with an empty transcript and leaves
    // the recognizer alone.
    EXPECT_EQ(fresh.finish(), (Qwen3StreamingResult{"", 0.0, true}));
    EXPECT_TRUE(recognizer->calls().empty());

    auto manager = make();
    ASSERT_TRUE(manager.addAudio(silence(32'000)));
    // Nothing new since the update: its text, without transcribing again.
    EXPECT_EQ(manager.finish(), (Qwen3StreamingResult{"text 0", 2.0, true}));
    EXPECT_EQ(recognizer->calls().size(), 1u);
    EXPECT_EQ(manager.bufferedDuration(), 0.0);
    EXPECT_EQ(manager.currentTranscript(), "");

    // The same manager takes a second stream after finish. This is the second recorded call,
    // \"text 1\".
    ASSERT_TRUE(manager.addAudio(silence(32'000)));
    EXPECT_EQ(manager.addAudio(silence(3'200)), std::nullopt);
    // The extra 3,200 samples are 0.2 s, too little for a chunk, yet finish transcribes them:
    // 35,200 / 16,000 = 2.2 s, in the third call.
    EXPECT_EQ(manager.finish(), (Qwen3StreamingResult{"text 2", 2.2, true}));
    ASSERT_EQ(recognizer->calls().size(), 3u);
    EXPECT_EQ(recognizer->calls()[2].samples.size(), 35'200u);
    // The reset inside finish also sets the time back, although the update before it had stored
    // the clock's 1,000.
    EXPECT_EQ(manager.lastTranscribeTime(), 0.0);
}

TEST_F(Qwen3StreamingTest, ResetEmptiesTheTranscriptAndUpdatedSettingsApplyNext) {
    auto manager = make();
    ASSERT_TRUE(manager.addAudio(silence(32'000)));
    manager.reset();
    EXPECT_EQ(manager.currentTranscript(), "");
    EXPECT_EQ(manager.bufferedDuration(), 0.0);
    manager.updateConfig({.minAudioSeconds = 0.5, .chunkSeconds = 0.5});
    // Half a second meets both new thresholds and would miss both defaults, and the buffer was
    // emptied before, so the result can only come from the new settings.
    EXPECT_TRUE(manager.addAudio(silence(8'000)));
}

TEST_F(Qwen3StreamingTest, AFailureKeepsTheBufferSoTheNextPieceRetries) {
    auto manager = make();
    // The fake throws this for as long as it is set.
    recognizer->failure =
        std::make_exception_ptr(Qwen3AsrError(Qwen3AsrError::Kind::generationFailed, "Models not loaded"));
    const auto error =
        platform::testing::thrown<Qwen3AsrError>([&] { (void)manager.addAudio(silence(32'000)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Generation failed: Models not loaded");
    recognizer->failure = nullptr;
    // 160 samples are a hundredth of a second, far below a chunk. A result comes only because the
    // failed call left its 32,000 samples both buffered and counted as new.
    const auto result = manager.addAudio(silence(160));
    ASSERT_TRUE(result);
    EXPECT_EQ(recognizer->calls().back().samples.size(), 32'160u);
}

// A piece that is not finite would be read again by every later transcription: refused before it
// joins the buffer, which stays as it was.
TEST_F(Qwen3StreamingTest, APieceThatIsNotFiniteIsRefusedAndNotBuffered) {
    auto manager = make();
    // One second is half a chunk. Had a bad piece of the same length been buffered, the total
    // would reach 2.0 s and the recognizer would be called.
    EXPECT_EQ(manager.addAudio(silence(16'000)), std::nullopt);
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
        auto piece = silence(16'000);
        // The message must name this index and the length of the piece, not a position in the
        // whole buffer.
        piece[7] = bad;
        const auto error = platform::testing::thrown<Qwen3AsrError>([&] { (void)manager.addAudio(piece); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Qwen3AsrError::Kind::generationFailed);
        EXPECT_EQ(error->description(),
                  std::string("Generation failed: Audio is not finite: sample 7 of 16000 is ") +
                      (std::isnan(bad) ? "NaN" : "-infinity"));
    }
    EXPECT_EQ(manager.bufferedDuration(), 1.0);
    EXPECT_TRUE(recognizer->calls().empty());
}

TEST_F(Qwen3StreamingTest, PiecesFromSeveralThreadsAreAllCounted) {
    // The long chunk keeps addAudio from transcribing, so only the counting is under test.
    auto manager = make({.chunkSeconds = 1'000.0});
    {
        // The threads join when the vector is destroyed at the end of this scope, so every piece
        // is in before the checks.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) (void)manager.addAudio(silence(160));
            });
    }
    // 4 threads x 50 pieces x 160 samples = 32,000 samples, or 2.0 s; a lost piece would make it
    // shorter.
    EXPECT_EQ(manager.bufferedDuration(), 2.0);
    EXPECT_EQ(manager.finish().audioDuration, 2.0);
    ASSERT_EQ(recognizer->calls().size(), 1u);
    EXPECT_EQ(recognizer->calls()[0].samples.size(), 32'000u);
}

// Durations are cut to whole samples: one that is not a finite number of seconds in range has no
// sample count, so it is refused where a configuration comes in, and the old one stays.
TEST_F(Qwen3StreamingTest, DurationsWithoutASampleCountAreRefused) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each case spoils one field and leaves the others at their defaults, so the message has to
    // name that field.
    const struct {
        const char* name;
        Qwen3StreamingConfig config;
        std::string description;
    } cases[] = {
        {"NaN maximum",
         {.maxAudioSeconds = nan},
         "Generation failed: Streaming maxAudioSeconds must be a finite number of seconds from 0 to "
         "5.625e+14, got nan"},
        {"infinite maximum",
         {.maxAudioSeconds = inf},
         "Generation failed: Streaming maxAudioSeconds must be a finite number of seconds from 0 to "
         "5.625e+14, got inf"},
        {"huge minimum",
         {.minAudioSeconds = 1e30},
         "Generation failed: Streaming minAudioSeconds must be a finite number of seconds from 0 to "
         "5.625e+14, got 1e+30"},
        {"negative chunk",
         {.chunkSeconds = -1.0},
         "Generation failed: Streaming chunkSeconds must be a finite number of seconds from 0 to 5.625e+14, "
         "got -1"},
    };
    // 0.5 differs from the default of 2.0, so the check at the end of the loop tells the old
    // config from a default one.
    auto manager = make({.chunkSeconds = 0.5});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A config can enter through the constructor or through updateConfig, and both must refuse
        // it with the same message.
        const auto made = platform::testing::thrown<Qwen3AsrError>([&] { (void)make(c.config); });
        ASSERT_TRUE(made);
        EXPECT_EQ(made->description(), c.description);
        const auto updated =
            platform::testing::thrown<Qwen3AsrError>([&] { manager.updateConfig(c.config); });
        ASSERT_TRUE(updated);
        EXPECT_EQ(updated->description(), c.description);
        EXPECT_EQ(manager.config().chunkSeconds, 0.5);
    }
}

// Zero is within the allowed range. It gives a limit of 0 samples, so all 32,000 are trimmed away,
// the recognizer receives an empty buffer, and its error passes through addAudio unchanged.
TEST(Qwen3Streaming, AZeroMaximumEmptiesTheBufferAndTheRecognizerRefusesIt) {
    Qwen3StreamingManager manager(std::make_shared<Qwen3AsrManager>(), {.maxAudioSeconds = 0.0});
    const auto error =
        platform::testing::thrown<Qwen3AsrError>([&] { (void)manager.addAudio(silence(32'000)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Generation failed: Audio too short to extract mel spectrogram");
}

} // namespace
} // namespace corvandeli

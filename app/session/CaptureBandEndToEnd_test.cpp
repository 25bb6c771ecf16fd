// A meeting captured from the sound server's virtual devices while a tone inside the speech band
// plays beside one above it, on the output and on the microphone: what recognition gets and what
// the recording replays hold the first at its level and nothing where the second would fold to.

#include "app/session/AppState.hpp"
#include "app/session/LiveAudioCaptureManager.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/audio/testing/ToneLevels.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;
namespace tones = platform::audio::testing;

// The scripted engine, keeping the samples of every chunk it is asked to recognise.
class ListeningEngine : public testing::ScriptedTranscriptionEngine {
public:
    [[nodiscard]] Recognition recognize(std::span<const float> samples, std::string_view language,
                                        std::stop_token stop) override {
        {
            std::scoped_lock lock(mutex_);
            heard_.emplace_back(samples.begin(), samples.end());
        }
        return ScriptedTranscriptionEngine::recognize(samples, language, std::move(stop));
    }
    [[nodiscard]] std::vector<std::vector<float>> heard() const {
        std::scoped_lock lock(mutex_);
        return heard_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<float>> heard_;
};

class CaptureBandEndToEndTest : public testing::SessionFixture {};

// 1 kHz at 0.1 and 10 kHz at 0.3, played at 48 kHz for eight seconds on both devices: 16 kHz
// samples cannot hold 10 kHz, which without a low-pass comes back at 6 kHz, louder than the 1 kHz
// tone, in every chunk and in both tracks.
TEST_F(CaptureBandEndToEndTest, AToneAboveTheBandComesBackNeitherInChunksNorInTracks) {
    tones::PulseCaptureTestDaemon daemon;
    ListeningEngine* listening = nullptr;
    AppStateServices made = services();
    made.makeAudioCapturer = [] {
        return std::make_unique<LiveAudioCaptureManager>(makeSoundServerCaptureBackend());
    };
    made.makeTranscriptionEngine = [&listening] {
        auto engine = std::make_unique<ListeningEngine>();
        engine->setOtherText("音"); // every chunk a line, so the recording is kept
        listening = engine.get();
        return engine;
    };
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
    ASSERT_NE(listening, nullptr);
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();

    const tones::Tone inside{1'000, 0.1};
    const auto played = tones::twoTones(48'000, 8 * 48'000, inside, {10'000, 0.3});
    {
        std::jthread system([&] { EXPECT_EQ(daemon.play("meeting", played, 48'000, 1), 0); });
        std::jthread microphone([&] { EXPECT_EQ(daemon.play("micsink", played, 48'000, 1), 0); });
    }
    // A chunk of each source with at least two seconds of the tones in it.
    const auto steadyChunks = [&] {
        int64_t count = 0;
        for (const auto& chunk : listening->heard())
            count += tones::measureFold(chunk, kSpeechSampleRate, inside, 6'000).steadyFrames >= 2 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(waitUntil([&] { return steadyChunks() >= 2; }, 60s));
    state->stopCapture({});
    ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 0; }, 60s));

    for (const auto& chunk : listening->heard()) {
        const auto fold = tones::measureFold(chunk, kSpeechSampleRate, inside, 6'000);
        if (fold.steadyFrames == 0) continue;
        EXPECT_LT(fold.worstBelowToneDb, -90.0) << "in a chunk handed to recognition";
    }

    // The tracks as a person replays them, after the recording's compression.
    const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
    for (const char* track : {"system.m4a", "mic.m4a"}) {
        SCOPED_TRACE(track);
        const auto samples = platform::audio::decodeAudioFile(folder / track, kSpeechSampleRate).samples;
        const auto fold = tones::measureFold(samples, kSpeechSampleRate, inside, 6'000);
        EXPECT_GE(fold.steadyFrames, 5) << "the tone inside the band lost its level";
        EXPECT_LT(fold.worstBelowToneDb, -50.0);
    }
}

} // namespace
} // namespace sorabeni

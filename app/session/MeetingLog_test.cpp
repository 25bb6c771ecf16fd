// What a meeting writes to the log, on the real parts: the capture manager over a backend the test
// feeds faster than real time, the on-device engine on a tiny model set, and the live and offline
// diarizers on their fixture models. The lines of every chunk, block, speaker turn and label are
// debug lines: while a meeting merely runs, nothing reaches the log at its default level.

#include "app/session/AppState.hpp"
#include "app/session/LiveAudioCaptureManager.hpp"
#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/ScriptedCaptureBackend.hpp"
#include "app/session/testing/ScriptedDiarizer.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/session/testing/TwoVoiceTones.hpp"
#include "platform/system/LogThreshold.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedCaptureFeed;
using testing::SessionFixture;
using testing::ToneVoice;
using testing::waitUntil;

class MeetingLogTest : public SessionFixture {
protected:
    void SetUp() override {
        tools::writeWhisperFixture(models.path(), tools::FixtureSize::tiny);
        testing::writeDiarizerFixtureModelsWhereTheProgramLooks();
    }

    // Both diarizers on, as the settings offer them; the capture manager takes its audio from the
    // feed.
    AppStateServices meetingServices() {
        settings->setSpeakerDiarizationEnabled(true);
        settings->setOfflineRediarizationEnabled(true);
        AppStateServices made = services();
        made.makeTranscriptionEngine = testing::engineOnModels(models.path());
        made.makeAudioCapturer = [feed = feed] {
            return std::make_unique<LiveAudioCaptureManager>(
                std::make_unique<testing::ScriptedCaptureBackend>(feed));
        };
        made.makeSpeakerDiarizationService = [this] {
            auto service = std::make_unique<LiveSpeakerDiarizationService>();
            liveDiarization = service.get();
            return service;
        };
        made.makeOfflineDiarizationService = [] {
            return std::make_unique<OfflineSpeakerDiarizationService>();
        };
        return made;
    }

    // Seconds [from, to) of both sources, a tenth of a second at a time as the sound server hands
    // them on, on a capture thread of the test's own. The live diarizer takes each second before
    // the next, so it never falls behind and drops a block (which is logged, and rightly so).
    void feedSeconds(const std::vector<float>& system, const std::vector<float>& microphone, int64_t from,
                     int64_t to) {
        constexpr auto kSecond = static_cast<std::size_t>(ScriptedCaptureFeed::kSampleRate);
        std::jthread([&] {
            for (auto second = static_cast<std::size_t>(from); second < static_cast<std::size_t>(to);
                 ++second) {
                for (std::size_t tenth = 0; tenth < 10; ++tenth) {
                    const std::size_t at = second * kSecond + tenth * kSecond / 10;
                    EXPECT_TRUE(
                        feed->deliver(AudioSource::system, std::span(system).subspan(at, kSecond / 10)));
                }
                EXPECT_TRUE(feed->deliver(AudioSource::mic,
                                          std::span(microphone).subspan(second * kSecond, kSecond)));
                liveDiarization->drain();
            }
        }).join();
    }

    platform::testing::TemporaryFolder models{"sorabeni-meeting-log-models"};
    std::shared_ptr<ScriptedCaptureFeed> feed = std::make_shared<ScriptedCaptureFeed>();
    LiveSpeakerDiarizationService* liveDiarization = nullptr; // owned by the state
};

TEST_F(MeetingLogTest, WhileAMeetingRunsNothingIsLoggedAtTheDefaultLevel) {
    // The model hub is a port where nothing listens: every model is on disk.
    const testing::ScopedEnvironmentVariable registry(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(meetingServices()));
    std::vector<std::set<std::string>> relabelling;
    QObject::connect(state.get(), &AppState::rediarizingSessionIdsChanged,
                     [&] { relabelling.push_back(state->rediarizingSessionIds()); });
    state->preloadSpeakerDiarization();
    ASSERT_TRUE(waitUntil([&] { return state->diarizationStatus() != DiarizationStatus::loading(); }));
    ASSERT_EQ(state->diarizationStatus(), DiarizationStatus::ready());
    ASSERT_NE(liveDiarization, nullptr);

    // A minute: two voices taking turns on the output, a tone on the microphone.
    const double rate = ScriptedCaptureFeed::kSampleRate;
    const auto system = testing::twoVoiceTones({{ToneVoice::low, 9},
                                                {ToneVoice::high, 9},
                                                {ToneVoice::low, 9},
                                                {ToneVoice::high, 9},
                                                {ToneVoice::low, 9},
                                                {ToneVoice::high, 9},
                                                {ToneVoice::low, 6}},
                                               rate);
    const auto microphone = testing::tone(1'000.0, static_cast<int64_t>(60 * rate), rate);

    platform::system::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startSession());
    // The first chunks (at 5 and 9 seconds of each source) and what a meeting logs once at its start.
    feedSeconds(system, microphone, 0, 12);
    ASSERT_TRUE(waitForLines(4));
    const std::size_t running = log.records().size();
    // The rest: a chunk of each source every 4 seconds, a speaker turn every 9.
    feedSeconds(system, microphone, 12, 60);
    ASSERT_TRUE(waitForLines(28)) << state->transcriptLines().size();
    const std::vector<platform::system::LogRecord> records = log.records();

    std::vector<std::string> traces;
    for (std::size_t i = running; i < records.size(); ++i) {
        const auto& record = records[i];
        if (record.level < platform::system::logThreshold()) {
            traces.push_back(record.message);
            continue;
        }
        ADD_FAILURE() << "logged while the meeting ran: " << record.message;
    }
    EXPECT_FALSE(traces.empty()) << "the chunks and turns leave their traces at debug level";

    state->stopCapture({});
    ASSERT_TRUE(waitUntil([&] { return relabelling.size() >= 2 && relabelling.back().empty(); }, 120s));
    waitForBackgroundWork();
}

} // namespace
} // namespace sorabeni

#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace sorabeni::testing {
namespace {

class AppStatePreloadTest : public SessionFixture {};

TEST_F(AppStatePreloadTest, FollowsTheSettingAndEndsFailedWithoutModels) {
    makeLoadedState();
    settings->setSpeakerDiarizationEnabled(false);
    state->setDiarizationStatus(DiarizationStatus::ready());
    state->preloadSpeakerDiarization();
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::off());

    settings->setSpeakerDiarizationEnabled(true);
    state->preloadSpeakerDiarization();
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::loading());
    // The do-nothing service holds no models after its preload.
    ASSERT_TRUE(waitUntil([&] { return state->diarizationStatus() != DiarizationStatus::loading(); }));
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::failed("モデルのロードに失敗しました"));

    state->setDiarizationStatus(DiarizationStatus::ready());
    state->preloadSpeakerDiarization();
    EXPECT_EQ(state->diarizationStatus(), DiarizationStatus::ready()) << "already ready";
}

TEST_F(AppStatePreloadTest, StatusMessageFollowsTheSessionOperations) {
    state = std::make_unique<AppState>(services(), environment());
    state->loadModel();
    EXPECT_EQ(state->statusMessage(), "status.loadingModel");
    ASSERT_TRUE(waitUntil([&] { return state->isModelLoaded(); }));
    EXPECT_EQ(state->statusMessage(), "") << "a loaded model no longer reads as loading";
    static_cast<void>(state->audioCapturer());
    ASSERT_NO_FATAL_FAILURE(startSession());
    EXPECT_EQ(state->statusMessage(), "");
    state->pauseCapture();
    EXPECT_EQ(state->statusMessage(), "status.paused");
    capture->failNextStart();
    bool finished = false;
    state->resumeCapture([&] { finished = true; });
    EXPECT_EQ(state->statusMessage(), "status.startingCapture");
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(state->statusMessage(), "capture refused") << "the failure's own description";
    EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "capture refused") << "told as a failure";
    state->stopCapture({});
    EXPECT_EQ(state->statusMessage(), "status.stopped");
    EXPECT_EQ(state->sessionStatus().text(StatusKind::failure), "");
}

// A quit right after the start does not wait for the model load or the diarizers' preloads, a
// download from a model hub that has stopped sending included: each ends as stopped, not failed,
// while the hub still holds its download.
TEST_F(AppStatePreloadTest, AQuitEndsTheStartUpLoadsWhileTheirDownloadsStall) {
    platform::hub::testing::FakeHubServer hub;
    hub.setFault("/", {.stall = true});
    const platform::testing::ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());
    const platform::testing::TemporaryFolder cache("sorabeni-stalled-hub");
    AppStateServices made = services();
    made.makeTranscriptionEngine = [&] {
        return std::make_unique<TranscriptionEngine>(
            &TranscriptionEngine::makeVelonskritPipeline,
            TranscriptionEngine::ModelHub{.endpoint = hub.endpoint(), .downloadBase = cache.path()});
    };
    made.makeSpeakerDiarizationService = [] { return std::make_unique<LiveSpeakerDiarizationService>(); };
    made.makeOfflineDiarizationService = [] { return std::make_unique<OfflineSpeakerDiarizationService>(); };
    settings->setSpeakerDiarizationEnabled(true);
    state = std::make_unique<AppState>(std::move(made), environment());

    platform::system::LogCapture log;
    state->loadModel();
    state->preloadSpeakerDiarization();
    state->preloadOfflineDiarization();
    // The three downloads have begun, and the hub sends them nothing more.
    ASSERT_TRUE(waitUntil([&] { return hub.stalledRequests() >= 3; }));

    state->stopPreloads();
    const auto logged = [&](const std::string& line) {
        const auto messages = log.messages();
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    };
    for (const char* line : {"[AppState] model load stopped: the program ends (openai_whisper-small)",
                             "[Diarization] preload stopped: the program ends",
                             "[OfflineDiarization] preload stopped: the program ends"}) {
        EXPECT_TRUE(waitUntil([&] { return logged(line); })) << line;
    }
    EXPECT_FALSE(state->isLoadingModel());
    waitForBackgroundWork();
    state.reset(); // what the program's end waits for

    testing::expectNoFailureLogged(log);

    // Nothing more is loaded once the program ends.
    EXPECT_EQ(hub.stalledRequests(), 3);
}

// The live speaker labels load their models when a meeting starts without them, and prepare the
// next meeting's once it ends: a quit during either, while the model hub has stopped sending,
// ends both as stopped, not failed, and the program's end waits for neither.
TEST_F(AppStatePreloadTest, AQuitEndsTheLiveSpeakerModelLoadsOfAMeetingWhileTheirDownloadsStall) {
    const struct {
        const char* name;
        // Else the meeting's start finds no models on the hub, and its end is what downloads.
        bool stallAtStart;
        std::vector<std::string> lines;
    } cases[] = {
        {"while the meeting's start loads them",
         true,
         {"[Diarization] model load in start stopped: the program ends",
          "[AppState] live diarization start stopped: the program ends",
          "[Diarization] preload stopped: the program ends"}},
        {"while the meeting's end prepares the next one",
         false,
         {"[Diarization] preload stopped: the program ends"}},
    };
    settings->setSpeakerDiarizationEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::hub::testing::FakeHubServer hub;
        if (c.stallAtStart) hub.setFault("/", {.stall = true});
        const platform::testing::ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());
        AppStateServices made = services();
        made.makeSpeakerDiarizationService = [] { return std::make_unique<LiveSpeakerDiarizationService>(); };
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
        platform::system::LogCapture log;
        ASSERT_NO_FATAL_FAILURE(startSession());
        if (!c.stallAtStart) {
            ASSERT_TRUE(waitUntil(
                [&] { return state->diarizationStatus().kind() == DiarizationStatus::Kind::failed; }));
            hub.setFault("/", {.stall = true});
            log.clear();
            state->stopCapture({});
        }
        ASSERT_TRUE(waitUntil([&] { return hub.stalledRequests() >= 1; }));

        // The quit: the loads stop first, then a meeting still open ends.
        state->stopPreloads();
        if (c.stallAtStart) state->stopCapture({});
        ASSERT_TRUE(waitUntil([&] {
            const auto messages = log.messages();
            return std::all_of(c.lines.begin(), c.lines.end(), [&](const std::string& line) {
                return std::find(messages.begin(), messages.end(), line) != messages.end();
            });
        })) << "the quit waits for the stalled download";
        state.reset(); // what the program's end waits for

        testing::expectNoFailureLogged(log);
        EXPECT_EQ(hub.stalledRequests(), 1) << "nothing more is loaded once the program ends";
    }
}

} // namespace
} // namespace sorabeni::testing

#include "app/session/testing/SessionTestSupport.hpp"

#include <gtest/gtest.h>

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
    startSession();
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

} // namespace
} // namespace sorabeni::testing

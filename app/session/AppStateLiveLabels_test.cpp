// The session with the real live speaker-label service on scripted diarizers.

#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/testing/ScriptedDiarizer.hpp"
#include "app/session/testing/SessionTestSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sorabeni {
namespace {

using testing::waitUntil;

class LiveLabelSessionTest : public testing::SessionFixture {
protected:
    void SetUp() override {
        settings->setSpeakerDiarizationEnabled(true);
        auto made = services();
        made.makeSpeakerDiarizationService = [this] {
            auto service = std::make_unique<LiveSpeakerDiarizationService>(diarizers.diarizers());
            live = service.get();
            return service;
        };
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
    }

    // Hands a block of system audio to the running capture and waits until the diarizer has it.
    void systemAudio() {
        EXPECT_TRUE(capture->deliver(std::vector<float>(1'600, 0.1f), AudioSource::system,
                                     std::chrono::system_clock::now()));
        live->drain();
    }

    testing::ScriptedDiarizers diarizers;
    LiveSpeakerDiarizationService* live = nullptr;
};

TEST_F(LiveLabelSessionTest, AStopThatEndsOneSessionNeverEndsTheNext) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(waitUntil([&] {
        systemAudio();
        return diarizers.count() == 1 && diarizers.latest()->samplesFed() > 0;
    }));
    const auto first = diarizers.latest();

    // The stop's diarizer work runs in the background; the next start follows at once.
    state->stopCapture({});
    ASSERT_NO_FATAL_FAILURE(startSession());
    ASSERT_TRUE(waitUntil([&] {
        systemAudio();
        return diarizers.count() == 2 && diarizers.latest()->samplesFed() > 0;
    }));
    const auto second = diarizers.latest();
    EXPECT_EQ(first->finalizeCalls(), 1);
    EXPECT_EQ(second->finalizeCalls(), 0);
    EXPECT_TRUE(live->diarizeStartedWallClock());
}

} // namespace
} // namespace sorabeni

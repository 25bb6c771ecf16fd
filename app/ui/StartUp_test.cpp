#include "app/ui/StartUp.hpp"

#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace sorabeni {
namespace {

TEST(StartUp, RemovesTheObsoleteSpeakerFolderOnceAndLogsIt) {
    testing::PinnedEnvironment pinned;
    const auto speakers = pinned.home() / "data" / "Sorabeni" / "speakers";
    std::filesystem::create_directories(speakers / "nested");
    std::ofstream(speakers / "nested" / "profile.json") << "{}";
    const auto kept = pinned.home() / "data" / "Sorabeni" / "recordings";
    std::filesystem::create_directories(kept);

    platform::system::LogCapture first;
    removeObsoleteSpeakerProfiles();
    EXPECT_FALSE(std::filesystem::exists(speakers));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(first.messages(),
              std::vector<std::string>{"[SorabeniApp] 旧話者プロファイルを削除: " + speakers.string()});

    platform::system::LogCapture second;
    removeObsoleteSpeakerProfiles();
    EXPECT_TRUE(second.messages().empty()) << "nothing there, nothing logged";
}

class StartUpTaskTest : public testing::SessionFixture {};

// The start-up task loads the offline speaker models in the background whatever the relabelling
// setting, so that they are usually ready when a meeting ends. A quit ends that load, a download
// from a model hub that has stopped sending included, as stopped rather than failed.
TEST_F(StartUpTaskTest, StartsTheOfflineSpeakerModelsLoadWhateverTheSettingAndAQuitEndsIt) {
    for (const bool relabel : {false, true}) {
        SCOPED_TRACE(relabel ? "relabelling on" : "relabelling off");
        platform::hub::testing::FakeHubServer hub;
        hub.setFault("/", {.stall = true});
        const platform::testing::ScopedEnvironmentVariable registry("REGISTRY_URL", hub.endpoint());
        settings->setOfflineRediarizationEnabled(relabel);
        AppStateServices made = services();
        made.makeOfflineDiarizationService = [] {
            return std::make_unique<OfflineSpeakerDiarizationService>();
        };
        state = std::make_unique<AppState>(std::move(made), environment());
        platform::system::LogCapture log;
        runStartUpTask(*state);
        ASSERT_TRUE(testing::waitUntil([&] { return state->isModelLoaded(); }));
        // Only the offline diarizer goes to the hub here: its download has begun.
        ASSERT_TRUE(testing::waitUntil([&] { return hub.stalledRequests() >= 1; }));

        state->stopPreloads();
        EXPECT_TRUE(testing::waitUntil([&] {
            const auto messages = log.messages();
            return std::find(messages.begin(), messages.end(),
                             "[OfflineDiarization] preload stopped: the program ends") != messages.end();
        })) << "the quit waits for the stalled download";
        waitForBackgroundWork();
        state.reset();
        testing::expectNoFailureLogged(log, "OfflineDiarization");
    }
}

} // namespace
} // namespace sorabeni

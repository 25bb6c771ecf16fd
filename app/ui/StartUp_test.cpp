#include "app/ui/StartUp.hpp"

#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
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

// The offline speaker models come from the model hub when missing. With relabelling after the
// meeting off, the start-up task neither loads nor fetches them: offline, that was a request
// nobody asked for and its error lines. With it on, it prepares them.
TEST_F(StartUpTaskTest, LoadsTheOfflineSpeakerModelsOnlyForARelabellingThatIsOn) {
    const platform::testing::ScopedEnvironmentVariable registry(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    for (const bool relabel : {false, true}) {
        SCOPED_TRACE(relabel ? "relabelling on" : "relabelling off");
        settings->setOfflineRediarizationEnabled(relabel);
        AppStateServices made = services();
        made.makeOfflineDiarizationService = [] {
            return std::make_unique<OfflineSpeakerDiarizationService>();
        };
        state = std::make_unique<AppState>(std::move(made), environment());
        platform::system::LogCapture log;
        runStartUpTask(*state);
        ASSERT_TRUE(testing::waitUntil([&] { return state->isModelLoaded(); }));
        const auto attempted = [&] {
            const auto messages = log.messages();
            return std::any_of(messages.begin(), messages.end(), [](const std::string& line) {
                return line.starts_with("[OfflineDiarization] preload failed");
            });
        };
        if (relabel) {
            EXPECT_TRUE(testing::waitUntil(attempted));
        }
        waitForBackgroundWork();
        EXPECT_EQ(attempted(), relabel);
        state.reset();
        waitForBackgroundWork();
    }
}

} // namespace
} // namespace sorabeni

#include "app/ui/StartUp.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

} // namespace
} // namespace sorabeni

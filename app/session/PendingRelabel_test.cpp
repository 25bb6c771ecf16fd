#include "app/session/PendingRelabel.hpp"

#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;

// The record gives back the timeline that maps the recording's seconds to the lines' clock, to
// the microsecond, with a pause still open and without a start of system audio too, and whether
// lines were transcribed from the recording.
TEST(PendingRelabel, KeepsTheTimelineOfTheSession) {
    const auto t0 =
        std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) + 10h +
        123456us;
    const struct {
        const char* name;
        PendingRelabel record;
    } cases[] = {
        {"no system audio", {}},
        {"pauses, the last still open",
         {.audioTimeline = {.systemAudioStartedAt = t0,
                            .pausedSpans = {{.pausedAt = t0 + 61s, .resumedAt = t0 + 75s + 1us},
                                            {.pausedAt = t0 + 2h, .resumedAt = std::nullopt}}}}},
        {"lines transcribed from the recording",
         {.audioTimeline = {.systemAudioStartedAt = t0, .pausedSpans = {}},
          .transcribedFromRecording = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::testing::TemporaryFolder folder;
        writePendingRelabel(folder.path(), c.record);
        EXPECT_EQ(readPendingRelabel(folder.path()), c.record);
        removePendingRelabel(folder.path());
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

// Only finished sessions are relabelled from their record: a folder without "meta.json" is
// recovered first, and relabelled as a recovered one.
TEST(PendingRelabel, FoldersOfFinishedSessionsWithARecord) {
    const platform::testing::TemporaryFolder root;
    for (const char* name : {"finished", "unfinished", "done"})
        std::filesystem::create_directories(root.path() / name);
    platform::system::writeFileAtomically(root.path() / "finished" / "meta.json", "{}");
    platform::system::writeFileAtomically(root.path() / "done" / "meta.json", "{}");
    writePendingRelabel(root.path() / "finished", {});
    writePendingRelabel(root.path() / "unfinished", {});
    EXPECT_EQ(foldersWithPendingRelabel(root.path()),
              std::vector<std::filesystem::path>{root.path() / "finished"});
    EXPECT_TRUE(foldersWithPendingRelabel(root.path() / "missing").empty());
}

} // namespace
} // namespace sorabeni

#include "app/transcripts/TranscriptFileQueues.hpp"

#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

namespace sorabeni {
namespace {

int64_t threadCount() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
}

// Each transcript written gets a queue with a thread; a queue that has nothing left to do ends,
// so a program that writes many transcripts over its life does not keep a thread for each.
TEST(TranscriptFileQueues, IdleQueuesEnd) {
    const platform::testing::TemporaryFolder folder;
    TranscriptFileQueues queues;
    const int64_t before = threadCount();
    for (int i = 0; i < 40; ++i) {
        const auto path = folder.path() / ("meeting_" + std::to_string(i) + "_transcript.md");
        queues.async(path, [] {});
        queues.sync(path, [] {});
    }
    queues.sync(folder.path() / "last_transcript.md", [] {});
    EXPECT_LE(threadCount(), before + 2);
}

// A queue ending while a task of another path waits on it keeps the order of that path's tasks.
TEST(TranscriptFileQueues, TasksOfOnePathStayInOrderAcrossIdleTimes) {
    const platform::testing::TemporaryFolder folder;
    TranscriptFileQueues queues;
    const auto a = folder.path() / "a_transcript.md";
    std::string order;
    for (int round = 0; round < 3; ++round) {
        queues.async(a, [&order, round] { order += std::to_string(round); });
        queues.sync(folder.path() / ("other_" + std::to_string(round)), [] {});
        queues.sync(a, [&order] { order += "."; });
    }
    EXPECT_EQ(order, "0.1.2.");
}

} // namespace
} // namespace sorabeni

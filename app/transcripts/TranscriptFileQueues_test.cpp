#include "app/transcripts/TranscriptFileQueues.hpp"

#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sorabeni {
namespace {

using testing::PinnedEnvironment;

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

// Lines held for the disk go back to their pieces one for one, so a change that adds or removes
// lines is refused while any are held; without them the file is rewritten as any other (a stretch
// left untranscribed is replaced by the lines recognised from the recording).
TEST(TranscriptFileQueues, ARewriteAddsOrRemovesLinesOnlyWhereNoneAreHeld) {
    const std::string header =
        "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
    const std::string before = header + "[10:00:05] (未文字起こし) 00:00–00:10\n";
    // The file's line becomes two.
    const auto splitIntoTwo = [](TranscriptDocument& document) {
        document.lines.erase(document.lines.begin());
        const std::vector<TranscriptDocument::Line> lines{
            {.timestamp = "10:00:05", .label = "相手", .text = "one"},
            {.timestamp = "10:00:09", .label = "自分", .text = "two"}};
        document.lines.insert(document.lines.begin(), lines.begin(), lines.end());
        return true;
    };
    const struct {
        const char* name;
        bool held;
        TranscriptFileQueues::RewriteOutcome outcome;
        std::string after;
    } cases[] = {
        {"no lines held", false, TranscriptFileQueues::RewriteOutcome::written,
         header + "[10:00:05] (相手) one\n[10:00:09] (自分) two\n"},
        {"a line held", true, TranscriptFileQueues::RewriteOutcome::unchanged, before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::testing::TemporaryFolder folder;
        TranscriptFileQueues queues;
        const auto path = folder.path() / "20250301_1000_transcript.md";
        platform::system::writeFileAtomically(path, before);
        const auto held = std::make_shared<TranscriptFileQueues::HeldText>();
        if (c.held) held->push_back("[10:00:12] (相手) three\n");
        queues.hold(path, held);
        EXPECT_EQ(queues.rewriteWithHeldLines(path, splitIntoTwo), c.outcome);
        EXPECT_EQ(platform::system::readFile(path), c.after);
    }
}

// An editor saves the transcript again and again, as editors do (a copy beside it renamed over it),
// while it is relabelled again and again: each relabelling is made on what it read, or again on
// what was saved meanwhile, or given up, and no save is ever lost. Each save numbers the editor's
// own line, so the next one sees whether the last is still there. The editor saves at every other
// attempt of the relabelling, after a varying spell of work, so that its saves land all over the
// attempts, also between their last check and their rename.
TEST(TranscriptFileQueues, NoEditorSaveIsLostToRelabelling) {
    const PinnedEnvironment environment;
    // In memory where the system has such a folder: the rewrites' flushes to a disk would only
    // make the test slow.
    std::error_code noMemoryFolder;
    const platform::testing::ScopedEnvironmentVariable temporary(
        "TMPDIR",
        std::filesystem::is_directory("/dev/shm", noMemoryFolder)
            ? "/dev/shm"
            : platform::system::standardFolder(platform::system::StandardFolder::temporary).string());
    const platform::testing::TemporaryFolder folder;
    TranscriptFileQueues queues;
    const auto path = folder.path() / "20250301_1000_transcript.md";
    const std::string editorsLine = "[10:30:00] (自分) save ";
    std::string text = "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
    for (int second = 5; second < 60; second += 4)
        text += "[10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + "] (相手) line\n";
    platform::system::writeFileAtomically(path, text + editorsLine + "0\n");

    constexpr int kSaves = 1000;
    std::atomic<int64_t> attempts = 0;
    std::atomic<bool> editing = true;
    std::vector<int> lost; // by the editor's thread, read after it ended
    std::jthread editor([&] {
        const auto copy = folder.path() / ".editor-copy";
        std::mt19937 random(7);
        int64_t seen = 0;
        for (int save = 1; save <= kSaves;) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (attempts <= seen && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
            seen = attempts;
            if (random() % 2 == 0) continue;
            // A spell of work of varying length before the save.
            volatile uint64_t work = 0;
            for (uint64_t i = random() % 100'000; i > 0; --i) work = work + i;
            std::string saved = platform::system::readFile(path);
            const auto at = saved.rfind(editorsLine);
            if (saved.substr(at) != editorsLine + std::to_string(save - 1) + "\n") lost.push_back(save - 1);
            saved.resize(at);
            platform::testing::writeFileBytes(copy, saved + editorsLine + std::to_string(save) + "\n");
            std::filesystem::rename(copy, path);
            ++save;
        }
        editing = false;
    });
    // Two diarizations that letter the lines differently, so that every relabelling changes them.
    const std::vector<DiarizationSegment> takes[] = {{{"x", 0, 1000}, {"y", 1000, 2000}},
                                                     {{"x", 0, 1}, {"y", 1, 2000}}};
    for (int64_t relabel = 0; editing; ++relabel) {
        static_cast<void>(queues.rewriteWithHeldLines(path, [&](TranscriptDocument& document) {
            ++attempts;
            const auto& segments = takes[relabel % 2];
            return document.applyDiarizationSegments(TranscriptClock(PinnedEnvironment::at(10, 0, 0)), "相手",
                                                     segments) > 0;
        }));
    }
    editor.join();
    EXPECT_EQ(lost, std::vector<int>{});
    EXPECT_TRUE(platform::system::readFile(path).ends_with(editorsLine + std::to_string(kSaves) + "\n"));
}

} // namespace
} // namespace sorabeni

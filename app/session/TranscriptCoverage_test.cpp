#include "app/session/TranscriptCoverage.hpp"

#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorabeni {
namespace {

constexpr int64_t kSecond = 16'000;

class TranscriptCoverageTest : public ::testing::Test {
protected:
    // What the folder's record holds; none without one.
    [[nodiscard]] std::optional<TranscribedAudio> record() const {
        const auto file = folder.path() / kTranscribedAudioFile;
        if (!std::filesystem::exists(file)) return std::nullopt;
        return decodeTranscribedAudio(platform::system::readFile(file));
    }

    platform::testing::TemporaryFolder folder{"sorabeni-coverage"};
    TranscriptCoverage coverage{folder.path()};
};

// Chunks of five seconds, each ending where the recording store says; the record holds only the
// run of chunks from the first whose lines are all on disk, whatever order they end and are saved in.
TEST_F(TranscriptCoverageTest, TheRecordHoldsTheRunOfSavedChunksFromTheFirst) {
    struct Step {
        const char* name;
        std::function<void(TranscriptCoverage&)> step;
        std::optional<TranscribedAudio> record;
    };
    const auto end = [](AudioSource source, int64_t number, int64_t seconds) {
        return [=](TranscriptCoverage& c) { c.ends(source, number, seconds * kSecond); };
    };
    const auto endedAndSaved = [](AudioSource source, int64_t number) {
        return [=](TranscriptCoverage& c) {
            if (const auto count = c.ended(source, number)) c.saved(source, *count);
        };
    };
    const std::vector<Step> steps = {
        {"nothing written yet", [](TranscriptCoverage&) {}, std::nullopt},
        {"the start", [](TranscriptCoverage& c) { c.write(); }, TranscribedAudio{}},
        {"ends told", end(AudioSource::system, 0, 5), TranscribedAudio{}},
        {"", end(AudioSource::system, 1, 10), TranscribedAudio{}},
        {"", end(AudioSource::system, 2, 15), TranscribedAudio{}},
        {"the second chunk before the first", endedAndSaved(AudioSource::system, 1), TranscribedAudio{}},
        {"then the first", endedAndSaved(AudioSource::system, 0), TranscribedAudio{.system = 10}},
        {"a microphone chunk whose end is not told yet",
         [](TranscriptCoverage& c) { c.saved(AudioSource::mic, *c.ended(AudioSource::mic, 0)); },
         TranscribedAudio{.system = 10}},
        {"its end told", end(AudioSource::mic, 0, 5), TranscribedAudio{.system = 10, .mic = 5}},
        {"pauses",
         [](TranscriptCoverage& c) {
             c.setPauses({{.start = 12, .end = 20}});
             c.write();
         },
         TranscribedAudio{.system = 10, .mic = 5, .pauses = {{.start = 12, .end = 20}}}},
        {"the third", endedAndSaved(AudioSource::system, 2),
         TranscribedAudio{.system = 15, .mic = 5, .pauses = {{.start = 12, .end = 20}}}},
        {"the end", [](TranscriptCoverage& c) { c.remove(); }, std::nullopt},
        {"nothing after it", endedAndSaved(AudioSource::mic, 1), std::nullopt},
        {"", [](TranscriptCoverage& c) { c.write(); }, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.step(coverage);
        EXPECT_EQ(record(), step.record);
    }
}

// What a quit at once names from: where the chunks that ended reach, whether or not their lines are
// on disk yet; unknown until the store has told the last one's end.
TEST_F(TranscriptCoverageTest, TheEndedChunksReachWhereTheLastOfTheirRunEnds) {
    EXPECT_EQ(coverage.endedThrough(AudioSource::system), 0.0);
    EXPECT_EQ(coverage.cut(AudioSource::system), 0);
    EXPECT_EQ(coverage.cut(AudioSource::system), 1);
    EXPECT_EQ(coverage.cut(AudioSource::mic), 0);
    EXPECT_EQ(coverage.ended(AudioSource::system, 1), std::nullopt);
    EXPECT_EQ(coverage.endedThrough(AudioSource::system), 0.0) << "the first has not ended";
    EXPECT_EQ(coverage.ended(AudioSource::system, 0), 2);
    EXPECT_EQ(coverage.endedThrough(AudioSource::system), std::nullopt) << "not told yet";
    coverage.ends(AudioSource::system, 1, 9 * kSecond);
    EXPECT_EQ(coverage.endedThrough(AudioSource::system), 9.0);
    EXPECT_EQ(coverage.endedThrough(AudioSource::mic), 0.0);
    EXPECT_EQ(record(), std::nullopt) << "nothing is on disk";
}

// A session whose folder goes (it wrote nothing) writes no record after it.
TEST_F(TranscriptCoverageTest, AnAbandonedCoverageWritesNothing) {
    coverage.write();
    coverage.abandon();
    std::filesystem::remove(folder.path() / kTranscribedAudioFile);
    coverage.ends(AudioSource::mic, 0, kSecond);
    coverage.saved(AudioSource::mic, *coverage.ended(AudioSource::mic, 0));
    coverage.write();
    EXPECT_EQ(record(), std::nullopt);
}

// The session's end abandons the record while the transcript's queue and the recording store
// still move it on: once abandon returns, no write of theirs lands in the folder being removed.
TEST_F(TranscriptCoverageTest, NoWriteUnderWayLandsAfterTheCoverageIsAbandoned) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        platform::testing::TemporaryFolder roundFolder{"sorabeni-coverage-race"};
        TranscriptCoverage raced{roundFolder.path()};
        std::atomic<bool> abandoned = false;
        std::atomic<int64_t> chunks = 0;
        std::thread writes([&] {
            for (int64_t chunk = 0; !abandoned; chunk = ++chunks) {
                raced.ends(AudioSource::system, chunk, (chunk + 1) * 5 * kSecond);
                if (const auto count = raced.ended(AudioSource::system, chunk))
                    raced.saved(AudioSource::system, *count);
            }
        });
        // Well into the writes, so that one is likely under way.
        while (chunks < 10 + round) std::this_thread::yield();
        raced.abandon();
        std::filesystem::remove(roundFolder.path() / kTranscribedAudioFile);
        abandoned = true;
        writes.join();
        EXPECT_TRUE(std::filesystem::is_empty(roundFolder.path()));
    }
}

} // namespace
} // namespace sorabeni

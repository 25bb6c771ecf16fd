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

using Chunk = TranscriptCoverage::Chunk;

// Chunks of five seconds, each ending where the recording store says: the record holds exactly
// the chunks whose lines are on disk, whatever order they end and are saved in, as far as the
// store has placed them.
TEST_F(TranscriptCoverageTest, TheRecordHoldsExactlyTheChunksOnDisk) {
    struct Step {
        const char* name;
        std::function<void(TranscriptCoverage&)> step;
        std::optional<TranscribedAudio> record;
    };
    const auto end = [](AudioSource source, int64_t number, int64_t seconds) {
        return [=](TranscriptCoverage& c) { c.ends(source, number, seconds * kSecond); };
    };
    const auto saved = [](AudioSource source, int64_t number) {
        return [=](TranscriptCoverage& c) {
            c.ended({source, number});
            c.saved({{source, number}});
        };
    };
    const auto system = AudioSource::system;
    const auto mic = AudioSource::mic;
    const std::vector<Step> steps = {
        {"nothing written yet", [](TranscriptCoverage&) {}, std::nullopt},
        {"the start", [](TranscriptCoverage& c) { c.write(); }, TranscribedAudio{}},
        {"ends told", end(system, 0, 5), TranscribedAudio{}},
        {"", end(system, 1, 10), TranscribedAudio{}},
        {"", end(system, 2, 15), TranscribedAudio{}},
        {"", end(system, 3, 20), TranscribedAudio{}},
        {"the second chunk before the first", saved(system, 1),
         TranscribedAudio{.systemAlso = {{.start = 5, .end = 10}}}},
        {"the fourth too", saved(system, 3),
         TranscribedAudio{.systemAlso = {{.start = 5, .end = 10}, {.start = 15, .end = 20}}}},
        {"then the first", saved(system, 0),
         TranscribedAudio{.system = 10, .systemAlso = {{.start = 15, .end = 20}}}},
        {"a microphone chunk whose end is not told yet", saved(mic, 0),
         TranscribedAudio{.system = 10, .systemAlso = {{.start = 15, .end = 20}}}},
        {"its end told", end(mic, 0, 5),
         TranscribedAudio{.system = 10, .mic = 5, .systemAlso = {{.start = 15, .end = 20}}}},
        {"a later microphone chunk, the one before it not placed", saved(mic, 2),
         TranscribedAudio{.system = 10, .mic = 5, .systemAlso = {{.start = 15, .end = 20}}}},
        {"the end of the one before told", end(mic, 1, 10),
         TranscribedAudio{.system = 10, .mic = 5, .systemAlso = {{.start = 15, .end = 20}}}},
        {"and its own", end(mic, 2, 15),
         TranscribedAudio{.system = 10,
                          .mic = 5,
                          .systemAlso = {{.start = 15, .end = 20}},
                          .micAlso = {{.start = 10, .end = 15}}}},
        {"pauses",
         [](TranscriptCoverage& c) {
             c.setPauses({{.start = 12, .end = 20}});
             c.write();
         },
         TranscribedAudio{.system = 10,
                          .mic = 5,
                          .systemAlso = {{.start = 15, .end = 20}},
                          .micAlso = {{.start = 10, .end = 15}},
                          .pauses = {{.start = 12, .end = 20}}}},
        {"the third closes the gap", saved(system, 2),
         TranscribedAudio{.system = 20,
                          .mic = 5,
                          .micAlso = {{.start = 10, .end = 15}},
                          .pauses = {{.start = 12, .end = 20}}}},
        {"the end", [](TranscriptCoverage& c) { c.remove(); }, std::nullopt},
        {"nothing after it", saved(mic, 1), std::nullopt},
        {"", [](TranscriptCoverage& c) { c.write(); }, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.step(coverage);
        // Chunks held without a write of their own, as silence is: the transcript is not made.
        auto expected = step.record;
        if (expected) expected->linesOnDisk = false;
        EXPECT_EQ(record(), expected);
    }
}

// Around a line's write the record says what holds once the transcript has the size the write
// gives it, and where the write began; a write the disk refused is tried again at another size;
// a write whose flush to the disk is still missing stays under way with the next one.
TEST_F(TranscriptCoverageTest, TheRecordSaysWhatAWriteUnderWayHolds) {
    coverage.ends(AudioSource::system, 0, 5 * kSecond);
    coverage.ends(AudioSource::system, 1, 10 * kSecond);
    coverage.ended({AudioSource::system, 1});
    coverage.saving({{AudioSource::system, 1}}, 100, 140);
    EXPECT_EQ(record(),
              (TranscribedAudio{.writing = TranscribedAudio::Write{.bytes = 140,
                                                                   .from = 100,
                                                                   .systemAlso = {{.start = 5, .end = 10}}},
                                .linesOnDisk = false}))
        << "no write has landed yet";
    coverage.saving({{AudioSource::system, 1}}, 90, 130);
    EXPECT_EQ(record()->writing->bytes, 130) << "tried again after the disk refused it";
    coverage.ended({AudioSource::system, 0});
    coverage.saving({{AudioSource::system, 0}}, 130, 170);
    EXPECT_EQ(record(),
              (TranscribedAudio{.writing = TranscribedAudio::Write{.bytes = 170, .from = 130, .system = 10},
                                .linesOnDisk = false}))
        << "both under way: the first's flush failed";
    coverage.saved({{AudioSource::system, 1}});
    EXPECT_EQ(record(),
              (TranscribedAudio{.systemAlso = {{.start = 5, .end = 10}},
                                .writing = TranscribedAudio::Write{.bytes = 170, .from = 130, .system = 10},
                                .linesOnDisk = true}));
    coverage.saved({{AudioSource::system, 0}});
    EXPECT_EQ(record(), (TranscribedAudio{.system = 10, .linesOnDisk = true}));
    // A line that holds no chunk (one naming seconds left untranscribed) is a write too.
    coverage.saving({}, 170, 230);
    EXPECT_EQ(record(),
              (TranscribedAudio{.system = 10,
                                .writing = TranscribedAudio::Write{.bytes = 230, .from = 170, .system = 10},
                                .linesOnDisk = true}));
    coverage.saved({});
    EXPECT_EQ(record(), (TranscribedAudio{.system = 10, .linesOnDisk = true}));
}

// What a quit at once names of each track: exactly the chunks that have not ended their way, and
// the rest of the track after the last chunk; nothing when every chunk ended; unknown until the
// store has told the ends it needs.
TEST_F(TranscriptCoverageTest, AQuitAtOnceNamesTheChunksWithoutALineAndTheRestOfTheTrack) {
    const auto system = AudioSource::system;
    for (int number = 0; number < 4; ++number) EXPECT_EQ(coverage.cut(system), number);
    EXPECT_EQ(coverage.unended(AudioSource::mic), std::vector<TrackSpan>{}) << "nothing cut";
    coverage.ended({system, 1});
    coverage.ended({system, 3});
    EXPECT_EQ(coverage.unended(system), std::nullopt) << "no end told";
    coverage.ends(system, 0, 5 * kSecond);
    coverage.ends(system, 1, 9 * kSecond);
    coverage.ends(system, 2, 13 * kSecond);
    EXPECT_EQ(coverage.unended(system), std::nullopt) << "the last chunk's end is not told";
    coverage.ends(system, 3, 17 * kSecond);
    EXPECT_EQ(coverage.unended(system), std::nullopt) << "the track's end is not told";
    coverage.trackEnds(system, 19 * kSecond);
    EXPECT_EQ(
        coverage.unended(system),
        (std::vector<TrackSpan>{{.start = 0, .end = 5}, {.start = 9, .end = 13}, {.start = 17, .end = 19}}));
    EXPECT_EQ(coverage.spanOf(system, 2), (TrackSpan{.start = 9, .end = 13}));
    EXPECT_EQ(coverage.spanOf(AudioSource::mic, 0), std::nullopt);
    coverage.ended({system, 0});
    coverage.ended({system, 2});
    EXPECT_EQ(coverage.unended(system), std::vector<TrackSpan>{})
        << "every chunk ended: the rest is not named";
    EXPECT_EQ(record(), std::nullopt) << "nothing is on disk";
}

// A session whose folder goes (it wrote nothing) writes no record after it.
TEST_F(TranscriptCoverageTest, AnAbandonedCoverageWritesNothing) {
    coverage.write();
    coverage.abandon();
    std::filesystem::remove(folder.path() / kTranscribedAudioFile);
    coverage.ends(AudioSource::mic, 0, kSecond);
    coverage.ended({AudioSource::mic, 0});
    coverage.saved({{AudioSource::mic, 0}});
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
                raced.ended({AudioSource::system, chunk});
                raced.saved({{AudioSource::system, chunk}});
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

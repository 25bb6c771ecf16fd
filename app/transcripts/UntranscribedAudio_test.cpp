#include "app/transcripts/UntranscribedAudio.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

const UntranscribedAudio kAudio{
    .transcriptPath = "/home/u/meetings/20251214_1100_transcript.md",
    .startedAt = std::chrono::sys_days(std::chrono::year(2025) / 12 / 14) + std::chrono::hours(2),
    .pauses = {{.start = 60, .end = 105}},
    .stretches = {{.start = 750, .end = 975, .line = "[11:13:15] (未文字起こし) 録音の 12:30–16:15"}},
};

TEST(UntranscribedAudioTest, ReadsBackWhatItWrites) {
    EXPECT_EQ(decodeUntranscribedAudio(encodeUntranscribedAudio(kAudio)), kAudio);
    EXPECT_EQ(decodeUntranscribedAudio(encodeUntranscribedAudio({})).stretches.size(), 0u);
    EXPECT_THROW(static_cast<void>(decodeUntranscribedAudio(
                     R"({"transcriptPath": "x", "startedAt": "2025-12-14T02:00:00Z", "pauses": []})")),
                 platform::system::JsonDecodingError);
    EXPECT_THROW(static_cast<void>(decodeUntranscribedAudio(
                     R"({"transcriptPath": "x", "startedAt": "soon", "pauses": [], "stretches": []})")),
                 platform::system::JsonDecodingError);
}

// A second quit of the same session (its stretch recovered in part) adds to what is there.
TEST(UntranscribedAudioTest, AStretchIsAddedToTheFolderAndTheFolderIsFound) {
    const platform::testing::TemporaryFolder root("sorabeni-untranscribed");
    const auto folder = root.path() / "20251214_1100";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(root.path() / "20251214_0900");
    EXPECT_TRUE(foldersWithUntranscribedAudio(root.path()).empty());

    addUntranscribedAudio(folder, kAudio);
    UntranscribedAudio later = kAudio;
    later.stretches = {{.start = 1000, .end = 1010, .line = "[11:18:00] (未文字起こし) 録音の 16:40–16:50"}};
    addUntranscribedAudio(folder, later);
    const auto read =
        decodeUntranscribedAudio(platform::system::readFile(folder / std::string(kUntranscribedAudioFile)));
    ASSERT_EQ(read.stretches.size(), 2u);
    EXPECT_EQ(read.stretches[0], kAudio.stretches[0]);
    EXPECT_EQ(read.stretches[1], later.stretches[0]);
    EXPECT_EQ(foldersWithUntranscribedAudio(root.path()), std::vector<std::filesystem::path>{folder});
    EXPECT_TRUE(foldersWithUntranscribedAudio(root.path() / "missing").empty());
}

// A stretch names its track; one of an earlier version's file, without it, is of both tracks.
TEST(UntranscribedAudioTest, AStretchKeepsItsTrackAndAnEarlierFileReadsAsBoth) {
    UntranscribedAudio audio = kAudio;
    audio.stretches.push_back({.start = 5,
                               .end = 12.5,
                               .line = "[11:00:05] (未文字起こし) 相手の録音の",
                               .source = AudioSource::system});
    audio.stretches.push_back(
        {.start = 0, .end = 9, .line = "[11:00:00] (未文字起こし)", .source = AudioSource::mic});
    EXPECT_EQ(decodeUntranscribedAudio(encodeUntranscribedAudio(audio)), audio);
    const auto earlier = decodeUntranscribedAudio(
        R"({"pauses": [], "startedAt": "2025-12-14T02:00:00Z", "stretches": [{"end": 10, "line": "x",)"
        R"( "start": 0}], "transcriptPath": "/t.md"})");
    ASSERT_EQ(earlier.stretches.size(), 1u);
    EXPECT_EQ(earlier.stretches[0].source, std::nullopt);
    EXPECT_THROW(static_cast<void>(decodeUntranscribedAudio(
                     R"({"pauses": [], "startedAt": "2025-12-14T02:00:00Z", "stretches": [{"end": 10,)"
                     R"( "line": "x", "source": "speaker", "start": 0}], "transcriptPath": "/t.md"})")),
                 platform::system::JsonDecodingError);
}

TEST(UntranscribedAudioTest, TheTranscribedRecordReadsBackAndItsFoldersAreFound) {
    const TranscribedAudio audio{.system = 125.5, .mic = 120, .pauses = {{.start = 60, .end = 75}}};
    EXPECT_EQ(decodeTranscribedAudio(encodeTranscribedAudio(audio)), audio);
    EXPECT_THROW(static_cast<void>(decodeTranscribedAudio(R"({"mic": 1, "pauses": []})")),
                 platform::system::JsonDecodingError);

    const platform::testing::TemporaryFolder root("sorabeni-transcribed");
    std::filesystem::create_directories(root.path() / "20251214_1100");
    const auto folder = root.path() / "20251214_1200";
    std::filesystem::create_directories(folder);
    platform::system::writeFileAtomically(folder / kTranscribedAudioFile, encodeTranscribedAudio(audio));
    EXPECT_EQ(foldersWithTranscribedAudio(root.path()), std::vector<std::filesystem::path>{folder});
}

TEST(UntranscribedAudioTest, StretchTimesAreMinutesAndSeconds) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "00:00"}, {59.9, "00:59"}, {97.7, "01:37"}, {4503, "75:03"}, {-3, "00:00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(stretchTimeText(c.seconds), c.text);
    }
}

} // namespace
} // namespace sorabeni

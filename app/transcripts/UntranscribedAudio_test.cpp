/*
 * Tests two JSON records kept in a meeting's folder: one lists stretches of the recording that
 * have no text yet, the other how much of both tracks has been transcribed. Values are encoded,
 * decoded and compared whole, and JSON with a key absent shows which keys must be there and which
 * may be missing. The folder searches run over real files in temporary folders. The later tests
 * walk tables of cases about work cut short: what a record holds when its last write did or did
 * not reach the transcript, and whether a filling landed there.
 */
#include "app/transcripts/UntranscribedAudio.hpp"

#include "app/transcripts/TranscriptDocument.hpp"
#include "app/transcripts/UntranscribedFilling.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

// The numbers agree with one another: 750 and 975 seconds are 12:30 and 16:15 of the recording,
// and the line's clock reads 11:13:15 because the pause from 60 to 105 adds 45 seconds to
// 11:12:30. The 11:00 in the path is the 02:00 UTC of startedAt, nine hours on. No source is set,
// so a test that needs a track gives its own stretch.
const UntranscribedAudio kAudio{
    .transcriptPath = "/home/u/meetings/20251214_1100_transcript.md",
    .startedAt = std::chrono::sys_days(std::chrono::year(2025) / 12 / 14) + std::chrono::hours(2),
    .pauses = {{.start = 60, .end = 105}},
    .stretches = {{.start = 750, .end = 975, .line = "[11:13:15] (未文字起こし) 録音の 12:30–16:15"}},
};

TEST(UntranscribedAudioTest, ReadsBackWhatItWrites) {
    EXPECT_EQ(decodeUntranscribedAudio(encodeUntranscribedAudio(kAudio)), kAudio);
    // A record with nothing set must still be written in a form the decoder accepts, its list of
    // stretches present though empty.
    EXPECT_EQ(decodeUntranscribedAudio(encodeUntranscribedAudio({})).stretches.size(), 0u);
    // A missing "stretches" key is an error, not an empty list: a damaged file must not pass for
    // one with nothing left to transcribe.
    EXPECT_THROW(static_cast<void>(decodeUntranscribedAudio(
                     R"({"transcriptPath": "x", "startedAt": "2025-12-14T02:00:00Z", "pauses": []})")),
                 platform::system::JsonDecodingError);
    // All the keys are present here, so it is the unreadable time alone that makes the decoder
    // throw.
    EXPECT_THROW(static_cast<void>(decodeUntranscribedAudio(
                     R"({"transcriptPath": "x", "startedAt": "soon", "pauses": [], "stretches": []})")),
                 platform::system::JsonDecodingError);
}

// A second quit of the same session (its stretch recovered in part) adds to what is there.
TEST(UntranscribedAudioTest, AStretchIsAddedToTheFolderAndTheFolderIsFound) {
    const platform::testing::TemporaryFolder root("sorabeni-untranscribed");
    const auto folder = root.path() / "20251214_1100";
    std::filesystem::create_directories(folder);
    // A meeting without the record, there so that the search has a folder to pass over.
    std::filesystem::create_directories(root.path() / "20251214_0900");
    EXPECT_TRUE(foldersWithUntranscribedAudio(root.path()).empty());

    // The folder holds no record yet, so this call has to create the file; the second call below
    // finds one and must keep its stretch.
    addUntranscribedAudio(folder, kAudio);
    UntranscribedAudio later = kAudio;
    later.stretches = {{.start = 1000, .end = 1010, .line = "[11:18:00] (未文字起こし) 録音の 16:40–16:50"}};
    addUntranscribedAudio(folder, later);
    // Read from the file itself, so the check is on what reached the disk.
    const auto read =
        decodeUntranscribedAudio(platform::system::readFile(folder / std::string(kUntranscribedAudioFile)));
    // An ASSERT, since the lines below index the list: with fewer stretches the test has to stop
    // here.
    ASSERT_EQ(read.stretches.size(), 2u);
    EXPECT_EQ(read.stretches[0], kAudio.stretches[0]);
    EXPECT_EQ(read.stretches[1], later.stretches[0]);
    EXPECT_EQ(foldersWithUntranscribedAudio(root.path()), std::vector<std::filesystem::path>{folder});
    // A root that does not exist gives an empty list instead of an exception.
    EXPECT_TRUE(foldersWithUntranscribedAudio(root.path() / "missing").empty());
}

// A stretch names its track; one of an earlier version's file, without it, is of both tracks.
TEST(UntranscribedAudioTest, AStretchKeepsItsTrackAndAnEarlierFileReadsAsBoth) {
    // With the two stretches added, the list holds the three states a source can have: unset (from
    // kAudio), system and mic. The end at 12.5 also shows that parts of a second are kept.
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
    // The absent key stays unset and is not turned into one of the tracks. uncovered() relies on
    // this: it counts a stretch without a source as named for whichever track it is asked about.
    EXPECT_EQ(earlier.stretches[0].source, std::nullopt);
    // Only an absent source means both tracks. A name the decoder does not know throws, as reading
    // it as unset would widen the stretch to a track it never named.
    EXPECT_THROW(static_cast<void>(decodeUntranscribedAudio(
                     R"({"pauses": [], "startedAt": "2025-12-14T02:00:00Z", "stretches": [{"end": 10,)"
                     R"( "line": "x", "source": "speaker", "start": 0}], "transcriptPath": "/t.md"})")),
                 platform::system::JsonDecodingError);
}

TEST(UntranscribedAudioTest, TheTranscribedRecordReadsBackAndItsFoldersAreFound) {
    const TranscribedAudio audio{.system = 125.5, .mic = 120, .pauses = {{.start = 60, .end = 75}}};
    EXPECT_EQ(decodeTranscribedAudio(encodeTranscribedAudio(audio)), audio);
    // The "system" key is missing. Unlike the newer parts tested below, the length of the run from
    // the start has no default to fall back on.
    EXPECT_THROW(static_cast<void>(decodeTranscribedAudio(R"({"mic": 1, "pauses": []})")),
                 platform::system::JsonDecodingError);

    const platform::testing::TemporaryFolder root("sorabeni-transcribed");
    std::filesystem::create_directories(root.path() / "20251214_1100");
    const auto folder = root.path() / "20251214_1200";
    std::filesystem::create_directories(folder);
    // The test writes the file itself, so the search is checked by the file's name in the folder;
    // the folder at 11:00 has none and must not be listed.
    platform::system::writeFileAtomically(folder / kTranscribedAudioFile, encodeTranscribedAudio(audio));
    EXPECT_EQ(foldersWithTranscribedAudio(root.path()), std::vector<std::filesystem::path>{folder});
}

// The spans beyond the run from the start, and a write under way with where it began, read back;
// a record of an earlier version, without them, still reads.
TEST(UntranscribedAudioTest, TheRecordsNewerPartsReadBackAndAnEarlierRecordStillReads) {
    // Sets the optional parts to values other than their defaults, so that one dropped by the
    // encoder or decoder shows up in the comparison. In the write, `from` is the transcript's size
    // before it and `bytes` the size after: 850 and 900.
    const TranscribedAudio audio{
        .system = 10,
        .mic = 5,
        .systemAlso = {{.start = 15, .end = 20}, {.start = 30, .end = 35}},
        .micAlso = {{.start = 9, .end = 14}},
        .pauses = {},
        .writing =
            TranscribedAudio::Write{
                .bytes = 900, .from = 850, .system = 10, .mic = 14, .systemAlso = {{.start = 15, .end = 25}}},
        .linesOnDisk = true};
    EXPECT_EQ(decodeTranscribedAudio(encodeTranscribedAudio(audio)), audio);
    const auto earlier = decodeTranscribedAudio(
        R"({"mic": 5, "pauses": [], "system": 10, "writing": {"bytes": 900, "mic": 9, "system": 15}})");
    // The comparison covers the parts left out as well: `from` and `linesOnDisk` must come back
    // unset, not as 0 or false. withoutCutLine() leaves a text whole when `from` is unset, whereas
    // a 0 would let it cut a last line without its line break.
    EXPECT_EQ(earlier,
              (TranscribedAudio{.system = 10,
                                .mic = 5,
                                .writing = TranscribedAudio::Write{.bytes = 900, .system = 15, .mic = 9}}));
}

// What a record holds of a track: the run from the start and the spans beyond, and what the write
// under way adds only when the transcript has the size it gives.
TEST(UntranscribedAudioTest, WhatARecordHoldsOfATrack) {
    // The record before the write holds 0–10 and 20–25 of the system track; with the write it
    // holds 0–15 and 20–30. Nothing is set for the mic.
    const TranscribedAudio audio{
        .system = 10,
        .systemAlso = {{.start = 20, .end = 25}},
        .writing = TranscribedAudio::Write{
            .bytes = 900, .from = 850, .system = 15, .systemAlso = {{.start = 20, .end = 30}}}};
    const struct {
        const char* name;
        AudioSource source;
        // The transcript's size as found, unset when there is none. It is compared with the
        // write's 900: at 850 the file is as it was before the write, so the record falls back to
        // the spans it held then, and so it does with no file. A mic run of zero seconds gives no
        // span at all, not one from 0 to 0.
        std::optional<int64_t> bytes;
        std::vector<TrackSpan> held;
    } cases[] = {
        {"the write landed", AudioSource::system, 900, {{.start = 0, .end = 15}, {.start = 20, .end = 30}}},
        {"the write did not land",
         AudioSource::system,
         850,
         {{.start = 0, .end = 10}, {.start = 20, .end = 25}}},
        {"no transcript",
         AudioSource::system,
         std::nullopt,
         {{.start = 0, .end = 10}, {.start = 20, .end = 25}}},
        {"nothing of the other track", AudioSource::mic, 900, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audio.held(c.source, c.bytes), c.held);
    }
    // The input is out of order on purpose. 0–5 touches 5–9 and 8–10 overlaps it, so the three
    // become 0–10, and the empty span at 12 disappears. uncovered() walks the result once from the
    // front, so it needs the spans sorted.
    EXPECT_EQ(joinedSpans({{.start = 5, .end = 9},
                           {.start = 0, .end = 5},
                           {.start = 12, .end = 12},
                           {.start = 8, .end = 10}}),
              (std::vector<TrackSpan>{{.start = 0, .end = 10}}));
}

// Whether a record says its transcript was written, so that a missing one was removed by the user:
// chunks held as silence wrote nothing; a record of an earlier version, which does not say, does
// when it holds anything.
TEST(UntranscribedAudioTest, ARecordSaysItsTranscriptWasWrittenOnlyOnceALineLanded) {
    // Two rows turn on the write's `from`. At 0 the file was empty before the write, so nothing is
    // known to have landed; at 120 it already held lines, which counts even though `linesOnDisk`
    // is false. In the last two rows `linesOnDisk` is unset, and the seconds held decide.
    const struct {
        const char* name;
        TranscribedAudio record;
        bool wrote;
    } cases[] = {
        {"silence held, nothing written", {.system = 5, .mic = 5, .linesOnDisk = false}, false},
        {"a line landed", {.system = 5, .linesOnDisk = true}, true},
        {"the first write under way",
         {.writing = TranscribedAudio::Write{.bytes = 120, .from = 0, .system = 5}, .linesOnDisk = false},
         false},
        {"a write begun on a file that held lines",
         {.writing = TranscribedAudio::Write{.bytes = 180, .from = 120, .system = 10}, .linesOnDisk = false},
         true},
        {"an earlier version's record holding seconds", {.mic = 5}, true},
        {"an earlier version's record holding nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.wroteLines(), c.wrote);
        // Asked again after a round trip, because unset and false differ: were the unset flag
        // written as false, the record with 5 mic seconds would change its answer from true to
        // false.
        EXPECT_EQ(decodeTranscribedAudio(encodeTranscribedAudio(c.record)).wroteLines(), c.wrote);
    }
}

// A filling cut short by a kill between the transcript's rewrite and its record, the transcript
// perhaps edited since: where it replaced the naming line, it landed when that line is gone, what
// the user kept of it whatever; else when any of what it put in is there, or any line of a filled
// line's track at its time (a relabelling changes a label, a user's correction a text), never a
// line of the other track.
TEST(UntranscribedAudioTest, AFillLandedWhenTheTranscriptHoldsWhatItPutIn) {
    const UntranscribedStretch stretch{.start = 0,
                                       .end = 10,
                                       .line = "[11:00:00] (未文字起こし) 相手 00:00–00:10",
                                       .source = AudioSource::system};
    // The second half of the stretch, still without text after the filling. Its naming line has
    // its own time, 11:00:05 against 11:00:00, so finding it does not mean that the stretch's old
    // line is still there.
    const UntranscribedStretch part{.start = 5,
                                    .end = 10,
                                    .line = "[11:00:05] (未文字起こし) 相手 00:05–00:10",
                                    .source = AudioSource::system};
    // Holds no transcript line, so a case that is only the header stands for a transcript from
    // which the naming line has gone.
    const std::string header = "# Meeting Transcript\n\n";
    // The labels decide a line's track in trackOf(): the naming label has none, the self label is
    // the mic, and whatever else is the system track. So "相手 A" and "相手 B" still count as the
    // other side after a relabelling.
    const LineOrder order{
        .sessionStart = kAudio.startedAt, .selfLabel = "自分", .namingLabel = "未文字起こし"};
    // With `inPlace` set, only the stretch's naming line matters: the case left with just "(自分)
    // m5" has landed. Without it there is no such line to miss, so the evidence must be found: a
    // line put in, the naming line of a part left, or a line of the same track at the same second.
    // "(自分) はい" at 11:00:05 is no evidence for "(相手) はい", nor is a naming line that the filling
    // did not write.
    const struct {
        const char* name;
        UntranscribedFill fill;
        std::string transcript;
        bool landed;
    } cases[] = {
        {"in place, landed",
         {.inPlace = true, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {}},
         header + "[10:59:58] (自分) はい\n[11:00:05] (相手) こんにちは\n",
         true},
        {"in place, relabelled since",
         {.inPlace = true, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {}},
         header + "[11:00:05] (相手 A) こんにちは\n",
         true},
        {"in place, not landed",
         {.inPlace = true, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {}},
         header + "[11:00:00] (未文字起こし) 相手 00:00–00:10\n",
         false},
        {"in place, nothing recognised, landed", {.inPlace = true, .lines = {}, .left = {}}, header, true},
        {"in place, nothing recognised, not landed",
         {.inPlace = true, .lines = {}, .left = {}},
         header + "[11:00:00] (未文字起こし) 相手 00:00–00:10\n",
         false},
        {"with a part named again, landed",
         {.inPlace = true, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {part}},
         header + "[11:00:05] (相手) こんにちは\n[11:00:05] (未文字起こし) 相手 00:05–00:10\n",
         true},
        {"with a part named again, not landed",
         {.inPlace = true, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {part}},
         header + "[11:00:00] (未文字起こし) 相手 00:00–00:10\n",
         false},
        {"with a part named again, its naming line removed since",
         {.inPlace = true, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {part}},
         header + "[11:00:05] (相手) こんにちは\n",
         true},
        {"after the last line, landed",
         {.inPlace = false, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {}},
         header + "[11:30:00] (自分) 最後\n[11:00:05] (相手) こんにちは\n",
         true},
        {"after the last line, not landed",
         {.inPlace = false, .lines = {"[11:00:05] (相手) こんにちは"}, .left = {}},
         header + "[11:30:00] (自分) 最後\n",
         false},
        {"in place, a line corrected since",
         {.inPlace = true, .lines = {"[11:00:05] (相手) s5", "[11:00:10] (相手) s10"}, .left = {}},
         header + "[11:00:05] (相手 A) s5\n[11:00:10] (相手 A) s10 (訂正)\n",
         true},
        {"in place, every line corrected since",
         {.inPlace = true, .lines = {"[11:00:05] (相手) s5", "[11:00:10] (相手) s10"}, .left = {}},
         header + "[11:00:05] (相手) s5 (訂正)\n[11:00:10] (相手) s10 (訂正)\n",
         true},
        {"in place, the naming line gone and nothing of it there (the user removed it)",
         {.inPlace = true, .lines = {"[11:00:05] (相手) s5"}, .left = {}},
         header + "[11:00:05] (自分) m5\n",
         true},
        {"after the last line, one of three corrected and relabelled since",
         {.inPlace = false,
          .lines = {"[11:00:05] (相手) s5", "[11:00:10] (相手) s10", "[11:00:15] (相手) s15"},
          .left = {}},
         header + "[11:00:05] (相手 A) s5\n[11:00:10] (相手 A) s10 (訂正)\n[11:00:15] (相手 A) s15\n",
         true},
        {"after the last line, the same line twice, one removed since",
         {.inPlace = false, .lines = {"[11:00:05] (相手) はい", "[11:00:05] (相手) はい"}, .left = {}},
         header + "[11:00:05] (相手) はい\n",
         true},
        {"after the last line, one of two removed since",
         {.inPlace = false, .lines = {"[11:00:05] (相手) s5", "[11:00:10] (相手) s10"}, .left = {}},
         header + "[11:00:05] (相手) s5\n",
         true},
        {"after the last line, every line corrected and relabelled since",
         {.inPlace = false, .lines = {"[11:00:05] (相手) s5", "[11:00:10] (相手) s10"}, .left = {}},
         header + "[11:00:05] (相手 A) s5 (訂正)\n[11:00:10] (相手 B) s10 (訂正)\n",
         true},
        {"after the last line, only its part named again there",
         {.inPlace = false, .lines = {"[11:00:05] (相手) s5"}, .left = {part}},
         header + "[11:00:05] (未文字起こし) 相手 00:05–00:10\n",
         true},
        {"after the last line, one's own line of its words at its second",
         {.inPlace = false, .lines = {"[11:00:05] (相手) はい"}, .left = {}},
         header + "[11:00:05] (自分) はい\n",
         false},
        {"after the last line of one's own, the other side's line of its words at its second",
         {.inPlace = false, .lines = {"[11:00:05] (自分) はい"}, .left = {}},
         header + "[11:00:05] (相手 A) はい\n",
         false},
        {"after the last line, a naming line at its second",
         {.inPlace = false, .lines = {"[11:00:05] (相手) はい"}, .left = {}},
         header + "[11:00:05] (未文字起こし) 自分 00:00–00:05\n",
         false},
        {"in place, its one line corrected and relabelled since",
         {.inPlace = true, .lines = {"[11:00:05] (相手) s5"}, .left = {}},
         header + "[11:00:05] (相手 A) 訂正した\n",
         true},
        {"in place, every line corrected and relabelled since",
         {.inPlace = true, .lines = {"[11:00:05] (相手) s5", "[11:00:10] (相手) s10"}, .left = {}},
         header + "[11:00:05] (相手 A) s5 (訂正)\n[11:00:10] (相手 B) s10 (訂正)\n",
         true},
        {"in place, not landed though one's own line of its words is at its second",
         {.inPlace = true, .lines = {"[11:00:05] (相手) はい"}, .left = {}},
         header + "[11:00:00] (未文字起こし) 相手 00:00–00:10\n[11:00:05] (自分) はい\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // settleCutFilling() acts on this answer. True replaces the stretch by the parts left of
        // it, so a wrong true loses audio still to be transcribed; false keeps the stretch and
        // forgets the filling, so a wrong false leaves seconds listed whose text is already there.
        EXPECT_EQ(fillLanded(stretch, c.fill, TranscriptDocument::parse(c.transcript), order), c.landed);
        UntranscribedAudio audio = kAudio;
        audio.stretches = {stretch};
        audio.stretches[0].filled = c.fill;
        // The filling has to survive in the file, since it is read after the run that wrote it was
        // killed. One with no lines and no parts must come back as a filling too:
        // settleCutFilling() passes over a stretch whose `filled` is unset.
        EXPECT_EQ(decodeUntranscribedAudio(encodeUntranscribedAudio(audio)), audio);
    }
}

TEST(UntranscribedAudioTest, StretchTimesAreMinutesAndSeconds) {
    // Parts of a second are cut off, not rounded: 59.9 stays 00:59 and does not become 01:00.
    // Minutes run on past the hour, 4503 being 75 × 60 + 3, and a negative time is shown as zero.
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

/*
 * Exercises the three writers through real files in a temporary folder, and the static formatting
 * helpers directly on strings. The fixture builds small in-memory results. Each file test passes
 * one to a writer, compares the returned file URL or the exception, and then reads the folder back
 * to see what reached the disk. Expected subtitle files are spelled out byte for byte, so a change
 * in spacing, numbering or blank lines fails here.
 */
#include "speech/config/ResultWriting.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/Json.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velonskrit {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;

// Apart from 2.3 and 59.999, the inputs have fractions that binary floats hold exactly, so their
// milliseconds are certain. For 3725.75, one hour leaves 125.75, two minutes leave 5.75, and the
// text is 01:02:05 with 750 ms. The nearest float to 2.3 lies just below it, which is why
// truncation gives 299 and not 300.
TEST(ResultWriting, FormatTime) {
    const struct {
        float seconds;
        bool alwaysIncludeHours;
        const char* marker;
        const char* text;
    } cases[] = {
        {0.0f, true, ",", "00:00:00,000"},
        {2.5f, false, ".", "00:02.500"},
        {2.3f, true, ",", "00:00:02,299"}, // the fraction is truncated in single precision
        {61.25f, true, ",", "00:01:01,250"},
        {61.25f, false, ".", "01:01.250"},
        {3725.75f, true, ",", "01:02:05,750"},
        {3725.75f, false, ".", "01:02:05.750"}, // hours appear once reached
        {59.999f, false, ".", "00:59.999"},
        {36000.5f, false, ".", "10:00:00.500"},
    };
    for (const auto& c : cases) {
        // Names the failing row by its expected text, since all rows share one assertion.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ResultWriting::formatTime(c.seconds, c.alwaysIncludeHours, c.marker), c.text);
    }
}

// The same times go through both cue formats: SRT forces the hours and uses a comma, WebVTT drops
// the unreached hours and uses a point. The space in front of "Hi" must survive, because cue text
// is not trimmed.
TEST(ResultWriting, CueTexts) {
    EXPECT_EQ(ResultWriting::formatSegment(1, 0, 2.5f, " Hi"), "1\n00:00:00,000 --> 00:00:02,500\n Hi\n\n");
    EXPECT_EQ(ResultWriting::formatTiming(0, 2.5f, " Hi"), "00:00.000 --> 00:02.500\n Hi\n\n");
}

class ResultWritersTest : public ::testing::Test {
protected:
    // Leaving out `words` gives a segment with no word list at all, which is a different input
    // from one with an empty list; the subtitle test uses both.
    static TranscriptionSegment segment(float start, float end, std::string text,
                                        std::optional<std::vector<WordTiming>> words = std::nullopt) {
        // Fields not named here keep their zero or empty defaults, so such a segment holds no
        // non-finite number unless a test puts one in.
        return {.start = start, .end = end, .text = std::move(text), .words = std::move(words)};
    }

    // The text "text" and language "en" are fixed because the JSON tests look for them. The seek
    // time is absent.
    static std::unique_ptr<TranscriptionResult> result(std::vector<TranscriptionSegment> segments) {
        return std::make_unique<TranscriptionResult>("text", std::move(segments), "en",
                                                     TranscriptionTimings{}, std::nullopt);
    }

    // GoogleTest constructs a new fixture object for every test, so file names can repeat between
    // tests without clashing.
    TemporaryFolder folder{"result-writing"};
};

// The first segment has an empty word list and falls back to its own text as cue 1. The second has
// three words, which become cues 2 to 4, and its own text " a b c" appears nowhere. The third has
// no list and becomes cue 5, although it is only the third segment.
TEST_F(ResultWritersTest, SubtitlesTakeWordsWhenPresentAndNumberAcrossSegments) {
    const auto transcript = result({
        segment(0, 2.5f, " Hi", std::vector<WordTiming>{}),
        segment(2.5f, 4, " a b c",
                std::vector<WordTiming>{{.word = " a", .start = 2.5f, .end = 3},
                                        {.word = " b", .start = 3, .end = 3.5f},
                                        {.word = " c", .start = 3.5f, .end = 4}}),
        segment(3725.75f, 3726, " late"),
    });
    const std::string dir = folder.path().string();

    const std::string srtUrl = WriteSRT(dir).write(*transcript, "meeting");
    EXPECT_EQ(srtUrl, "file://" + (folder.path() / "meeting.srt").string());
    EXPECT_EQ(platform::system::readFile(folder.path() / "meeting.srt"),
              "1\n00:00:00,000 --> 00:00:02,500\n Hi\n\n"
              "2\n00:00:02,500 --> 00:00:03,000\n a\n\n"
              "3\n00:00:03,000 --> 00:00:03,500\n b\n\n"
              "4\n00:00:03,500 --> 00:00:04,000\n c\n\n"
              "5\n01:02:05,750 --> 01:02:06,000\n late\n\n");

    EXPECT_EQ(WriteVTT(dir).write(*transcript, "meeting"),
              "file://" + (folder.path() / "meeting.vtt").string());
    // Only the last cue shows hours, since 3725.75 s is the only start past 3600 s; the choice is
    // made per time and not per file.
    EXPECT_EQ(platform::system::readFile(folder.path() / "meeting.vtt"),
              "WEBVTT\n\n"
              "00:00.000 --> 00:02.500\n Hi\n\n"
              "00:02.500 --> 00:03.000\n a\n\n"
              "00:03.000 --> 00:03.500\n b\n\n"
              "00:03.500 --> 00:04.000\n c\n\n"
              "01:02:05.750 --> 01:02:06.000\n late\n\n");
}

TEST_F(ResultWritersTest, ResultWithoutSegments) {
    const auto transcript = result({});
    const std::string dir = folder.path().string();
    (void)WriteSRT(dir).write(*transcript, "empty");
    (void)WriteVTT(dir).write(*transcript, "empty");
    (void)WriteJSON(dir).write(*transcript, "empty");
    EXPECT_EQ(platform::system::readFile(folder.path() / "empty.srt"), "");
    EXPECT_EQ(platform::system::readFile(folder.path() / "empty.vtt"), "WEBVTT\n\n");
    // Parsed rather than compared as text, so the check is about content: "segments" must be an
    // empty array, not null or a missing key.
    const auto json = platform::system::parseJson(platform::system::readFile(folder.path() / "empty.json"));
    EXPECT_EQ(json.at("segments"), nlohmann::json::array());
    EXPECT_EQ(json.at("text"), "text");
}

TEST_F(ResultWritersTest, JsonFileReadsBackAndReplacesAnOldFile) {
    const std::string dir = folder.path().string();
    // Puts an old file in the way, so that the later read proves replacement and not just
    // creation.
    platform::system::writeFileAtomically(folder.path() / "r.json", std::string_view("old"));
    const auto transcript = result({segment(0, 1.5f, " one")});
    EXPECT_EQ(WriteJSON(dir).write(*transcript, "r"), "file://" + (folder.path() / "r.json").string());
    const std::string text = platform::system::readFile(folder.path() / "r.json");
    // Checks the layout too: a new line, a two-space indent and a space on both sides of the
    // colon.
    EXPECT_NE(text.find("\n  \"language\" : \"en\""), std::string::npos) << text;
    const auto back = TranscriptionResult::fromJson(platform::system::parseJson(text));
    EXPECT_EQ(back.segments(), transcript->segments());
}

TEST_F(ResultWritersTest, FailuresAreThrownAndWriteNothing) {
    auto badSegment = segment(0, 1, " a a a a");
    // Infinity cannot be written as a JSON number, so encoding has to fail before a file appears
    // under the final name.
    badSegment.compressionRatio = std::numeric_limits<float>::infinity();
    const auto transcript = result({badSegment});
    EXPECT_THROW((void)WriteJSON(folder.path().string()).write(*transcript, "bad"),
                 platform::system::JsonEncodingError);
    EXPECT_FALSE(fs::exists(folder.path() / "bad.json"));

    // The second half uses finite values and a folder that does not exist, so even the JSON writer
    // gets past encoding and fails in the file system.
    const std::string missing = (folder.path() / "missing").string();
    const struct {
        const char* name;
        std::unique_ptr<ResultWriting> writer;
    } cases[] = {{"json", std::make_unique<WriteJSON>(missing)},
                 {"srt", std::make_unique<WriteSRT>(missing)},
                 {"vtt", std::make_unique<WriteVTT>(missing)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.writer->outputDir(), missing);
        EXPECT_THROW((void)c.writer->write(*result({segment(0, 1, " x")}), "out"),
                     platform::system::FileError);
    }
    EXPECT_FALSE(fs::exists(missing));
}

// A name that starts with "/" is still a name inside the output folder: it must not replace the
// folder and overwrite a file somewhere else.
TEST_F(ResultWritersTest, AbsoluteLookingNamesStayInsideTheOutputFolder) {
    const fs::path elsewhere = folder.path() / "elsewhere";
    const fs::path out = folder.path() / "out";
    fs::create_directories(elsewhere);
    // Joining an absolute path with the `/` operator of std::filesystem discards the left side,
    // hence `relative_path()`. With "/tmp/x/elsewhere" the target is "<out>/tmp/x/elsewhere".
    // These folders must exist beforehand, because the writers create none.
    fs::create_directories(out / elsewhere.relative_path());
    const std::string name = (elsewhere / "meeting").string();
    const struct {
        const char* extension;
        std::unique_ptr<ResultWriting> writer;
    } cases[] = {{".json", std::make_unique<WriteJSON>(out.string())},
                 {".srt", std::make_unique<WriteSRT>(out.string())},
                 {".vtt", std::make_unique<WriteVTT>(out.string())}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        // The file that would be overwritten if the name were taken as an absolute path.
        const fs::path kept = elsewhere / (std::string("meeting") + c.extension);
        platform::system::writeFileAtomically(kept, std::string_view("user's own file"));
        const fs::path expected = out / elsewhere.relative_path() / (std::string("meeting") + c.extension);
        EXPECT_EQ(c.writer->write(*result({segment(0, 1, " x")}), name), "file://" + expected.string());
        EXPECT_TRUE(fs::exists(expected));
        EXPECT_EQ(platform::system::readFile(kept), "user's own file");
    }
}

// A space becomes %20 and "#" becomes %23; a bare "#" would start the URL's fragment and cut the
// file name short. The temporary folder's own path is expected unchanged, so it must need no
// escaping.
TEST_F(ResultWritersTest, FileUrlEscapesWhatAUrlCannotHold) {
    const fs::path sub = folder.path() / "my notes";
    fs::create_directory(sub);
    const std::string url = WriteSRT(sub.string()).write(*result({}), "a#b");
    EXPECT_EQ(url, "file://" + folder.path().string() + "/my%20notes/a%23b.srt");
}

} // namespace
} // namespace velonskrit

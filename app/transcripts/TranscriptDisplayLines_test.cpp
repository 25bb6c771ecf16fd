/*
 * Checks the parser end to end: each test writes a small transcript into the pinned environment's
 * home, parses it with a clock started at a chosen time, and compares the lines that come back.
 * The fixture holds the environment and the helpers for writing and comparing. Besides offsets,
 * labels and texts, the tests cover the mark on lines naming untranscribed seconds, input that
 * cannot be read, and the identifiers.
 */
#include "app/transcripts/TranscriptDisplayLines.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

namespace fs = std::filesystem;
using testing::PinnedEnvironment;

// The fields a test can foretell. The identifier is random, so it is left out here and whole
// display lines are not compared.
struct Expected {
    double offset;
    std::optional<std::string> label;
    std::string text;
};

class TranscriptDisplayLinesTest : public ::testing::Test {
protected:
    // Every call writes the same file name, so a later call in one test replaces the content of
    // the earlier one; parse a file before writing the next.
    fs::path write(std::string_view content) {
        const auto path = environment.home() / "t_transcript.md";
        platform::system::writeFileAtomically(path, content);
        return path;
    }

    static void expectLines(const std::vector<TranscriptDisplayLine>& got,
                            const std::vector<Expected>& expected) {
        // A fatal check, since the loop indexes both lists by the size of the first. It leaves
        // only this helper, so the remaining cases of a calling loop still run.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_DOUBLE_EQ(got[i].offset, expected[i].offset);
            EXPECT_EQ(got[i].speakerLabel, expected[i].label);
            EXPECT_EQ(got[i].text, expected[i].text);
        }
    }

    // New for each test, as googletest builds the fixture anew every time.
    PinnedEnvironment environment;
};

TEST_F(TranscriptDisplayLinesTest, PlacesLinesOnTheSessionTimeline) {
    using namespace std::chrono_literals;
    // `length` stands last with a default so that most cases can omit it. It decides how a time
    // before the start is read: with 1h, 09:58:00 against a start of 10:00:00 is -120 seconds and
    // the line is dropped; with no length it would be 86,280 seconds, on the next day. Past
    // midnight both readings agree: from 23:59:50 to 00:00:10 is 20 seconds. A start 700 ms into
    // its second must still give 0 and 5, not -0.7, which would drop the first line, and 4.3.
    const struct {
        const char* name;
        std::string content;
        std::chrono::system_clock::time_point start;
        std::vector<Expected> lines;
        std::optional<std::chrono::duration<double>> length = std::nullopt; // the recording's
    } cases[] = {
        {"label and text",
         "[10:00:05] (相手 A) こんにちは\n",
         PinnedEnvironment::at(10, 0, 0),
         {{5, "相手 A", "こんにちは"}}},
        {"no label, no blanks",
         "[10:00:07]text\n[10:00:08](B)x\n",
         PinnedEnvironment::at(10, 0, 0),
         {{7, std::nullopt, "text"}, {8, "B", "x"}}},
        {"blank label", "[10:00:01] (  ) text\n", PinnedEnvironment::at(10, 0, 0), {{1, "", "text"}}},
        {"past midnight", "[00:00:10] (A) late\n", PinnedEnvironment::at(23, 59, 50), {{20, "A", "late"}}},
        {"past midnight within the recording",
         "[00:00:10] (A) late\n",
         PinnedEnvironment::at(23, 59, 50),
         {{20, "A", "late"}},
         1h},
        // An agenda typed before a meeting of an hour is no line of the next day: it has no time
        // in the replay.
        {"a note typed before the start",
         "[09:58:00] (メモ) 議題\n[10:00:05] (相手 A) x\n",
         PinnedEnvironment::at(10, 0, 0),
         {{5, "相手 A", "x"}},
         1h},
        {"the start's own second, the start past it",
         "[10:00:00] (A) first\n[10:00:05] (A) next\n",
         PinnedEnvironment::at(10, 0, 0) + 700ms,
         {{0, "A", "first"}, {5, "A", "next"}},
         1h},
        {"at the start", "[10:00:00] (A) first\n", PinnedEnvironment::at(10, 0, 0), {{0, "A", "first"}}},
        {"time only", "[10:00:03]   \n[10:00:04] (A)\n", PinnedEnvironment::at(10, 0, 0), {}},
        {"invalid time", "[25:00:00] (A) x\n[10:61:00] (A) y\n", PinnedEnvironment::at(10, 0, 0), {}},
        {"headers and notes",
         "---\ndate: 2025-03-01\n---\n# Meeting Transcript\n[10:00:02] (A) x\n\n---\n"
         "## Context Notes\n### 10:01:00\nnote\n",
         PinnedEnvironment::at(10, 0, 0),
         {{2, "A", "x"}}},
        {"carriage returns",
         "[10:00:02] (A) x\r\n[10:00:03] (A) y\r\n",
         PinnedEnvironment::at(10, 0, 0),
         {{2, "A", "x"}, {3, "A", "y"}}},
        {"byte order mark before the first line",
         "\xEF\xBB\xBF[10:00:02] (A) x\n",
         PinnedEnvironment::at(10, 0, 0),
         {{2, "A", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectLines(parseTranscriptDisplayLines(write(c.content), TranscriptClock(c.start, c.length)),
                    c.lines);
    }
}

// The lines naming untranscribed seconds are told by the label they are written with.
TEST_F(TranscriptDisplayLinesTest, TellsTheLinesNamingUntranscribedSeconds) {
    // The third label only begins with the naming label and the fourth line has none, so both must
    // stay unmarked: the whole label has to match.
    const auto path =
        write("[10:00:08] (相手 A) 発言\n"
              "[10:00:13] (未文字起こし) システム音声の録音の 00:13–01:38 は文字起こしされていません\n"
              "[10:01:43] (未文字起こし の話) x\n[10:01:44] y\n");
    const TranscriptClock clock(PinnedEnvironment::at(10, 0, 0));
    const auto lines = parseTranscriptDisplayLines(path, clock, std::string("未文字起こし"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].offset, 13);
    // Gathered into one list so that a mismatch shows all four marks together.
    const std::vector<bool> naming = {lines[0].namesUntranscribed, lines[1].namesUntranscribed,
                                      lines[2].namesUntranscribed, lines[3].namesUntranscribed};
    EXPECT_EQ(naming, (std::vector<bool>{false, true, false, false}));
    // Without the label no line is one.
    for (const auto& line : parseTranscriptDisplayLines(path, clock)) EXPECT_FALSE(line.namesUntranscribed);
}

TEST_F(TranscriptDisplayLinesTest, WithoutAStartCountsFromTheEpochDay) {
    // 1970-01-01 00:00:00 UTC is 09:00:00 in Tokyo: earlier times fall on the next day.
    const TranscriptClock epoch(std::chrono::system_clock::time_point{});
    // 08:00:00 lies an hour before the 09:00:00 start, and this clock has no length, so it counts
    // as the next day's: 86,400 - 3,600 = 82,800 seconds, which is 23 hours.
    expectLines(parseTranscriptDisplayLines(write("[09:00:05] (A) x\n[08:00:00] (A) y\n"), epoch),
                {{5, "A", "x"}, {23 * 3600, "A", "y"}});
}

// Covers the three ways to get an empty list without a line being looked at: no path, a path with
// no file, and a file holding the byte 0xFF, which never occurs in UTF-8. The last line would
// otherwise parse, so one bad byte costs the whole file.
TEST_F(TranscriptDisplayLinesTest, UnreadableInputGivesNothing) {
    const TranscriptClock clock(PinnedEnvironment::at(10, 0, 0));
    EXPECT_TRUE(parseTranscriptDisplayLines(std::nullopt, clock).empty());
    EXPECT_TRUE(parseTranscriptDisplayLines(environment.home() / "missing.md", clock).empty());
    EXPECT_TRUE(parseTranscriptDisplayLines(write("[10:00:00] (A) \xff\n"), clock).empty());
}

TEST_F(TranscriptDisplayLinesTest, EveryParseGivesNewIdentifiers) {
    const auto path = write("[10:00:05] (A) x\n");
    const TranscriptClock clock(PinnedEnvironment::at(10, 0, 0));
    // The same file and clock are used twice, so only the identifiers can differ; a caller cannot
    // use them to find a line again after another parse.
    const auto first = parseTranscriptDisplayLines(path, clock);
    const auto second = parseTranscriptDisplayLines(path, clock);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].id, second[0].id);
    EXPECT_TRUE(ownVoiceLabels().contains("自分"));
    EXPECT_TRUE(ownVoiceLabels().contains("Me"));
}

} // namespace
} // namespace sorabeni

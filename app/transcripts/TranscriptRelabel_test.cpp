#include "app/transcripts/TranscriptDocument.hpp"

#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/system/Dates.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <gtest/gtest.h>

#include <span>

namespace sorabeni {
namespace {

using testing::PinnedEnvironment;

std::vector<std::string> labels(const TranscriptDocument& document) {
    std::vector<std::string> out;
    for (const auto& line : document.lines) out.push_back(line.label);
    return out;
}

class TranscriptRelabelTest : public ::testing::Test {
protected:
    PinnedEnvironment environment;
};

struct RelabelCase {
    const char* name;
    std::string text;
    std::vector<DiarizationSegment> segments;
    int64_t changed;
    std::vector<std::string> labels;
};

// Each case's transcript after `relabel` with its segments, and a second run that changes nothing.
template <typename Relabel>
void expectRelabelled(std::span<const RelabelCase> cases, const TranscriptClock& clock, Relabel relabel) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse(c.text);
        EXPECT_EQ((document.*relabel)(clock, "相手", c.segments), c.changed);
        EXPECT_EQ(labels(document), c.labels);
        EXPECT_EQ((document.*relabel)(clock, "相手", c.segments), 0) << "second run";
    }
}

TEST_F(TranscriptRelabelTest, TakesTheSpeakerWithTheMostOverlap) {
    const auto start = PinnedEnvironment::at(10, 0, 0);
    const RelabelCase cases[] = {
        {"larger overlap wins", "[10:00:12] (相手 A) x\n", {{"X", 0, 9}, {"Y", 8, 20}}, 1, {"相手 B"}},
        {"two segments of one speaker still below",
         "[10:00:12] (相手 A) x\n",
         {{"X", 0, 9}, {"Y", 8, 20}, {"X", 10.5, 12}},
         1,
         {"相手 B"}},
        {"single speaker changes nothing",
         "[10:00:12] (相手 B) x\n",
         {{"X", 0, 9}, {"X", 9, 20}},
         0,
         {"相手 B"}},
        {"only automatic labels",
         "[10:00:12] (自分) x\n[10:00:12] (佐藤) y\n[10:00:12] (相手) z\n"
         "[10:00:12] (相手 12) w\n[10:00:12] (相手 AB) v\n",
         {{"X", 0, 20}, {"Y", 30, 40}},
         2,
         {"自分", "佐藤", "相手 A", "相手 A", "相手 AB"}},
        {"first seconds of the session",
         "[10:00:02] (相手 B) x\n",
         {{"X", 0, 20}, {"Y", 30, 40}},
         0,
         {"相手 B"}},
        {"touching segment does not count",
         "[10:00:12] (相手 B) x\n",
         {{"X", 0, 7}, {"Y", 12, 40}},
         0,
         {"相手 B"}},
        {"letters by first appearance",
         "[10:00:35] (相手 A) x\n",
         {{"late", 30, 40}, {"early", 0, 5}},
         1,
         {"相手 B"}},
        {"unparsable time", "[99:00:00] (相手 A) x\n", {{"X", 0, 20}, {"Y", 30, 40}}, 0, {"相手 A"}},
        // The line at 12 s looks back to 7 s: half a second of X falls in that window.
        {"window reaches five seconds back",
         "[10:00:12] (相手 B) x\n",
         {{"X", 0, 7.5}, {"Y", 30, 40}},
         1,
         {"相手 A"}},
        // Y speaks first (相手 A); X and Y overlap the window equally: the lower identifier, X, wins.
        {"equal overlap goes to the lower identifier",
         "[10:00:12] (相手 A) x\n",
         {{"Y", 7, 9.5}, {"X", 9.5, 12}},
         1,
         {"相手 B"}},
    };
    expectRelabelled(cases, TranscriptClock(start), &TranscriptDocument::applyDiarizationSegments);
}

// Lines transcribed from the recording after a meeting carry the bare default label: each gets
// its speaker's letter, one speaker being enough, and a speaker the meeting's lines already name
// keeps the letter they carry.
TEST_F(TranscriptRelabelTest, LinesWithoutASpeakerTakeTheLetterTheirSpeakerCarries) {
    const auto start = PinnedEnvironment::at(10, 0, 0);
    const RelabelCase cases[] = {
        {"one speaker, lettered live",
         "[10:00:05] (相手 A) a\n[10:00:10] (相手) b\n[10:00:15] (相手) c\n",
         {{"S1", 0, 15}},
         2,
         {"相手 A", "相手 A", "相手 A"}},
        {"one speaker, no letter yet is A", "[10:00:05] (相手) a\n", {{"S1", 0, 5}}, 1, {"相手 A"}},
        {"one speaker whose lines carry B",
         "[10:00:05] (佐藤) a\n[10:00:10] (相手 B) b\n[10:00:15] (相手) c\n",
         {{"S1", 0, 15}},
         1,
         {"佐藤", "相手 B", "相手 B"}},
        // By first appearance S1 would be A: the live lines name it B.
        {"two speakers keep their live letters",
         "[10:00:05] (相手 B) a\n[10:00:10] (相手 A) b\n[10:00:15] (相手) c\n[10:00:20] (相手) d\n",
         {{"S1", 0, 5}, {"S2", 5, 10}, {"S1", 10, 15}, {"S2", 15, 20}},
         2,
         {"相手 B", "相手 A", "相手 B", "相手 A"}},
        // S1 spoke A's and B's lines; S2, whom no line names, takes the first letter none carries.
        {"a new speaker takes a letter no line carries",
         "[10:00:05] (相手 A) a\n[10:00:10] (相手 B) b\n[10:00:15] (相手) c\n",
         {{"S1", 0, 10}, {"S2", 10, 15}},
         1,
         {"相手 A", "相手 B", "相手 C"}},
        {"the speaker sharing more with a letter takes it",
         "[10:00:05] (相手 A) a\n[10:00:10] (相手) b\n[10:00:15] (相手) c\n",
         {{"S1", 0, 1.5}, {"S2", 1.5, 10}, {"S1", 10, 15}},
         2,
         {"相手 A", "相手 A", "相手 B"}},
        {"numbers count as letters",
         "[10:00:05] (相手 12) a\n[10:00:10] (相手) b\n",
         {{"S1", 0, 10}},
         1,
         {"相手 12", "相手 12"}},
        {"no turn in the window: the nearest",
         "[10:00:30] (相手) a\n",
         {{"S1", 0, 5}, {"S2", 40, 60}},
         1,
         {"相手 B"}},
        {"the first seconds of the session", "[10:00:01] (相手) a\n", {{"S1", 0, 1}}, 1, {"相手 A"}},
        {"only the bare label",
         "[10:00:05] (自分) a\n[10:00:05] (佐藤) b\n[10:00:05] (相手 AB) c\n"
         "[10:00:05] (未文字起こし) d\n[10:00:05] (相手様) e\n",
         {{"S1", 0, 5}},
         0,
         {"自分", "佐藤", "相手 AB", "未文字起こし", "相手様"}},
        {"unparsable time", "[99:00:00] (相手) a\n", {{"S1", 0, 5}}, 0, {"相手"}},
        {"no segments", "[10:00:05] (相手) a\n", {}, 0, {"相手"}},
        // The recording holds nothing of a line typed before the meeting began.
        {"a line typed before the start",
         "[09:58:00] (相手) 議題\n[10:00:05] (相手) a\n",
         {{"S1", 0, 5}, {"S2", 5, 60}},
         1,
         {"相手", "相手 A"}},
    };
    // The recording's clock: a meeting of an hour.
    expectRelabelled(cases, TranscriptClock(start, std::chrono::hours(1)),
                     &TranscriptDocument::labelUnlabelledLines);
}

// With relabelling on, the whole recording's letters come first; a line it leaves (too early in
// the session) takes the letter that relabelling gave its speaker.
TEST_F(TranscriptRelabelTest, LinesWithoutASpeakerFollowARelabelling) {
    const auto start = PinnedEnvironment::at(10, 0, 0);
    const std::vector<DiarizationSegment> segments{{"Y", 0, 3}, {"X", 3, 20}};
    auto document = TranscriptDocument::parse("[10:00:02] (相手) a\n[10:00:12] (相手 A) b\n");
    EXPECT_EQ(document.applyDiarizationSegments(TranscriptClock(start), "相手", segments), 1);
    EXPECT_EQ(document.labelUnlabelledLines(TranscriptClock(start), "相手", segments), 1);
    EXPECT_EQ(labels(document), (std::vector<std::string>{"相手 A", "相手 B"}));
}

TEST_F(TranscriptRelabelTest, SessionsPastMidnightAndManySpeakers) {
    auto document = TranscriptDocument::parse("[00:01:10] (相手 A) x\n");
    // t = 190 s: the line's window is 185...190 s.
    EXPECT_EQ(
        document.applyDiarizationSegments(TranscriptClock(PinnedEnvironment::at(23, 58, 0)), "相手",
                                          std::vector<DiarizationSegment>{{"P", 0, 100}, {"Q", 185, 190}}),
        1);
    EXPECT_EQ(labels(document), std::vector<std::string>{"相手 B"});

    std::vector<DiarizationSegment> segments;
    for (int i = 0; i < 10; ++i) segments.push_back({"s" + std::to_string(i), i * 10.0, i * 10.0 + 10});
    auto many =
        TranscriptDocument::parse("[10:00:10] (相手 A) a\n[10:01:30] (相手 A) b\n[10:01:40] (相手 A) c\n");
    EXPECT_EQ(
        many.applyDiarizationSegments(TranscriptClock(PinnedEnvironment::at(10, 0, 0)), "相手", segments), 2);
    EXPECT_EQ(labels(many), (std::vector<std::string>{"相手 A", "相手 9", "相手 10"}));
}

// A line's time is the first instant from the start on whose wall clock it reads. When the clocks
// go back, a time of the repeated hour that its first occurrence places before the start is its
// second occurrence, not a time of the next day.
TEST_F(TranscriptRelabelTest, LineTimesAcrossADaylightSavingChange) {
    using namespace std::chrono;
    const struct {
        const char* name;
        const char* zone;
        sys_seconds start; // UTC
        const char* time;
        std::optional<double> seconds;
    } cases[] = {
        // Berlin, 26 October 2025: 03:00 CEST (01:00 UTC) becomes 02:00 CET.
        {"second 02:10 after a start at 02:50 CEST", "Europe/Berlin", sys_days{2025y / October / 26} + 50min,
         "02:10:00", 20 * 60.0},
        {"second 02:20 after a start at 02:10 CET", "Europe/Berlin",
         sys_days{2025y / October / 26} + 1h + 10min, "02:20:00", 10 * 60.0},
        {"first occurrence still first", "Europe/Berlin", sys_days{2025y / October / 26} + 10min, "02:40:00",
         30 * 60.0},
        {"after the repeated hour", "Europe/Berlin", sys_days{2025y / October / 26} + 50min, "03:05:00",
         75 * 60.0},
        {"past midnight without a change", "Europe/Berlin", sys_days{2025y / October / 20} + 21h + 50min,
         "00:10:00", 20 * 60.0},
        // Berlin, 30 March 2025: 02:00 CET (01:00 UTC) becomes 03:00 CEST.
        {"across the skipped hour", "Europe/Berlin", sys_days{2025y / March / 30} + 50min, "03:10:00",
         20 * 60.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::testing::ScopedEnvironmentVariable zone("TZ", c.zone);
        const TranscriptClock clock(system_clock::time_point(c.start));
        EXPECT_EQ(clock.secondsSinceStart(c.time), c.seconds);
    }
}

TEST_F(TranscriptRelabelTest, PrefixIsTakenLiterally) {
    auto document = TranscriptDocument::parse("[10:00:12] (a.b A) x\n[10:00:12] (axb A) y\n");
    EXPECT_EQ(document.applyDiarizationSegments(TranscriptClock(PinnedEnvironment::at(10, 0, 0)), "a.b",
                                                std::vector<DiarizationSegment>{{"X", 0, 5}, {"Y", 6, 20}}),
              1);
    EXPECT_EQ(labels(document), (std::vector<std::string>{"a.b B", "axb A"}));

    // Found by the document fuzzer: a blank prefix would write " A", which reads back as "A".
    auto blank = TranscriptDocument::parse("-%-\ne: --\r\n\n[10:00:12] ( ) x0g0:");
    EXPECT_EQ(blank.applyDiarizationSegments(TranscriptClock(PinnedEnvironment::at(10, 0, 0)), "",
                                             std::vector<DiarizationSegment>{{"X", 0, 5}, {"Y", 6, 20}}),
              0);
    EXPECT_EQ(blank.labelUnlabelledLines(TranscriptClock(PinnedEnvironment::at(10, 0, 0)), "",
                                         std::vector<DiarizationSegment>{{"X", 0, 20}}),
              0);
    EXPECT_EQ(blank.serialize(), "-%-\ne: --\r\n\n[10:00:12] ( ) x0g0:");
}

} // namespace
} // namespace sorabeni

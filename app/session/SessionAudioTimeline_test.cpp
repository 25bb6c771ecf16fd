// Mapping the system audio's seconds, which hold no paused time, to the transcript's clock.

#include "app/session/SessionAudioTimeline.hpp"

#include "app/transcripts/TranscriptClock.hpp"
#include "platform/system/DateFormatter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;

const auto kSessionStart = std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 10h;

// System audio from 2 s into the session, paused from 12 s for ten minutes, then paused again
// for good (nothing recorded after it).
SessionAudioTimeline pausedTimeline() {
    SessionAudioTimeline timeline;
    timeline.systemAudioStartedAt = kSessionStart + 2s;
    timeline.pausedSpans = {{.pausedAt = kSessionStart + 12s, .resumedAt = kSessionStart + 12s + 10min},
                            {.pausedAt = kSessionStart + 15min, .resumedAt = std::nullopt}};
    return timeline;
}

TEST(SessionAudioTimeline, PausedSecondsBetweenTwoTimes) {
    const auto timeline = pausedTimeline();
    const struct {
        const char* name;
        std::chrono::system_clock::time_point from;
        std::chrono::system_clock::time_point to;
        double paused;
    } cases[] = {
        {"before any pause", kSessionStart, kSessionStart + 12s, 0},
        {"across the first pause", kSessionStart, kSessionStart + 11min, 600},
        {"into the first pause", kSessionStart + 2s, kSessionStart + 13s, 1},
        {"from inside it", kSessionStart + 5min, kSessionStart + 11min, 300 + 12},
        {"an open pause counts up to the end", kSessionStart + 11min, kSessionStart + 16min, 60},
        {"backwards", kSessionStart + 11min, kSessionStart, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(timeline.pausedSecondsBetween(c.from, c.to), c.paused);
    }
}

TEST(SessionAudioTimeline, RecordingSecondsMoveToTheSessionClockAcrossPauses) {
    const std::vector<DiarizationSegment> recorded = {
        {"S1", 1, 9}, {"S2", 8, 14}, {"S1", 20, 25}, {"S2", 400, 401}};
    const std::vector<DiarizationSegment> expected = {
        {"S1", 3, 11},    {"S2", 10, 12},     // before the pause at recorded second 10
        {"S2", 612, 616},                     // after it: ten minutes later
        {"S1", 622, 627}, {"S2", 1002, 1003}, // the open pause shifts nothing
    };
    EXPECT_EQ(pausedTimeline().recordingSegmentsInSessionTime(recorded, kSessionStart), expected);

    // Without a start of system audio the recording starts with the session.
    EXPECT_EQ(SessionAudioTimeline{}.recordingSegmentsInSessionTime(recorded, kSessionStart), recorded);
}

TEST(SessionAudioTimeline, OfflineLabelsLandOnTheLinesAfterALongPause) {
    const std::vector<DiarizationSegment> recorded = {{"S1", 1, 9}, {"S2", 10, 14}, {"S1", 20, 25}};
    const platform::system::DateFormatter time("HH:mm:ss");
    const auto line = [&](std::chrono::seconds at) {
        return "[" + time.string(kSessionStart + at) + "] (相手) text\n";
    };
    auto document =
        TranscriptDocument::parse("# Meeting Transcript\n\n" + line(10s) + line(616s) + line(627s));
    const auto segments = pausedTimeline().recordingSegmentsInSessionTime(recorded, kSessionStart);
    EXPECT_EQ(document.applyDiarizationSegments(TranscriptClock(kSessionStart), "相手", segments), 3);
    std::vector<std::string> labels;
    for (const auto& l : document.lines) labels.push_back(l.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"相手 A", "相手 B", "相手 A"}));
}

// A finished recording's pauses, as its "meta.json" holds them: every speaker's turn of its
// system track lands once on the lines' clock, whatever order or overlap the file's pauses have.
TEST(SessionAudioTimeline, ARecordingsTurnsLandOnceWhateverOrderItsPausesAreIn) {
    using Pauses = std::vector<RecordingPause>;
    const std::vector<DiarizationSegment> turns = {{"A", 5, 8}, {"B", 25, 28}};
    const struct {
        const char* name;
        Pauses pauses;
        std::vector<DiarizationSegment> mapped;
    } cases[] = {
        {"in order", {{10, 20}, {30, 40}}, {{"A", 5, 8}, {"B", 45, 48}}},
        {"out of order", {{30, 40}, {10, 20}}, {{"A", 5, 8}, {"B", 45, 48}}},
        {"overlapping", {{10, 20}, {15, 25}}, {{"A", 5, 8}, {"B", 40, 43}}},
        {"touching", {{20, 25}, {10, 20}}, {{"A", 5, 8}, {"B", 40, 43}}},
        {"one ending before it begins", {{20, 10}, {10, 20}}, {{"A", 5, 8}, {"B", 35, 38}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingMeta written{.sessionId = "20260304_1000",
                                    .startedAt = kSessionStart,
                                    .duration = 60,
                                    .channels = {"system"},
                                    .transcriptPath = std::nullopt,
                                    .pauses = c.pauses};
        const RecordingMeta meta = decodeRecordingMeta(encodeRecordingMeta(written));
        const auto timeline = SessionAudioTimeline::ofRecording(meta.startedAt, meta.pauses);
        EXPECT_EQ(timeline.recordingSegmentsInSessionTime(turns, kSessionStart), c.mapped);
    }
}

// A timeline whose spans a wall clock stepped back, or a damaged record, left out of order or
// overlapping is normalised: its spans in order, merged, those resumed before they paused gone.
TEST(SessionAudioTimeline, NormalisedSpansAreInOrderAndMerged) {
    using Span = SessionAudioTimeline::PausedSpan;
    const auto at = [](std::chrono::seconds s) { return kSessionStart + s; };
    const struct {
        const char* name;
        std::vector<Span> spans;
        std::vector<Span> normalised;
    } cases[] = {
        {"out of order", {{at(30s), at(40s)}, {at(10s), at(20s)}}, {{at(10s), at(20s)}, {at(30s), at(40s)}}},
        {"overlapping and touching",
         {{at(10s), at(20s)}, {at(15s), at(25s)}, {at(25s), at(30s)}},
         {{at(10s), at(30s)}}},
        {"the open one last",
         {{at(30s), std::nullopt}, {at(10s), at(20s)}},
         {{at(10s), at(20s)}, {at(30s), std::nullopt}}},
        {"an open one takes in those after it",
         {{at(10s), std::nullopt}, {at(30s), at(40s)}},
         {{at(10s), std::nullopt}}},
        {"a span resumed before it paused", {{at(20s), at(10s)}, {at(30s), at(40s)}}, {{at(30s), at(40s)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SessionAudioTimeline timeline{.systemAudioStartedAt = kSessionStart, .pausedSpans = c.spans};
        const auto normalised = timeline.normalised();
        EXPECT_EQ(normalised.pausedSpans, c.normalised);
        EXPECT_EQ(normalised.systemAudioStartedAt, timeline.systemAudioStartedAt);
    }
    // Turns then land once: before the pauses, and after both.
    const SessionAudioTimeline stepped{.systemAudioStartedAt = kSessionStart,
                                       .pausedSpans = {{at(30s), at(40s)}, {at(10s), at(20s)}}};
    const std::vector<DiarizationSegment> turns = {{"A", 5, 8}, {"B", 25, 28}};
    EXPECT_EQ(stepped.normalised().recordingSegmentsInSessionTime(turns, kSessionStart),
              (std::vector<DiarizationSegment>{{"A", 5, 8}, {"B", 45, 48}}));
}

} // namespace
} // namespace sorabeni

#include "app/transcripts/UntranscribedFilling.hpp"

#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using testing::PinnedEnvironment;

constexpr const char* kHeader =
    "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
constexpr const char* kOthers = "相手";
constexpr const char* kSelf = "自分";
constexpr const char* kNaming = "未文字起こし";

// "[10:00:ss] (label) text" of the meeting started at 10:00:00.
std::string lineAt(int second, const std::string& label, const std::string& text) {
    char time[32];
    std::snprintf(time, sizeof time, "10:%02d:%02d", second / 60, second % 60);
    return "[" + std::string(time) + "] (" + label + ") " + text;
}

// A line transcribed from the recording: the chunk of `source` ending `second` seconds in.
PlacedLine spoken(AudioSource source, int second) {
    const bool self = source == AudioSource::mic;
    TranscriptDocument::Line line;
    EXPECT_TRUE(parseTranscriptLine(
        lineAt(second, self ? kSelf : kOthers, std::string(self ? "m" : "s") + std::to_string(second)),
        line));
    return {.line = line, .source = source};
}

// The stretch [from, to) of the track of `source`, named by a line at its start.
UntranscribedStretch stretch(AudioSource source, int from, int to) {
    const std::string track = source == AudioSource::mic ? kSelf : kOthers;
    return {.start = static_cast<double>(from),
            .end = static_cast<double>(to),
            .line = lineAt(from, kNaming, track + " " + std::to_string(from) + "–" + std::to_string(to)),
            .source = source};
}

PlacedLine naming(const UntranscribedStretch& named) {
    TranscriptDocument::Line line;
    EXPECT_TRUE(parseTranscriptLine(named.line, line));
    return {.line = line, .source = *named.source};
}

class UntranscribedFillingTest : public ::testing::Test {
protected:
    PinnedEnvironment environment;
    const LineOrder order{
        .sessionStart = PinnedEnvironment::at(10, 0, 0), .selfLabel = kSelf, .namingLabel = kNaming};
};

// A recovered meeting, filled from its recording at one start or at several (each a quit after
// some chunks, or with a chunk that failed again): whatever the pieces, the lines filled and the
// naming lines left take their places among the meeting's lines in time order, the other side
// before oneself at one time; the lines and notes already in the file keep their order.
TEST_F(UntranscribedFillingTest, FilledLinesTakeTheirPlacesInTimeOrderWhateverThePieces) {
    const auto system = AudioSource::system;
    const auto mic = AudioSource::mic;
    const auto others = [](int second) { return lineAt(second, kOthers, "s" + std::to_string(second)); };
    const auto self = [](int second) { return lineAt(second, kSelf, "m" + std::to_string(second)); };
    struct Piece {
        std::vector<UntranscribedStretch> stretches;
        std::vector<std::vector<PlacedLine>> filled; // per stretch
        std::vector<bool> inPlace;
    };
    // Two stretches a kill left after the other side's first line, with a note a user put below it.
    const auto othersLeft = stretch(system, 5, 20);
    const auto selfLeft = stretch(mic, 0, 20);
    const std::string killed = others(5) + "\n> 予算の話\n" + othersLeft.line + "\n" + selfLeft.line + "\n";
    const std::string interleaved = others(5) + "\n> 予算の話\n" + self(5) + "\n" + others(10) + "\n" +
                                    self(10) + "\n" + others(15) + "\n" + self(15) + "\n" + others(20) +
                                    "\n" + self(20) + "\n";
    const auto selfAfter10 = stretch(mic, 10, 20);
    const auto failedAgain = stretch(system, 5, 10);
    const struct {
        const char* name;
        std::string transcript;
        std::vector<Piece> pieces;
        std::string expected;
    } cases[] = {
        {"two tracks filled in one go",
         killed,
         {{{othersLeft, selfLeft},
           {{spoken(system, 10), spoken(system, 15), spoken(system, 20)},
            {spoken(mic, 5), spoken(mic, 10), spoken(mic, 15), spoken(mic, 20)}},
           {true, true}}},
         interleaved},
        {"cut by quits into several pieces",
         killed,
         {
             // The other side's stretch whole, one's own not begun: its naming line stays, at its time.
             {{othersLeft, selfLeft},
              {{spoken(system, 10), spoken(system, 15), spoken(system, 20)}, {naming(selfLeft)}},
              {true, true}},
             {{selfLeft}, {{spoken(mic, 5), spoken(mic, 10), naming(selfAfter10)}}, {true}},
             {{selfAfter10}, {{spoken(mic, 15), spoken(mic, 20)}}, {true}},
         },
         interleaved},
        {"a chunk that failed live, failing again and filled at a later start",
         others(5) + "\n" + self(5) + "\n" + failedAgain.line + "\n" + self(10) + "\n" + others(15) + "\n" +
             self(15) + "\n",
         {{{failedAgain}, {{naming(failedAgain)}}, {true}}, {{failedAgain}, {{spoken(system, 10)}}, {true}}},
         others(5) + "\n" + self(5) + "\n" + others(10) + "\n" + self(10) + "\n" + others(15) + "\n" +
             self(15) + "\n"},
        {"lines that landed out of order, the first one's seconds named at the end",
         self(5) + "\n" + others(10) + "\n" + self(10) + "\n" + stretch(system, 0, 5).line + "\n",
         {{{stretch(system, 0, 5)}, {{spoken(system, 5)}}, {true}}},
         others(5) + "\n" + self(5) + "\n" + others(10) + "\n" + self(10) + "\n"},
        {"a naming line the user removed, and a note below another",
         others(5) + "\n" + selfLeft.line + "\n> 後で確認\n" + others(10) + "\n",
         {{{stretch(mic, 0, 10), selfLeft}, {{spoken(mic, 5)}, {spoken(mic, 10)}}, {false, true}}},
         // The note stays where it stood, below the line before the naming line.
         others(5) + "\n> 後で確認\n" + self(5) + "\n" + others(10) + "\n" + self(10) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse(kHeader + c.transcript);
        for (const auto& piece : c.pieces) {
            std::vector<bool> inPlace;
            EXPECT_TRUE(fillStretches(document, order, piece.stretches, piece.filled, inPlace));
            EXPECT_EQ(inPlace, piece.inPlace);
            document = TranscriptDocument::parse(document.serialize());
        }
        EXPECT_EQ(document.serialize(), kHeader + c.expected);
        const TranscriptClock clock(order.sessionStart);
        double reached = 0;
        for (const auto& line : document.lines) {
            const double at = clock.secondsSinceStart(line.timestamp).value_or(-1);
            EXPECT_GE(at, reached) << line.timestamp;
            reached = std::max(reached, at);
        }
    }
}

// A filled line lands where its naming line stood, moved only as far as the neighbouring lines'
// times require, and never above a line of its own track that is not later: in files whose lines
// are not in time order (blocks per track as earlier versions left them, a failed chunk named
// among them), with a line typed before the meeting began, and below a note under the last line.
// In a file in time order that is right before the first later line.
TEST_F(UntranscribedFillingTest, FilledLinesLandWhereTheirNamingLinesStood) {
    const auto system = AudioSource::system;
    const auto mic = AudioSource::mic;
    const LineOrder hour{.sessionStart = order.sessionStart,
                         .selfLabel = kSelf,
                         .namingLabel = kNaming,
                         .meetingLength = std::chrono::hours(1)};
    // Each line on a line of its own.
    const auto text = [](std::initializer_list<std::string> lines) {
        std::string joined;
        for (const auto& line : lines) joined += line + "\n";
        return joined;
    };
    const auto s = [](int second) { return lineAt(second, kOthers, "s" + std::to_string(second)); };
    const auto m = [](int second) { return lineAt(second, kSelf, "m" + std::to_string(second)); };
    const std::string agenda = "[09:58:00] (メモ) 議題: 予算";
    const std::string contextNotes = "\n---\n\n## Context Notes\n\n### 10:00:05\n予算の話\n\n";
    const struct {
        const char* name;
        std::string transcript;
        std::vector<UntranscribedStretch> namedAtStart; // named by a start first
        std::vector<UntranscribedStretch> stretches;
        std::vector<std::vector<PlacedLine>> filled; // per stretch
        std::string expected;
    } cases[] = {
        {"blocks per track, one's own stretch at the end",
         text({s(5), s(10), s(15), s(20), m(5), m(10), stretch(mic, 10, 20).line}),
         {},
         {stretch(mic, 10, 20)},
         {{spoken(mic, 15), spoken(mic, 20)}},
         text({s(5), s(10), s(15), s(20), m(5), m(10), m(15), m(20)})},
        {"blocks per track, the other side's stretch among its lines",
         text({m(5), m(10), m(15), m(20), s(5), s(10), stretch(system, 10, 15).line, s(20)}),
         {},
         {stretch(system, 10, 15)},
         {{spoken(system, 15)}},
         text({m(5), m(10), m(15), m(20), s(5), s(10), s(15), s(20)})},
        {"a failed chunk of one's own named in its block",
         text({s(5), s(10), s(15), m(5), stretch(mic, 5, 10).line, m(15)}),
         {},
         {stretch(mic, 5, 10)},
         {{spoken(mic, 10)}},
         text({s(5), s(10), s(15), m(5), m(10), m(15)})},
        {"blocks per track, one's own stretch named at a start",
         text({s(5), s(10), s(15), s(20), m(5), m(10)}),
         {stretch(mic, 10, 20)},
         {stretch(mic, 10, 20)},
         {{spoken(mic, 15), spoken(mic, 20)}},
         text({s(5), s(10), s(15), s(20), m(5), m(10), m(15), m(20)})},
        {"blocks per track, the naming line removed by the user",
         text({s(5), s(10), s(15), s(20), m(5), m(10)}),
         {},
         {stretch(mic, 10, 20)},
         {{spoken(mic, 15), spoken(mic, 20)}},
         text({s(5), s(10), s(15), s(20), m(5), m(10), m(15), m(20)})},
        {"a line typed before the meeting began",
         text({agenda, s(5), m(5)}),
         {stretch(system, 5, 15)},
         {stretch(system, 5, 15)},
         {{spoken(system, 10), spoken(system, 15)}},
         text({agenda, s(5), m(5), s(10), s(15)})},
        {"a note under the last line, the context notes below it",
         text({s(5), m(5), "> 予算は来週決定"}) + contextNotes,
         {stretch(system, 5, 15), stretch(mic, 5, 15)},
         {stretch(system, 5, 15), stretch(mic, 5, 15)},
         {{spoken(system, 10), spoken(system, 15)}, {spoken(mic, 10), spoken(mic, 15)}},
         text({s(5), m(5), "> 予算は来週決定", s(10), m(10), s(15), m(15)}) + contextNotes},
        {"a file in time order",
         text({s(5), m(5), stretch(system, 5, 15).line, m(10), m(15), s(20)}),
         {},
         {stretch(system, 5, 15)},
         {{spoken(system, 10), spoken(system, 15)}},
         text({s(5), m(5), s(10), m(10), s(15), m(15), s(20)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = TranscriptDocument::parse(kHeader + c.transcript);
        std::vector<PlacedLine> named;
        for (const auto& each : c.namedAtStart) named.push_back(naming(each));
        placeLines(document, hour, named);
        document = TranscriptDocument::parse(document.serialize());
        std::vector<bool> inPlace;
        EXPECT_TRUE(fillStretches(document, hour, c.stretches, c.filled, inPlace));
        EXPECT_EQ(document.serialize(), kHeader + c.expected);
    }
}

// The lines a start names go among the lines by their times too; a line after the last goes
// before what ends the file, and a line at the start's own second is not taken for the next day's.
TEST_F(UntranscribedFillingTest, NamingLinesGoInAtTheirTimesBeforeTheFilesEnd) {
    auto document =
        TranscriptDocument::parse(kHeader + lineAt(5, kOthers, "s5") + "\n" + lineAt(10, kSelf, "m10") +
                                  "\n\n---\n\n## Context Notes\n\n- 予算\n");
    const auto fromStart = stretch(AudioSource::system, 0, 5);
    const auto tail = stretch(AudioSource::mic, 10, 12);
    EXPECT_TRUE(placeLines(document, order, {naming(tail), naming(fromStart)}));
    EXPECT_EQ(document.serialize(), kHeader + fromStart.line + "\n" + lineAt(5, kOthers, "s5") + "\n" +
                                        lineAt(10, kSelf, "m10") + "\n" + tail.line +
                                        "\n\n---\n\n## Context Notes\n\n- 予算\n");
    EXPECT_FALSE(placeLines(document, order, {}));

    // A start a fraction of a second past its whole second.
    const LineOrder late{.sessionStart = order.sessionStart + std::chrono::milliseconds(700),
                         .selfLabel = kSelf,
                         .namingLabel = kNaming};
    auto fresh = TranscriptDocument::parse(kHeader + lineAt(5, kOthers, "s5") + "\n");
    placeLines(fresh, late, {naming(fromStart)});
    EXPECT_EQ(fresh.serialize(), kHeader + fromStart.line + "\n" + lineAt(5, kOthers, "s5") + "\n");
}

// What a start finds of a track: the seconds neither held nor named, apart, gaps of float noise
// dropped, none past the track's end.
TEST_F(UntranscribedFillingTest, TheSecondsNothingHoldsOrNames) {
    const auto mic = AudioSource::mic;
    const struct {
        const char* name;
        double length;
        std::vector<TrackSpan> held;
        std::vector<UntranscribedStretch> named;
        std::vector<TrackSpan> uncovered;
    } cases[] = {
        {"nothing held", 12, {}, {}, {{.start = 0, .end = 12}}},
        {"held from the start", 12, {{.start = 0, .end = 10}}, {}, {{.start = 10, .end = 12}}},
        {"a gap between held spans, one named of the other track",
         20,
         {{.start = 0, .end = 5}, {.start = 10, .end = 15}},
         {stretch(AudioSource::system, 5, 10)},
         {{.start = 5, .end = 10}, {.start = 15, .end = 20}}},
        {"named of this track, and of both (an earlier version's)",
         20,
         {{.start = 0, .end = 5}},
         {stretch(mic, 5, 10), {.start = 15, .end = 20, .line = "x"}},
         {{.start = 10, .end = 15}}},
        {"a gap of float noise", 10, {{.start = 0, .end = 4.995}, {.start = 5.0, .end = 10.0}}, {}, {}},
        {"held past the track's end", 10, {{.start = 0, .end = 12}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(uncovered(c.length, c.held, c.named, mic), c.uncovered);
    }
}

// A kill inside a line's write leaves part of it at the end of the file: cut back to where the line
// began, unless the write had not begun there or the file is whole.
TEST_F(UntranscribedFillingTest, ALineCutInsideItsWriteIsFoundAtTheEnd) {
    const std::string before = kHeader + lineAt(5, kOthers, "s5") + "\n";
    const auto from = static_cast<int64_t>(before.size());
    const std::string line = lineAt(10, kOthers, "s10") + "\n";
    const std::string cut = line.substr(0, 16);
    const auto whole = from + std::ssize(line);
    const auto part = from + std::ssize(cut);
    const auto writing = [&](int64_t start, int64_t bytes) {
        return TranscribedAudio{.writing = TranscribedAudio::Write{.bytes = bytes, .from = start}};
    };
    const struct {
        const char* name;
        std::string text;
        TranscribedAudio record;
        int64_t kept;
    } cases[] = {
        {"cut inside the line", before + cut, writing(from, whole), from},
        {"nothing written yet", before, writing(from, whole), from},
        {"the write landed", before + line, writing(from, whole), whole},
        {"whole lines only", before + line, writing(from, whole + 40), whole},
        {"the part began before the write", before + cut, writing(from + 3, whole), part},
        {"a record of an earlier version", before + cut,
         TranscribedAudio{.writing = TranscribedAudio::Write{.bytes = whole}}, part},
        {"no write under way", before + cut, TranscribedAudio{}, part},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutCutLine(c.text, c.record), c.kept);
    }
}

// A filling a kill cut between the rewrite and its record: a stretch whose fill landed gives way
// to the parts it named again, one whose fill did not land is filled again, one not filled stays.
TEST_F(UntranscribedFillingTest, AFillingCutShortIsSettledByWhatLanded) {
    const auto system = AudioSource::system;
    auto landed = stretch(system, 0, 10);
    const auto part = stretch(system, 5, 10);
    landed.filled = UntranscribedFill{.inPlace = true, .lines = {lineAt(5, kOthers, "s5")}, .left = {part}};
    auto notLanded = stretch(AudioSource::mic, 0, 10);
    notLanded.filled = UntranscribedFill{.inPlace = true, .lines = {lineAt(5, kSelf, "m5")}, .left = {}};
    const auto untouched = stretch(AudioSource::mic, 20, 25);
    UntranscribedAudio audio;
    audio.stretches = {landed, notLanded, untouched};
    const auto document = TranscriptDocument::parse(kHeader + lineAt(5, kOthers, "s5") + "\n" + part.line +
                                                    "\n" + notLanded.line + "\n" + untouched.line + "\n");
    EXPECT_TRUE(settleCutFilling(audio, document, order));
    auto filledAgain = notLanded;
    filledAgain.filled.reset();
    EXPECT_EQ(audio.stretches, (std::vector<UntranscribedStretch>{part, filledAgain, untouched}));
    EXPECT_FALSE(settleCutFilling(audio, document, order)) << "nothing left to settle";
}

// A kill between a filling's rewrite and its record, then the user's edits, then the next start,
// which settles the record and fills again what did not land, from the same recording: nothing
// comes twice, a line the user removed stays removed, and a line of the other track at the same
// second with the same words does not stand in for a filled line that never landed.
TEST_F(UntranscribedFillingTest, AFillingCutShortAndEditedSinceEndsWithEachLineOnce) {
    const auto system = AudioSource::system;
    const auto others = [](int second, const std::string& text) {
        return lineAt(second, kOthers, text) + "\n";
    };
    const auto self = [](int second, const std::string& text) { return lineAt(second, kSelf, text) + "\n"; };
    const auto said = [](AudioSource source, int second, const std::string& text) {
        TranscriptDocument::Line line;
        EXPECT_TRUE(
            parseTranscriptLine(lineAt(second, source == AudioSource::mic ? kSelf : kOthers, text), line));
        return PlacedLine{.line = line, .source = source};
    };
    const auto named = stretch(system, 0, 10);
    const auto namedFirst = stretch(system, 0, 5);
    // The user's edit: a line's text replaced with another's, or removed when that is empty.
    struct Edit {
        std::string from;
        std::string to;
    };
    const struct {
        const char* name;
        std::string before; // the transcript before the filling
        UntranscribedStretch stretch;
        std::vector<PlacedLine> lines; // recognised, at each start alike
        bool landed;                   // whether the rewrite landed before the kill
        std::vector<Edit> edits;
        std::string expected;
    } cases[] = {
        {"in place, not landed",
         named.line + "\n" + self(5, "m5"),
         named,
         {spoken(system, 5), spoken(system, 10)},
         false,
         {},
         others(5, "s5") + self(5, "m5") + others(10, "s10")},
        {"after the last line, not landed",
         self(5, "m5"),
         named,
         {spoken(system, 5), spoken(system, 10)},
         false,
         {},
         others(5, "s5") + self(5, "m5") + others(10, "s10")},
        {"after the last line, one of its two lines removed",
         self(5, "m5"),
         named,
         {spoken(system, 5), spoken(system, 10)},
         true,
         {{others(10, "s10"), ""}},
         others(5, "s5") + self(5, "m5")},
        {"after the last line, one of its two lines corrected and relabelled",
         self(5, "m5"),
         named,
         {spoken(system, 5), spoken(system, 10)},
         true,
         {{others(10, "s10"), lineAt(10, "相手 A", "s10 (訂正)") + "\n"}},
         others(5, "s5") + self(5, "m5") + lineAt(10, "相手 A", "s10 (訂正)") + "\n"},
        {"after the last line, every line corrected and relabelled",
         self(5, "m5"),
         named,
         {spoken(system, 5), spoken(system, 10)},
         true,
         {{others(5, "s5"), lineAt(5, "相手 A", "s5 (訂正)") + "\n"},
          {others(10, "s10"), lineAt(10, "相手 B", "s10 (訂正)") + "\n"}},
         lineAt(5, "相手 A", "s5 (訂正)") + "\n" + self(5, "m5") + lineAt(10, "相手 B", "s10 (訂正)") + "\n"},
        {"in place, its one line corrected and relabelled",
         namedFirst.line + "\n" + self(5, "m5"),
         namedFirst,
         {spoken(system, 5)},
         true,
         {{others(5, "s5"), lineAt(5, "相手 A", "5 秒目") + "\n"}},
         lineAt(5, "相手 A", "5 秒目") + "\n" + self(5, "m5")},
        {"in place, its one line removed (a hallucination)",
         namedFirst.line + "\n" + self(5, "m5"),
         namedFirst,
         {said(system, 5, "ご視聴ありがとうございました")},
         true,
         {{others(5, "ご視聴ありがとうございました"), ""}},
         self(5, "m5")},
        {"in place, every line corrected and relabelled",
         named.line + "\n" + self(5, "m5"),
         named,
         {spoken(system, 5), spoken(system, 10)},
         true,
         {{others(5, "s5"), lineAt(5, "相手 A", "s5 (訂正)") + "\n"},
          {others(10, "s10"), lineAt(10, "相手 B", "s10 (訂正)") + "\n"}},
         lineAt(5, "相手 A", "s5 (訂正)") + "\n" + self(5, "m5") + lineAt(10, "相手 B", "s10 (訂正)") + "\n"},
        {"after the last line, not landed, one's own line of its words at its second",
         self(5, "はい"),
         namedFirst,
         {said(system, 5, "はい")},
         false,
         {},
         others(5, "はい") + self(5, "はい")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = TranscriptDocument::parse(kHeader + c.before);
        auto rewritten = before;
        std::vector<bool> inPlace;
        fillStretches(rewritten, order, {c.stretch}, {c.lines}, inPlace);
        // What the record says right before the rewrite lands.
        UntranscribedAudio audio;
        audio.stretches = {c.stretch};
        audio.stretches[0].filled = UntranscribedFill{.inPlace = inPlace[0], .lines = {}, .left = {}};
        for (const auto& placed : c.lines)
            audio.stretches[0].filled->lines.push_back("[" + placed.line.timestamp + "] (" +
                                                       placed.line.label + ") " + placed.line.text);
        std::string text = (c.landed ? rewritten : before).serialize();
        for (const auto& edit : c.edits) {
            const auto at = text.find(edit.from);
            ASSERT_NE(at, std::string::npos) << edit.from << " in\n" << text;
            text.replace(at, edit.from.size(), edit.to);
        }
        auto document = TranscriptDocument::parse(text);

        EXPECT_TRUE(settleCutFilling(audio, document, order));
        std::vector<std::vector<PlacedLine>> again;
        for (const auto& left : audio.stretches) {
            EXPECT_FALSE(left.filled.has_value());
            again.push_back(left == c.stretch ? c.lines : std::vector<PlacedLine>{});
        }
        if (!audio.stretches.empty()) fillStretches(document, order, audio.stretches, again, inPlace);
        EXPECT_EQ(document.serialize(), kHeader + c.expected);
    }
}

} // namespace
} // namespace sorabeni

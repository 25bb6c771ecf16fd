/*
 * Checks the saved-session player from its plain rules up to its two models. The rules run through
 * tables of inputs and expected results; the models are driven by a player on a FakeAudioOutput,
 * so time moves when a test advances the output and ticks the player, or seeks. Step tables are
 * cumulative: each row acts on the state the row before it left, so rows cannot be reordered or
 * dropped alone. Lines come from lineAt and namingAt, whose offsets mean different things: a
 * spoken line starts 5 seconds before its offset, a naming line at it.
 */
#include "app/ui/InlinePlayerView.hpp"

#include "app/core/Theme.hpp"
#include "app/testing/QtTesting.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/FakeAudioOutput.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each call gives a fresh random id, and setLines compares lists by id alone, so two calls with
// equal arguments still make different lines. To hand over the same line again, a test must keep
// the object or a copy. For a start at s seconds pass s + 5: 6.5 starts at 1.5.
TranscriptDisplayLine lineAt(double offset, std::optional<std::string> label = std::string("相手 A")) {
    TranscriptDisplayLine line;
    line.id = platform::system::Uuid::random();
    line.offset = offset;
    line.speakerLabel = std::move(label);
    line.text = "x";
    return line;
}

// A line naming the untranscribed seconds from `offset` on, as the program writes it.
TranscriptDisplayLine namingAt(double offset) {
    auto line = lineAt(offset, std::string("未文字起こし"));
    line.namesUntranscribed = true;
    return line;
}

std::vector<std::string> texts(std::span<const TranscriptDisplayLine> lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.text);
    return out;
}

TEST(InlinePlayerView, FormatMinutesSeconds) {
    // 59.9 shows that seconds are cut, not rounded up to 01:00, and 6000 that minutes may take
    // three digits. The two largest values both stop at the clamp of 1e15 seconds, which is
    // 16666666666666 times 60 plus 40.
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "00:00"},
        {59.9, "00:59"},
        {60, "01:00"},
        {3725, "62:05"},
        {6000, "100:00"},
        {-0.5, "00:00"},
        {-1e300, "00:00"},
        {kNaN, "00:00"},
        {kInf, "00:00"},
        {-kInf, "00:00"},
        {std::numeric_limits<double>::denorm_min(), "00:00"},
        {1e300, "16666666666666:40"},
        {std::numeric_limits<double>::max(), "16666666666666:40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatMinutesSeconds(c.seconds), QString::fromUtf8(c.expected));
    }
}

TEST(InlinePlayerView, SeekSliderRangeIsNeverEmpty) {
    const struct {
        double duration;
        double expected;
    } cases[] = {{0, 0.01}, {0.01, 0.01}, {0.02, 0.02}, {-3, 0.01}, {kNaN, 0.01}, {125.5, 125.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(seekSliderUpperBound(c.duration), c.expected);
    }
}

// A spoken line stands where its five seconds begin; a line naming untranscribed seconds where
// the seconds it names begin, which is its own time.
TEST(InlinePlayerView, LineStartTimeAndItsText) {
    // 65.9 starts at 60.9 and shows 01:00, since only the text drops the fraction. Spoken offsets
    // below 5 would start before the recording and are held at 0. Taking 5 from 1e300 changes
    // nothing, as a double of that size cannot resolve it. The same offset 5 gives 0 when spoken
    // and 5 when naming.
    const struct {
        double offset;
        bool naming;
        double start;
        const char* text;
    } cases[] = {
        {0, false, 0, "00:00"},       {3, false, 0, "00:00"},    {5, false, 0, "00:00"},
        {5.5, false, 0.5, "00:00"},   {65, false, 60, "01:00"},  {65.9, false, 60.9, "01:00"},
        {3730, false, 3725, "62:05"}, {kNaN, false, 0, "00:00"}, {1e300, false, 1e300, "16666666666666:40"},
        {13, true, 13, "00:13"},      {5, true, 5, "00:05"},     {0, true, 0, "00:00"},
        {3725, true, 3725, "62:05"},  {kNaN, true, 0, "00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << (c.naming ? " naming" : " spoken"));
        auto line = lineAt(c.offset);
        line.namesUntranscribed = c.naming;
        EXPECT_DOUBLE_EQ(lineStartTime(line), c.start);
        EXPECT_EQ(formatMinutesSeconds(lineStartTime(line)), QString::fromUtf8(c.text));
    }
}

// Starts, not offsets, decide: 5, 10, 15 start at 0, 5, 10, so 4.9 is still in the first and 5 in
// the second. In 30, 10, 20 the starts are 25, 5, 15, and at 16 the scan from the end stops at
// once on the last. A time of -5 still finds the line at offset 0, whose unclamped start is -5,
// while NaN compares false with every start. In 13, 13, 103 with the second naming, the starts are
// 8, 13 and 98, so the stretch keeps the highlight until just before 98.
TEST(InlinePlayerView, ActiveLineFollowsTheTime) {
    // Each case lists the lines' offsets and the index of the expected active line (-1: none);
    // the lines named in `naming` name untranscribed seconds.
    const struct {
        const char* name;
        std::vector<double> offsets;
        double currentTime;
        int expected;
        std::vector<int> naming = {};
    } cases[] = {
        {"at 0 the first of 5, 10, 15", {5, 10, 15}, 0, 0},
        {"at 4.9", {5, 10, 15}, 4.9, 0},
        {"exactly 5 starts the second", {5, 10, 15}, 5, 1},
        {"from 10 the third", {5, 10, 15}, 10, 2},
        {"long after the end", {5, 10, 15}, 1e6, 2},
        {"all lines still ahead", {20, 30}, 14.9, -1},
        {"start of one line ahead", {20, 30}, 15, 0},
        {"equal offsets: the later wins", {8, 8}, 3, 1},
        {"offsets 2 and 4 at 0", {2, 4}, 0, 1},
        {"unsorted: the last qualifying wins", {30, 10, 20}, 16, 2},
        {"unsorted, later line still ahead", {10, 30}, 12, 0},
        {"no lines", {}, 10, -1},
        {"NaN time", {0, 10}, kNaN, -1},
        {"infinite time", {0, 10}, kInf, 1},
        {"negative time", {0, 10}, -5, 0},
        // A line spoken until 13 s, the seconds 13 to 98 untranscribed, a line spoken until 103 s.
        {"the spoken line before the stretch", {13, 13, 103}, 9, 0, {1}},
        {"the stretch from its start", {13, 13, 103}, 13, 1, {1}},
        {"the stretch until the next line", {13, 13, 103}, 97.9, 1, {1}},
        {"the line after the stretch", {13, 13, 103}, 98, 2, {1}},
        {"a stretch from the start", {0, 24}, 0, 0, {0}},
        {"a stretch not begun yet", {5, 19}, 4, -1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptDisplayLine> lines;
        for (double offset : c.offsets) lines.push_back(lineAt(offset));
        for (const int index : c.naming) lines[static_cast<size_t>(index)].namesUntranscribed = true;
        const auto active = activeLineID(lines, c.currentTime);
        if (c.expected < 0) {
            EXPECT_FALSE(active.has_value());
        } else {
            ASSERT_TRUE(active.has_value());
            EXPECT_EQ(*active, lines[static_cast<size_t>(c.expected)].id);
        }
    }
}

// Rows go by where their lines start, lines of one start in file order, so that they never step
// back: while a meeting is filled in, a naming line carries its stretch's start and the spoken
// line written after it the end of an earlier chunk.
TEST(InlinePlayerView, PlayingOrderGoesByWhereLinesStart) {
    const struct {
        const char* name;
        std::vector<TranscriptDisplayLine> lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"a filling under way",
         [] {
             // The starts are 21 - 5 = 16, 21, 25 - 5 = 20 and 25, so in file order the third line
             // steps back from 21 to 20, and sorting must swap the middle two.
             auto a = lineAt(21), named = namingAt(21), b = lineAt(25, "相手 B"), rest = namingAt(25);
             a.text = "00:16";
             named.text = "00:21 named";
             b.text = "00:20";
             rest.text = "00:25 named";
             return std::vector{a, named, b, rest};
         }(),
         {"00:16", "00:20", "00:21 named", "00:25 named"}},
        {"one chunk's two lines and the stretch after them keep the file's order",
         [] {
             // All three start at 5: the spoken lines at 10 - 5, the naming line at its own
             // offset. Only a stable sort is sure to keep them as given.
             auto mic = lineAt(10, "自分"), system = lineAt(10), named = namingAt(5);
             mic.text = "mic";
             system.text = "system";
             named.text = "named";
             return std::vector{mic, system, named};
         }(),
         {"mic", "system", "named"}},
        {"lines of the first seconds start together at 0",
         [] {
             // Offsets 3 and 4 give -2 and -1 before clamping. Sorting by those would put "4"
             // ahead of "named"; the clamp to 0 makes a three-way tie, which keeps the given
             // order.
             auto named = namingAt(0), early = lineAt(3), later = lineAt(4);
             named.text = "named";
             early.text = "3";
             later.text = "4";
             return std::vector{early, named, later};
         }(),
         {"3", "named", "4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(inPlayingOrder(c.lines)), c.expected);
    }
}

TEST(InlinePlayerView, SpeakerLabelAndRenaming) {
    // Only an empty label counts as missing: two spaces are shown and can be renamed, so nothing
    // is trimmed. The stored em dash is refused because canRename looks at the shown text, where
    // it cannot be told from a missing label.
    const struct {
        const char* name;
        std::optional<std::string> label;
        const char* shown;
        bool renamable;
        bool naming = false;
    } cases[] = {
        {"no label", std::nullopt, "—", false},
        {"empty label", std::string(), "—", false},
        {"stored em dash", std::string("—"), "—", false},
        {"spaces are kept", std::string("  "), "  ", true},
        {"Japanese", std::string("相手 B"), "相手 B", true},
        {"own voice", std::string("Me"), "Me", true},
        // Its label is how the program finds the line again; it names no speaker.
        {"a line naming untranscribed seconds", std::string("未文字起こし"), "未文字起こし", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = lineAt(10, c.label);
        line.namesUntranscribed = c.naming;
        EXPECT_EQ(displayLabel(line), QString::fromUtf8(c.shown));
        EXPECT_EQ(canRename(line, true), c.renamable);
        EXPECT_FALSE(canRename(line, false));
    }
}

// A naming line is a notice, not a speaker: it takes no speaker's place or colour, has no dot, and
// its label wraps rather than being cut.
TEST(InlinePlayerView, ANamingLineDrawsAsANoticeAmongTheSpeakers) {
    // Checked through the model, as the colours depend on the speaker order that setLines builds.
    // The rows start at 0, 5, 5, 12, 15 and 20, already in playing order, so a table index is also
    // a row index. A new case must keep that.
    const QColor primary = theme::primaryText();
    const QColor secondary = theme::secondaryText();
    // A naming line has no key in the speaker order, so the first speaker is teal even though a
    // stretch comes before.
    const struct {
        const char* name;
        TranscriptDisplayLine line;
        std::optional<QColor> dot;
        QColor label;
        bool wraps;
        QColor text;
        bool renamable;
    } rows[] = {
        {"the stretch from the start", namingAt(0), std::nullopt, secondary, true, secondary, false},
        {"the first speaker", lineAt(10), theme::teal(), primary, false, primary, true},
        {"the own voice", lineAt(10, "自分"), theme::blue(), primary, false, primary, true},
        {"a later stretch", namingAt(12), std::nullopt, secondary, true, secondary, false},
        {"the second speaker", lineAt(20, "相手 B"), theme::purple(), primary, false, primary, true},
        {"no label", lineAt(25, std::nullopt), theme::gray(), primary, false, primary, false},
    };
    std::vector<TranscriptDisplayLine> lines;
    for (const auto& row : rows) lines.push_back(row.line);
    InlineTranscriptListModel list;
    const auto modelCheck = testing::checkItemModels({&list});
    list.setLines(lines);
    // Fatal on purpose: the loop indexes the table by row, and a longer list would read past its
    // end.
    ASSERT_EQ(list.count(), static_cast<int>(std::size(rows)));
    for (int index = 0; index < list.count(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(row.name);
        const QModelIndex at = list.index(index);
        EXPECT_EQ(at.data(InlineTranscriptListModel::showsDotRole).toBool(), row.dot.has_value());
        if (row.dot) {
            EXPECT_EQ(at.data(InlineTranscriptListModel::dotColorRole).value<QColor>(), *row.dot);
        }
        EXPECT_EQ(at.data(InlineTranscriptListModel::labelColorRole).value<QColor>(), row.label);
        EXPECT_EQ(at.data(InlineTranscriptListModel::labelWrapsRole).toBool(), row.wraps);
        EXPECT_EQ(at.data(InlineTranscriptListModel::textColorRole).value<QColor>(), row.text);
        EXPECT_EQ(at.data(InlineTranscriptListModel::canRenameRole).toBool(), row.renamable);
    }
}

// A session recorded by the recording store (1 s of microphone, 2 s of system audio) played on
// an output whose clock the test moves.
class SavedSessionPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = testing::recordSession(environment.home() / "recordings", "20250301_1405",
                                                testing::PinnedEnvironment::at(14, 5, 0), 1.0, 2.0);
        // The player asks for its output through this callback. The raw pointer is taken before
        // ownership passes to the player, so that advance can move the clock later; it must not be
        // used once the player has let the output go.
        player = std::make_unique<RecordingPlayer>(dir, [this](int64_t rate) {
            auto output = std::make_unique<platform::audio::FakeAudioOutput>(rate);
            output_ = output.get();
            return output;
        });
    }

    // The output plays `seconds` more, then the player's 0.1 s tick runs.
    void advance(double seconds) {
        // Rounded to the nearest sample, since a product with a fraction such as 0.1 may fall just
        // under a whole number, and a plain cast would lose a sample. The output moves first, so
        // that the tick works from the new position.
        output_->advance(static_cast<int64_t>(std::llround(seconds * kSpeechSampleRate)));
        player->tick();
    }

    // Declared before the player so that it is destroyed after it: members go in reverse order,
    // and the recording lies under this environment's home.
    testing::PinnedEnvironment environment;
    std::unique_ptr<RecordingPlayer> player;
    platform::audio::FakeAudioOutput* output_ = nullptr;
};

TEST_F(SavedSessionPlayback, TheBarShowsThePlayerAndDrivesIt) {
    InlinePlayerBarModel bar;
    bar.setPlayer(player.get());
    EXPECT_EQ(bar.durationText(), QStringLiteral("00:02"));
    EXPECT_NEAR(bar.sliderUpperBound(), 2.0, 0.001);
    EXPECT_TRUE(bar.hasMicTrack());
    EXPECT_TRUE(bar.hasSystemTrack());

    // playerTime and sliderValue are separate columns because they part during a drag: after
    // sliderMoved(1.8) the player is at 0.5, then at 0.6 after 0.1 s more, while the knob stays at
    // 1.8. The release brings both to 1.8. The skips aim outside the recording, 1.8 - 10 = -8.2
    // and 0 + 10 = 10, and land on 0 and 2.0. The knob is moved before the drag is announced, so
    // the announcement must not disturb a position already recorded.
    const struct {
        const char* name;
        std::function<void()> action;
        bool isPlaying;
        double playerTime;
        double sliderValue;
        const char* playSymbol;
        const char* micSymbol;
        const char* systemSymbol;
    } steps[] = {
        {"shown", [] {}, false, 0, 0, "play.circle.fill", "mic.fill", "speaker.wave.2.fill"},
        {"play", [&] { bar.togglePlayback(); }, true, 0, 0, "pause.circle.fill", "mic.fill",
         "speaker.wave.2.fill"},
        {"plays on", [&] { advance(0.5); }, true, 0.5, 0.5, "pause.circle.fill", "mic.fill",
         "speaker.wave.2.fill"},
        // Dragging moves the knob alone; playback and the time carry on.
        {"drag", [&] { bar.sliderMoved(1.8); }, true, 0.5, 1.8, "pause.circle.fill", "mic.fill",
         "speaker.wave.2.fill"},
        {"drag begins", [&] { bar.seekSliderEditingChanged(true); }, true, 0.5, 1.8, "pause.circle.fill",
         "mic.fill", "speaker.wave.2.fill"},
        {"plays on while dragging", [&] { advance(0.1); }, true, 0.6, 1.8, "pause.circle.fill", "mic.fill",
         "speaker.wave.2.fill"},
        {"release seeks once", [&] { bar.seekSliderEditingChanged(false); }, true, 1.8, 1.8,
         "pause.circle.fill", "mic.fill", "speaker.wave.2.fill"},
        {"a second release does nothing", [&] { bar.seekSliderEditingChanged(false); }, true, 1.8, 1.8,
         "pause.circle.fill", "mic.fill", "speaker.wave.2.fill"},
        {"back ten near the start lands on 0", [&] { bar.skipBack(); }, true, 0, 0, "pause.circle.fill",
         "mic.fill", "speaker.wave.2.fill"},
        {"forward ten near the end lands on the end", [&] { bar.skipForward(); }, true, 2.0, 2.0,
         "pause.circle.fill", "mic.fill", "speaker.wave.2.fill"},
        {"mute the microphone", [&] { bar.toggleMute(InlinePlayerBarModel::Track::microphone); }, true, 2.0,
         2.0, "pause.circle.fill", "mic.slash.fill", "speaker.wave.2.fill"},
        {"mute the system side", [&] { bar.toggleMute(InlinePlayerBarModel::Track::system); }, true, 2.0, 2.0,
         "pause.circle.fill", "mic.slash.fill", "speaker.slash.fill"},
        {"unmute the microphone", [&] { bar.toggleMute(InlinePlayerBarModel::Track::microphone); }, true, 2.0,
         2.0, "pause.circle.fill", "mic.fill", "speaker.slash.fill"},
        {"pause", [&] { bar.togglePlayback(); }, false, 2.0, 2.0, "play.circle.fill", "mic.fill",
         "speaker.slash.fill"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(bar.isPlaying(), step.isPlaying);
        EXPECT_EQ(player->isPlaying(), step.isPlaying);
        EXPECT_NEAR(player->currentTime(), step.playerTime, 0.002);
        EXPECT_NEAR(bar.sliderValue(), step.sliderValue, 0.002);
        EXPECT_EQ(bar.elapsedText(), formatMinutesSeconds(player->currentTime()));
        EXPECT_EQ(bar.playSymbol(), QString::fromUtf8(step.playSymbol));
        EXPECT_EQ(bar.micSymbol(), QString::fromUtf8(step.micSymbol));
        EXPECT_EQ(bar.systemSymbol(), QString::fromUtf8(step.systemSymbol));
    }
    EXPECT_TRUE(player->micMuted() == false && player->systemMuted());

    // A drag cut short by a new player does not seek the new one.
    bar.sliderMoved(1.0);
    bar.setPlayer(nullptr);
    EXPECT_FALSE(bar.dragSeekTime());
    EXPECT_EQ(bar.elapsedText(), QStringLiteral("00:00"));
}

TEST(InlinePlayerBarModel, OffersTheMuteToggleOfEachRecordedTrackOnly) {
    testing::PinnedEnvironment environment;
    // A length of 0 seconds means the track is absent. The case's name is also the session's name,
    // which keeps the two recordings apart in the one environment.
    const struct {
        const char* name;
        double micSeconds;
        double systemSeconds;
        bool hasMic;
        bool hasSystem;
    } cases[] = {
        {"microphone only", 1.0, 0, true, false},
        {"system audio only", 0, 1.5, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir =
            testing::recordSession(environment.home() / "recordings", c.name,
                                   testing::PinnedEnvironment::at(9, 0, 0), c.micSeconds, c.systemSeconds);
        RecordingPlayer player(
            dir, [](int64_t rate) { return std::make_unique<platform::audio::FakeAudioOutput>(rate); });
        InlinePlayerBarModel bar;
        bar.setPlayer(&player);
        EXPECT_EQ(bar.hasMicTrack(), c.hasMic);
        EXPECT_EQ(bar.hasSystemTrack(), c.hasSystem);
        EXPECT_NEAR(bar.sliderUpperBound(), std::max(c.micSeconds, c.systemSeconds), 0.002);
        // Ten seconds on from 0 is past the end of either recording, so the time lands on the
        // duration, 1.0 or 1.5 s.
        bar.skipForward();
        EXPECT_NEAR(player.currentTime(), player.duration(), 1e-9) << "the recording's own length";
    }
}

TEST_F(SavedSessionPlayback, TheActiveLineFollowsTheTrackStillPlaying) {
    // Lines start 5 s before their offsets: at 0, 1 and 1.5 s.
    std::vector<TranscriptDisplayLine> lines = {lineAt(5), lineAt(6), lineAt(6.5)};
    InlineTranscriptListModel list;
    const auto modelCheck = testing::checkItemModels({&list});
    // The spies are attached before the player and the lines, so that the count of 0 below covers
    // the first filling too.
    QSignalSpy moved(&list, &InlineTranscriptListModel::activeLineMoved);
    QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    // The player comes first, so setLines finds its time and sets the active row inside the reset,
    // without sending activeLineMoved. In the other order setPlayer would set the row, also
    // without that signal.
    list.setPlayer(player.get());
    list.setLines(lines);
    EXPECT_EQ(list.activeRow(), 0);
    EXPECT_EQ(moved.count(), 0) << "no scroll when the list is first shown";
    EXPECT_EQ(list.index(1).data(InlineTranscriptListModel::timeTextRole).toString(),
              QStringLiteral("00:01"));

    // A click on the third line's text moves the playing replay to its start, past the end of the
    // microphone track: the time comes from the system track, which still plays.
    player->play();
    list.seekToRow(2);
    advance(0.1);
    EXPECT_NEAR(player->currentTime(), 1.6, 0.002);
    EXPECT_EQ(list.activeRow(), 2);
    EXPECT_TRUE(list.index(2).data(InlineTranscriptListModel::isActiveRole).toBool());
    EXPECT_FALSE(list.index(0).data(InlineTranscriptListModel::isActiveRole).toBool());
    // One signal for the whole click and the 0.1 s after it: the time handler and seekToRow both
    // update the row, but whichever runs second finds it unchanged. takeFirst empties the spy, so
    // the next count starts from 0.
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.takeFirst().at(0).toInt(), 2);

    advance(0.2);
    EXPECT_EQ(moved.count(), 0) << "the same line: no new scroll";
    list.seekToRow(1);
    EXPECT_NEAR(player->currentTime(), 1.0, 0.002);
    ASSERT_EQ(moved.count(), 1);
    EXPECT_EQ(moved.takeFirst().at(0).toInt(), 1);

    // A rename changes rows in place; other lines rebuild the list.
    lines[1].speakerLabel = "田中";
    // The renamed list keeps its ids, which is why setLines updates it in place. The spies are
    // cleared because the first setLines has already counted as a reset, and each move of the
    // highlight as a data change.
    reset.clear();
    changed.clear();
    list.setLines(lines);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(list.index(1).data(InlineTranscriptListModel::displayLabelRole).toString(),
              QStringLiteral("田中"));
    // A new id makes this another list. Its line starts at 35 s while the player is near 1.0, so
    // no row is active.
    list.setLines({lineAt(40)});
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(list.activeRow(), -1);
    EXPECT_EQ(moved.count(), 0);
}

// One time per row for the order, the highlight and a click: the row clicked is the one
// highlighted, among naming lines and lines of one chunk too, and playback moves it on from there.
TEST_F(SavedSessionPlayback, AClickHighlightsTheRowClicked) {
    // In file order, as a filling under way leaves it: 相手 A from 0.2 s, the seconds from 1.0 s
    // named, 相手 B from 0.8 s, the seconds from 1.6 s named, then the microphone's and the
    // system side's lines of one chunk, from 1.2 s.
    std::vector<TranscriptDisplayLine> lines = {lineAt(5.2),   namingAt(1.0),       lineAt(5.8, "相手 B"),
                                                namingAt(1.6), lineAt(6.2, "自分"), lineAt(6.2, "相手 C")};
    const char* names[] = {"a", "named 1.0", "b", "named 1.6", "mic", "system"};
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i].text = names[i];
    InlineTranscriptListModel list;
    const auto modelCheck = testing::checkItemModels({&list});
    list.setPlayer(player.get());
    list.setLines(lines);
    std::vector<std::string> shown;
    for (int row = 0; row < list.count(); ++row)
        shown.push_back(list.index(row).data(InlineTranscriptListModel::textRole).toString().toStdString());
    // The starts in file order are 0.2, 1.0, 0.8, 1.6, 1.2 and 1.2, so "b" moves ahead of "named
    // 1.0" and the chunk's two lines ahead of "named 1.6", with mic still before system.
    EXPECT_EQ(shown, (std::vector<std::string>{"a", "b", "named 1.0", "mic", "system", "named 1.6"}));

    // A text that is not shown gives the row after the last, which no active row equals.
    const auto row = [&](const char* text) {
        return static_cast<int>(std::find(shown.begin(), shown.end(), text) - shown.begin());
    };
    player->play();
    // mic and system both start at 1.2 s, where the scan from the end finds system; only the
    // remembered click keeps mic active, still so at 1.4. The second click on mic seeks from 1.2
    // to 1.2, so the highlight has to move without a change of time. After 0.5 s more the time is
    // 1.7, past the naming line at 1.6, and the click is forgotten. The seek back to 1.3 therefore
    // gives system.
    const struct {
        const char* name;
        std::function<void()> action;
        const char* active;
    } steps[] = {
        {"a click on the first naming line", [&] { list.seekToRow(row("named 1.0")); }, "named 1.0"},
        {"a click on the line above it", [&] { list.seekToRow(row("b")); }, "b"},
        {"a click on the first line of a chunk", [&] { list.seekToRow(row("mic")); }, "mic"},
        {"playing on within that chunk", [&] { advance(0.2); }, "mic"},
        {"a click on its second line", [&] { list.seekToRow(row("system")); }, "system"},
        {"again on the first", [&] { list.seekToRow(row("mic")); }, "mic"},
        {"playing on to the next start", [&] { advance(0.5); }, "named 1.6"},
        {"back to the chunk by the slider, not a click", [&] { player->seek(1.3); }, "system"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        EXPECT_EQ(list.activeRow(), row(step.active));
        EXPECT_TRUE(list.index(row(step.active)).data(InlineTranscriptListModel::isActiveRole).toBool());
    }
}

} // namespace
} // namespace sorabeni

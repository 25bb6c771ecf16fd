#include "app/ui/InlinePlayerView.hpp"

#include "app/testing/QtTesting.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/FakeAudioOutput.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TranscriptDisplayLine lineAt(double offset, std::optional<std::string> label = std::string("相手 A")) {
    TranscriptDisplayLine line;
    line.id = platform::system::Uuid::random();
    line.offset = offset;
    line.speakerLabel = std::move(label);
    line.text = "x";
    return line;
}

TEST(InlinePlayerView, FormatMinutesSeconds) {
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

TEST(InlinePlayerView, SpeakerLabelAndRenaming) {
    const struct {
        const char* name;
        std::optional<std::string> label;
        const char* shown;
        bool renamable;
    } cases[] = {
        {"no label", std::nullopt, "—", false},
        {"empty label", std::string(), "—", false},
        {"stored em dash", std::string("—"), "—", false},
        {"spaces are kept", std::string("  "), "  ", true},
        {"Japanese", std::string("相手 B"), "相手 B", true},
        {"own voice", std::string("Me"), "Me", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = lineAt(10, c.label);
        EXPECT_EQ(displayLabel(line), QString::fromUtf8(c.shown));
        EXPECT_EQ(canRename(line, true), c.renamable);
        EXPECT_FALSE(canRename(line, false));
    }
}

// A session recorded by the recording store (1 s of microphone, 2 s of system audio) played on
// an output whose clock the test moves.
class SavedSessionPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        const auto dir = testing::recordSession(environment.home() / "recordings", "20250301_1405",
                                                testing::PinnedEnvironment::at(14, 5, 0), 1.0, 2.0);
        player = std::make_unique<RecordingPlayer>(dir, [this](int64_t rate) {
            auto output = std::make_unique<platform::audio::FakeAudioOutput>(rate);
            output_ = output.get();
            return output;
        });
    }

    // The output plays `seconds` more, then the player's 0.1 s tick runs.
    void advance(double seconds) {
        output_->advance(static_cast<int64_t>(std::llround(seconds * kSpeechSampleRate)));
        player->tick();
    }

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
        bar.skipForward();
        EXPECT_NEAR(player.currentTime(), player.duration(), 1e-9) << "the recording's own length";
    }
}

TEST_F(SavedSessionPlayback, TheActiveLineFollowsTheTrackStillPlaying) {
    // Lines start 5 s before their offsets: at 0, 1 and 1.5 s.
    std::vector<TranscriptDisplayLine> lines = {lineAt(5), lineAt(6), lineAt(6.5)};
    InlineTranscriptListModel list;
    const auto modelCheck = testing::checkItemModels({&list});
    QSignalSpy moved(&list, &InlineTranscriptListModel::activeLineMoved);
    QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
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
    reset.clear();
    changed.clear();
    list.setLines(lines);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(list.index(1).data(InlineTranscriptListModel::displayLabelRole).toString(),
              QStringLiteral("田中"));
    list.setLines({lineAt(40)});
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(list.activeRow(), -1);
    EXPECT_EQ(moved.count(), 0);
}

} // namespace
} // namespace sorabeni

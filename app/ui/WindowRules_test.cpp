// The decisions of the main window's views, as tables.

#include "app/ui/ContentViewModel.hpp"
#include "app/ui/LiveTranscriptModel.hpp"
#include "app/ui/LiveTranscriptPaneModel.hpp"
#include "app/ui/SpeakerRenameForm.hpp"
#include "app/ui/StatusLineModel.hpp"
#include "app/ui/ToolbarModel.hpp"

#include "app/i18n/StringCatalogue.hpp"
#include "app/testing/QtTesting.hpp"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace sorabeni {
namespace {

// Loading outranks capturing and capturing outranks paused for the status item, while the button's
// face ignores loading: loading during a capture shows the loading item beside the pause face.
// Capturing with paused also set still counts as recording.
TEST(ToolbarRules, StatusItemAndCaptureFace) {
    const struct {
        bool loading, capturing, paused;
        ToolbarModel::StatusItem item;
        ToolbarModel::CaptureFace face;
    } cases[] = {
        {false, false, false, ToolbarModel::StatusItem::none, ToolbarModel::CaptureFace::start},
        {true, false, false, ToolbarModel::StatusItem::loading, ToolbarModel::CaptureFace::start},
        {true, true, false, ToolbarModel::StatusItem::loading, ToolbarModel::CaptureFace::pause},
        {false, true, false, ToolbarModel::StatusItem::recording, ToolbarModel::CaptureFace::pause},
        {false, true, true, ToolbarModel::StatusItem::recording, ToolbarModel::CaptureFace::pause},
        {false, false, true, ToolbarModel::StatusItem::paused, ToolbarModel::CaptureFace::paused},
        {true, false, true, ToolbarModel::StatusItem::loading, ToolbarModel::CaptureFace::paused},
    };
    for (const auto& c : cases) {
        // Names the failing row by its three flags.
        SCOPED_TRACE(::testing::Message() << c.loading << c.capturing << c.paused);
        EXPECT_EQ(toolbarStatusItem(c.loading, c.capturing, c.paused), c.item);
        EXPECT_EQ(captureFace(c.capturing, c.paused), c.face);
    }
}

// A failure wins even when the models are loaded; the loaded flag decides between ready and
// loading only without one.
TEST(LivePaneRules, BlockFollowsFailureThenLoaded) {
    EXPECT_EQ(liveStatusBlock(true, true), LiveTranscriptPaneModel::StatusBlock::failure);
    EXPECT_EQ(liveStatusBlock(true, false), LiveTranscriptPaneModel::StatusBlock::failure);
    EXPECT_EQ(liveStatusBlock(false, true), LiveTranscriptPaneModel::StatusBlock::ready);
    EXPECT_EQ(liveStatusBlock(false, false), LiveTranscriptPaneModel::StatusBlock::loading);
}

// The percentage is cut, not rounded, so 0.999 reads 99 and 100 is kept for a finished load. The
// fill keeps the fraction: 0.0049 gives 0 percent but a fill of 0.0049.
TEST(LivePaneRules, PercentageTruncatesAndClamps) {
    // NaN fails every ordered comparison, and converting it or a huge value such as 1e300 to an
    // integer is undefined in C++, so these rows need handling before the conversion. NaN counts
    // as no progress, infinity as complete.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double progress;
        int percent;
        double fill;
    } cases[] = {
        {0, 0, 0},   {0.427, 42, 0.427}, {0.999, 99, 0.999}, {1, 100, 1},     {0.0049, 0, 0.0049},
        {nan, 0, 0}, {inf, 100, 1},      {-inf, 0, 0},       {1e300, 100, 1}, {-0.5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        EXPECT_EQ(wholePercent(c.progress), c.percent);
        EXPECT_DOUBLE_EQ(clampedProgress(c.progress), c.fill);
    }
    // 0.427 is 42.7 percent; rounding would have given 43%.
    EXPECT_EQ(percentageText(0.427), QStringLiteral("42%"));
}

// A line waits when it comes from system audio, has no label, the meeting is open and diarization
// is not off. A failed status still counts as waiting.
TEST(LiveLineRules, AwaitingDiarization) {
    const struct {
        DiarizationStatus status;
        AudioSource source;
        // No label and an empty label differ: the empty string counts as labelled, so that line
        // does not wait.
        std::optional<std::string> label;
        bool awaiting;
        // The default lets the rows of an open meeting leave this out; the last two set it to
        // false.
        bool meetingOpen = true;
    } cases[] = {
        {DiarizationStatus::off(), AudioSource::system, std::nullopt, false},
        {DiarizationStatus::loading(), AudioSource::system, std::nullopt, true},
        {DiarizationStatus::ready(), AudioSource::system, std::nullopt, true},
        {DiarizationStatus::failed("x"), AudioSource::system, std::nullopt, true},
        {DiarizationStatus::ready(), AudioSource::mic, std::nullopt, false},
        {DiarizationStatus::ready(), AudioSource::system, std::string(), false},
        {DiarizationStatus::ready(), AudioSource::system, std::string("相手 A"), false},
        // The meeting has closed: nothing labels the line any more.
        {DiarizationStatus::ready(), AudioSource::system, std::nullopt, false, false},
        {DiarizationStatus::loading(), AudioSource::system, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(c.status.kind()) << static_cast<int>(c.source) << c.meetingOpen);
        TranscriptLine line;
        line.text = "x";
        line.source = c.source;
        line.speakerLabel = c.label;
        EXPECT_EQ(isAwaitingDiarization(c.status, c.meetingOpen, line), c.awaiting);
    }
}

// Tokyo is nine hours ahead, so 15:00:05 UTC passes midnight. A UTC reading would show 15:00:05,
// and the expected text also fixes the 24-hour form with leading zeros.
TEST(LiveLineRules, TimeTextIsLocalClockTimeWithoutDate) {
    testing::ScopedEnvironmentVariable tz("TZ", "Asia/Tokyo");
    // Makes the C library read TZ again; a zone it had already cached could otherwise stay in use.
    tzset();
    // 2024-01-01 15:00:05 UTC is 00:00:05 the next day in Tokyo.
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1704121205));
    EXPECT_EQ(timeText(time), QStringLiteral("00:00:05"));
}

// The typed name is trimmed and then compared with the current label; an empty or unchanged result
// gives no value, which means there is nothing to rename.
TEST(RenameRules, ConfirmedName) {
    const struct {
        const char* name;
        const char* current;
        std::optional<const char*> confirmed;
    } cases[] = {
        {"相手 A", "相手 A", std::nullopt},
        {"", "相手 A", std::nullopt},
        {" \n\t", "相手 A", std::nullopt},
        {" 田中 \n", "相手 A", "田中"},
        {"相手 A ", "相手 A", std::nullopt},       // only a trailing blank added
        {"alice", "Alice", "alice"},               // case counts
        {"相手 A", "相手 A ", "相手 A"},           // the current label is not trimmed
        {"Jose\u0301", "Jos\u00e9", std::nullopt}, // canonically equivalent
        {"田中\u3000", "相手 A", "田中"},          // ideographic space trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = confirmedRenameName(QString::fromUtf8(c.name), QString::fromUtf8(c.current));
        // A fatal check, because the block below dereferences the expected value whenever a name
        // came back.
        ASSERT_EQ(got.has_value(), c.confirmed.has_value());
        if (got) {
            EXPECT_EQ(*got, QString::fromUtf8(*c.confirmed));
        }
    }
}

// Follows one form through both outcomes: an unchanged name cancels, an edited one confirms with
// the trimmed name and the chosen scope.
TEST(RenameRules, FormConfirmsOrCancelsAndFollowsItsScope) {
    SpeakerRenameForm form;
    QSignalSpy confirmed(&form, &SpeakerRenameForm::confirmed);
    QSignalSpy cancelled(&form, &SpeakerRenameForm::cancelled);
    // Setting the label also fills the name field, so the form starts with nothing to save.
    form.setCurrentLabel(QStringLiteral("相手 A"));
    EXPECT_EQ(form.newName(), QStringLiteral("相手 A"));
    EXPECT_FALSE(form.canSave());
    // Compared through the same lookup rather than a fixed text, so the check holds whichever
    // translator is installed.
    EXPECT_EQ(form.noteText(), qtTrId("speaker.rename.scope.all.note"));
    // Confirming an unchanged name emits cancelled instead of confirmed.
    form.confirmRename();
    EXPECT_EQ(cancelled.count(), 1);

    form.setNewName(QStringLiteral("  田中 "));
    EXPECT_TRUE(form.canSave());
    // The scope is passed as an integer: 1 selects the single-line note here and comes back as the
    // second argument of the confirmed signal.
    form.setScope(1);
    EXPECT_EQ(form.noteText(), qtTrId("speaker.rename.scope.line.note"));
    form.confirmRename();
    // Fatal, since the next lines read the first recorded signal.
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed.at(0).at(0).toString(), QStringLiteral("田中"));
    EXPECT_EQ(confirmed.at(0).at(1).toInt(), 1);
    EXPECT_EQ(toRenameScope(RenameApplyScope::singleLine, platform::system::Uuid{}).kind(),
              RenameScope::Kind::singleLine);
}

// A field nobody has edited follows the new label; a typed name stays. Clearing the field counts
// as typing, so the empty name is kept and cannot be saved.
TEST(RenameRules, ALabelThatChangesWhileTheFormIsOpenKeepsATypedName) {
    // Live labelling names a waiting line while its popover is open.
    const struct {
        const char* typed; // nullptr: nothing typed
        const char* nameAfter;
        bool canSave;
    } cases[] = {
        {nullptr, "相手 A", false},
        {"田中", "田中", true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "(nothing typed)");
        SpeakerRenameForm form;
        form.setCurrentLabel(QStringLiteral("相手"));
        // For the null row the setter is not called at all, which is what tells an untouched field
        // from one cleared to an empty string.
        if (c.typed) form.setNewName(QString::fromUtf8(c.typed));
        form.setCurrentLabel(QStringLiteral("相手 A"));
        EXPECT_EQ(form.newName(), QString::fromUtf8(c.nameAfter));
        EXPECT_EQ(form.canSave(), c.canSave);
    }
}

// Escape cancels whatever the name is. Return and Enter behave like the confirm action, so a blank
// or unchanged name backs out. Other keys are reported as not handled and emit nothing.
TEST(RenameRules, KeysCancelOrConfirm) {
    const struct {
        Qt::Key key;
        const char* name;
        bool handled;
        int confirmed;
        int cancelled;
    } cases[] = {
        {Qt::Key_Escape, "田中", true, 0, 1}, // a usable name is still dropped
        {Qt::Key_Escape, "相手 A", true, 0, 1}, {Qt::Key_Escape, "", true, 0, 1},
        {Qt::Key_Return, "田中", true, 1, 0},   {Qt::Key_Enter, " 田中 ", true, 1, 0},
        {Qt::Key_Return, "相手 A", true, 0, 1}, // unchanged: backs out
        {Qt::Key_Return, " ", true, 0, 1},      {Qt::Key_Space, "田中", false, 0, 0},
        {Qt::Key_A, "田中", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(c.key));
        SpeakerRenameForm form;
        form.setCurrentLabel(QStringLiteral("相手 A"));
        form.setNewName(QString::fromUtf8(c.name));
        // The spies are attached after the form is filled, so they count just the signals the key
        // press emits.
        QSignalSpy confirmed(&form, &SpeakerRenameForm::confirmed);
        QSignalSpy cancelled(&form, &SpeakerRenameForm::cancelled);
        EXPECT_EQ(form.handleKey(c.key), c.handled);
        EXPECT_EQ(confirmed.count(), c.confirmed);
        EXPECT_EQ(cancelled.count(), c.cancelled);
        // The Enter row types the name with blanks around it and still has to deliver it trimmed.
        if (c.confirmed == 1) {
            EXPECT_EQ(confirmed.at(0).at(0).toString(), QStringLiteral("田中"));
        }
    }
}

// Each break character ends a line by itself, so a carriage return plus line feed leaves an empty
// line between its neighbours. A trailing break adds an empty last line, and empty text is one
// empty line, not none.
TEST(FileLines, EveryLineBreakCharacterSplits) {
    const struct {
        const char* text;
        QStringList lines;
    } cases[] = {
        {"", {QString()}},          {"a", {"a"}},           {"a\nb\n", {"a", "b", ""}},
        {"a\r\nb", {"a", "", "b"}}, {"\n\n", {"", "", ""}}, {"a\u2028b", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitFileLines(QString::fromUtf8(c.text)), c.lines);
    }
}

// An opener that ended without opening anything: the status line says why, in the opener's own
// last words where it left some.
TEST(StatusLineRules, ALaunchFailureSaysWhyNothingOpened) {
    // The expected texts are Japanese, so that catalogue is installed for this test. Qt does not
    // take ownership of a translator, so the catalogue has to outlive its installation.
    const std::unique_ptr<StringCatalogue> catalogue = StringCatalogue::japanese();
    QCoreApplication::installTranslator(catalogue.get());
    // Declared after the catalogue, so it runs first on leaving the scope and removes the
    // translator before the catalogue is destroyed. It also keeps the Japanese texts from reaching
    // later tests.
    const auto uninstall = qScopeGuard([&] { QCoreApplication::removeTranslator(catalogue.get()); });
    // Exit code 0 gives an empty text even when the program printed a warning. A failed run quotes
    // the program's last words, or names the program and its exit code when there are none. A
    // program that could not run is reported as such, although its exit code here is 0.
    const struct {
        const char* name;
        LaunchResult result;
        const char* text;
    } cases[] = {
        {"opened", {.program = "xdg-open", .ran = true, .exitCode = 0, .detail = "a warning"}, ""},
        {"no application for the file",
         {.program = "xdg-open",
          .ran = true,
          .exitCode = 3,
          .detail = "xdg-open: no method available for opening '/m/a.md'"},
         "ファイルを開けませんでした（xdg-open: no method available for opening '/m/a.md'）"},
        {"failed without a word",
         {.program = "gio", .ran = true, .exitCode = 1, .detail = ""},
         "ファイルを開けませんでした（gio が終了コード 1 で終了しました）"},
        {"not installed",
         {.program = "xdg-open", .ran = false, .exitCode = 0, .detail = "execvp: No such file or directory"},
         "ファイルを開けませんでした（xdg-open を実行できません: execvp: No such file or directory）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launchFailureText(c.result), QString::fromUtf8(c.text));
    }
}

} // namespace
} // namespace sorabeni

// The rows of the history sidebar and the search overlay: what each row shows, and a real
// history on a temporary folder narrowed by the query, selected, and opened.

#include "app/ui/HistoryListModel.hpp"

#include "app/session/AppState.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/ui/ContentViewModel.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using testing::checkItemModels;
using testing::FakeDesktopLauncher;
using testing::waitUntil;

// Checks historyRow() by itself, with no model or history. Fields a case leaves out of its
// expected row keep their defaults: no detail text and every mark false.
TEST(HistoryRow, WhatARowShows) {
    // The id and path carry a "/m/" prefix, so id, file name and title all differ and a match on
    // the wrong one shows up. For the weekly file they are "/m/週次_transcript.md",
    // "週次_transcript.md" and "週次".
    const auto file = [](std::string name, std::string preview, std::optional<std::string> summary,
                         std::optional<std::string> recordingDir) {
        return TranscriptFile{.id = "/m/" + name,
                              .path = "/m/" + name,
                              .fileName = name,
                              .preview = std::move(preview),
                              .summary = std::move(summary),
                              .recordingDir = std::move(recordingDir)};
    };
    const TranscriptFile weekly = file("週次_transcript.md", "予算の話", std::nullopt, std::nullopt);
    const struct {
        const char* what;
        TranscriptFile file;
        std::optional<TranscriptFile> selected;
        std::set<std::string> rediarizing;
        HistoryRow expected;
    } cases[] = {
        {"plain", weekly, std::nullopt, {}, {.title = "週次", .detailText = "予算の話"}},
        {"no ending",
         file("notes.md", "", std::nullopt, std::nullopt),
         std::nullopt,
         {},
         {.title = "notes.md"}},
        {"the ending twice loses both",
         file("a_transcript.md_transcript.md", "", std::nullopt, std::nullopt),
         std::nullopt,
         {},
         {.title = "a"}},
        {"the ending is case-sensitive",
         file("a_TRANSCRIPT.md", "", std::nullopt, std::nullopt),
         std::nullopt,
         {},
         {.title = "a_TRANSCRIPT.md"}},
        {"summary wins",
         file("s_transcript.md", "p", "要約", std::nullopt),
         std::nullopt,
         {},
         {.title = "s", .detailText = "要約"}},
        {"an empty summary gives the preview",
         file("s_transcript.md", "p", "", std::nullopt),
         std::nullopt,
         {},
         {.title = "s", .detailText = "p"}},
        {"an empty recording folder still marks",
         file("r_transcript.md", "", std::nullopt, ""),
         std::nullopt,
         {},
         {.title = "r", .hasRecording = true}},
        {"relabelling by title",
         weekly,
         std::nullopt,
         {"週次"},
         {.title = "週次", .detailText = "予算の話", .isRelabelling = true}},
        {"not by file name",
         weekly,
         std::nullopt,
         {"週次_transcript.md", "/m/週次_transcript.md"},
         {.title = "週次", .detailText = "予算の話"}},
        {"selected by id",
         weekly,
         weekly,
         {},
         {.title = "週次", .detailText = "予算の話", .isSelected = true}},
        {"another selection",
         weekly,
         file("x_transcript.md", "", std::nullopt, std::nullopt),
         {},
         {.title = "週次", .detailText = "予算の話"}},
    };
    // The fields are compared one by one, so a failure names the field, and the trace names the
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HistoryRow row = historyRow(c.file, c.selected, c.rediarizing);
        EXPECT_EQ(row.title, c.expected.title);
        EXPECT_EQ(row.detailText, c.expected.detailText);
        EXPECT_EQ(row.hasRecording, c.expected.hasRecording);
        EXPECT_EQ(row.isRelabelling, c.expected.isRelabelling);
        EXPECT_EQ(row.isSelected, c.expected.isSelected);
    }
}

// Runs the model on a real history with two transcripts in the output folder. The history, view
// model and launcher are declared before the model, which holds references to them, so they
// outlive it. The history is built from the base fixture's settings, which must therefore exist
// before SetUp() runs.
class HistoryListModelTest : public testing::SessionFixture {
protected:
    void SetUp() override {
        // Comes first because the model is given *state on the next line.
        makeLoadedState();
        model = std::make_unique<HistoryListModel>(history, vm, *state, *settings, launcher);
        // The checkers are attached before the files are written, so the reset that brings in the
        // two rows runs under them as well.
        modelCheck = checkItemModels({model.get()});
        // The tests rely on the resulting order: the 2025-03-02 file is row 0 and the 2025-03-01
        // file is row 1. Both bodies carry the same date line, so the names are what tells them
        // apart.
        write("2025-03-02_weekly_transcript.md", "Budget review with the Tokyo team");
        write("2025-03-01_定例_transcript.md", "予算の確認から始めます");
        history.reload();
        // The rows need not be there when reload() returns, so the setup waits for both; a test
        // that began earlier could read an empty model.
        ASSERT_TRUE(waitUntil([&] { return model->count() == 2; }));
    }

    void TearDown() override {
        // The checkers watch the model and the model refers to *state, so they are taken down in
        // that order, before the base fixture cleans up.
        modelCheck.clear();
        model.reset();
        SessionFixture::TearDown();
    }

    // Puts a front matter block and a heading ahead of the body. The first query test expects the
    // body alone as row 1's detail text, so it also shows that neither of them gets into the
    // preview.
    void write(const std::string& name, const std::string& body) {
        std::filesystem::create_directories(outputFolder);
        platform::system::writeFileAtomically(
            outputFolder / name, "---\ndate: 2025-03-01\n---\n\n# Meeting Transcript\n\n" + body + "\n");
    }

    // Reads through data(), as a view would, rather than from the model's files.
    QVariant value(int row, HistoryListModel::Role role) const {
        return model->data(model->index(row), role);
    }

    TranscriptHistory history{*settings};
    ContentViewModel vm{queues, analytics};
    FakeDesktopLauncher launcher;
    std::unique_ptr<HistoryListModel> model;
    std::vector<std::unique_ptr<QAbstractItemModelTester>> modelCheck;
};

// Each query goes through searchQueryChanged to reset(), and the titles are read straight after it
// with no wait, so the filtering has to be done by the time setSearchQuery() returns.
TEST_F(HistoryListModelTest, RowsFollowTheQueryInEitherLanguage) {
    EXPECT_EQ(value(0, HistoryListModel::titleRole).toString(), QStringLiteral("2025-03-02_weekly"));
    EXPECT_EQ(value(1, HistoryListModel::detailTextRole).toString(),
              QStringLiteral("予算の確認から始めます"));

    // The cases run in turn on one model. The empty query comes last, right after one that matches
    // nothing, so it also shows the list filling again from zero rows.
    const struct {
        const char* query;
        std::vector<QString> titles;
    } cases[] = {
        {"weekly", {QStringLiteral("2025-03-02_weekly")}},
        {"budget", {QStringLiteral("2025-03-02_weekly")}}, // from the preview, lower-cased
        {"予算", {QStringLiteral("2025-03-01_定例")}},
        {"2025-03", {QStringLiteral("2025-03-02_weekly"), QStringLiteral("2025-03-01_定例")}},
        {"nothing like it", {}},
        {"", {QStringLiteral("2025-03-02_weekly"), QStringLiteral("2025-03-01_定例")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        history.setSearchQuery(QString::fromUtf8(c.query));
        std::vector<QString> titles;
        for (int row = 0; row < model->count(); ++row)
            titles.push_back(value(row, HistoryListModel::titleRole).toString());
        // Comparing whole vectors checks the order as well as the matches: "2025-03" must give the
        // weekly file first.
        EXPECT_EQ(titles, c.titles);
    }
}

TEST_F(HistoryListModelTest, SelectionAndRelabellingRedrawTheRows) {
    // Counts the dataChanged signals. One signal spans all the rows, so a change that touches two
    // rows still adds one.
    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
    model->select(1);
    ASSERT_TRUE(vm.selectedFile());
    EXPECT_EQ(vm.selectedFile()->fileName, "2025-03-01_定例_transcript.md");
    EXPECT_FALSE(value(0, HistoryListModel::isSelectedRole).toBool());
    EXPECT_TRUE(value(1, HistoryListModel::isSelectedRole).toBool());
    EXPECT_EQ(changed.count(), 1);

    // The highlight moves at once.
    model->select(0);
    EXPECT_TRUE(value(0, HistoryListModel::isSelectedRole).toBool());
    EXPECT_FALSE(value(1, HistoryListModel::isSelectedRole).toBool());

    // The set holds the title, without the "_transcript.md" ending, as historyRow() matches it.
    state->setRediarizingSessionIds({"2025-03-01_定例"});
    // Three in all: one for each of the two selections and one for the relabelling.
    EXPECT_EQ(changed.count(), 3);
    EXPECT_FALSE(value(0, HistoryListModel::isRelabellingRole).toBool());
    EXPECT_TRUE(value(1, HistoryListModel::isRelabellingRole).toBool());

    // A selected file the query hides highlights nothing, and a row past the end selects nothing.
    history.setSearchQuery(QStringLiteral("予算"));
    // Row 0 is now the 2025-03-01 file, while the selection is still the weekly one. The highlight
    // goes by file id, so it does not stay behind on the row number.
    EXPECT_FALSE(value(0, HistoryListModel::isSelectedRole).toBool());
    // The query leaves one row, so file(5) gives nullopt and the view model is not called; the
    // weekly file stays selected.
    model->select(5);
    EXPECT_EQ(vm.selectedFile()->fileName, "2025-03-02_weekly_transcript.md");
    vm.closePreview();
}

// With two rows, row 2 is just past the end. The launcher's whole call list is compared, so the
// second call must add nothing to it.
TEST_F(HistoryListModelTest, TheMenuOpensTheFileInTheEditor) {
    model->openInEditor(1);
    model->openInEditor(2);
    EXPECT_EQ(launcher.calls, std::vector<std::string>{
                                  "default " + (outputFolder / "2025-03-01_定例_transcript.md").string()});
}

} // namespace
} // namespace sorabeni

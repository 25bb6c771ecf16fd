// The search overlay's operations on a real history of two saved transcripts: what each way of
// acting leaves open, selected and typed.

#include "app/ui/SearchOverlayModel.hpp"

#include "app/session/testing/SessionTestSupport.hpp"
#include "app/ui/ContentView.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using testing::waitUntil;

// The query is not trimmed: a single space already counts as typed text and gives the "no results"
// message.
TEST(SearchOverlay, EmptyStateText) {
    EXPECT_STREQ(searchEmptyStateTextId(QString()), "search.typeToSearch");
    EXPECT_STREQ(searchEmptyStateTextId(QStringLiteral(" ")), "search.noResults");
    EXPECT_STREQ(searchEmptyStateTextId(QStringLiteral("予算")), "search.noResults");
}

// Gives each test a ContentView over an output folder with two saved transcripts. Both have the
// same date inside, so the dates in their names tell them apart: the file of 2025-03-02 is listed
// first, as row 0.
class SearchOverlayModelTest : public testing::SessionFixture {
protected:
    void SetUp() override {
        makeLoadedState();
        write("2025-03-02_weekly_transcript.md", "Budget review with the Tokyo team");
        write("2025-03-01_定例_transcript.md", "予算の確認から始めます");
        view = std::make_unique<ContentView>(*state, eventBus, *settings, queues, analytics);
    }
    void TearDown() override {
        // The view was built on the fixture's state, settings and queues, so it has to go before
        // the base class takes those down.
        view.reset();
        SessionFixture::TearDown();
    }

    void write(const std::string& name, const std::string& body) {
        std::filesystem::create_directories(outputFolder);
        platform::system::writeFileAtomically(
            outputFolder / name, "---\ndate: 2025-03-01\n---\n\n# Meeting Transcript\n\n" + body + "\n");
    }

    std::unique_ptr<ContentView> view;
};

// Runs all cases on one view, so each has to start without a selected file and end with the search
// closed. A row names the action, the file it should open, whether the overlay stays and what is
// left of the query.
TEST_F(SearchOverlayModelTest, EachWayOfActing) {
    enum class Action { submit, openSecond, close, clear };
    const struct {
        const char* what;
        const char* query;
        Action action;
        const char* opened; // nullptr: nothing selected
        bool staysOpen;
        const char* queryAfter;
    } cases[] = {
        {"Return with no match keeps everything", "zzz", Action::submit, nullptr, true, "zzz"},
        {"Return with an empty query opens the top file", "", Action::submit,
         "2025-03-02_weekly_transcript.md", false, ""},
        {"Return with two matches opens the first", "2025-03", Action::submit,
         "2025-03-02_weekly_transcript.md", false, ""},
        {"a lower-case English query finds the preview", "budget", Action::submit,
         "2025-03-02_weekly_transcript.md", false, ""},
        {"a Japanese query", "予算", Action::submit, "2025-03-01_定例_transcript.md", false, ""},
        {"a click opens its row", "", Action::openSecond, "2025-03-01_定例_transcript.md", false, ""},
        {"a click past the results does nothing", "weekly", Action::openSecond, nullptr, true, "weekly"},
        {"Escape with a query closes and empties it", "weekly", Action::close, nullptr, false, ""},
        {"the clear button keeps the overlay", "weekly", Action::clear, nullptr, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the file opened by the case before; otherwise a row that expects no selection
        // would fail on the leftover.
        view->vm()->closePreview();
        view->openSearch();
        // The files may not be listed at once, and submitting with no rows does nothing, so a case
        // that acted too early would look like a search without a match.
        ASSERT_TRUE(waitUntil([&] { return view->history().files().size() == 2; }));
        view->history().setSearchQuery(QString::fromUtf8(c.query));
        switch (c.action) {
        case Action::submit:
            view->search()->submitSearch();
            break;
        case Action::openSecond:
            // Row 1 is the second result. With an empty query that is the file of 2025-03-01; with
            // "weekly" only one file matches, so row 1 is past the end and nothing may change.
            view->search()->openSearchResult(1);
            break;
        case Action::close:
            view->search()->closeSearch();
            break;
        case Action::clear:
            view->search()->clearQuery();
            break;
        }
        if (c.opened != nullptr) {
            // Must stop the test when nothing is selected, since the next line dereferences the
            // selection.
            ASSERT_TRUE(view->vm()->selectedFile());
            EXPECT_EQ(view->vm()->selectedFile()->fileName, c.opened);
        } else {
            EXPECT_FALSE(view->vm()->selectedFile());
        }
        EXPECT_EQ(view->showSearch(), c.staysOpen);
        EXPECT_EQ(view->history().searchQuery(), QString::fromUtf8(c.queryAfter));
        // Whatever closed the overlay, the sidebar lists every file again.
        if (!c.staysOpen) {
            EXPECT_EQ(view->historyList()->count(), 2);
        }
        // Cases such as "zzz" leave the overlay open with its query; closing here keeps that from
        // filtering the next case's list.
        view->search()->closeSearch();
    }
}

} // namespace
} // namespace sorabeni

/*
 * Checks the follow rules with tables of event sequences. The first test drives a LiveListFollow
 * object call by call and checks following and the scroll answer after every step. The second
 * feeds events straight through nextLiveListFollow and looks at behind once, at the end. Every
 * case starts from a default state, so its events depend only on those before them in the same
 * case.
 */
#include "app/ui/LiveListFollow.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sorabeni {
namespace {

// State carries from step to step, so the order within a case matters: after userScrolled at 300
// following is false and later layout changes ask for no scroll, while the same layout change at
// the start of a case does.
TEST(LiveListFollow, FollowsTheNewestLineOnlyWhileTheUserLeavesTheListAtItsEndAndNoRowHoldsIt) {
    using enum LiveListEvent;
    struct Step {
        LiveListEvent event;
        // Passed on only for userScrolled. The 500 beside newestPressed or linesCleared merely
        // tells the reader where the view stood.
        double distanceFromEnd;
        bool following;
        bool scrollToNewest;
    };
    // The tolerance cases sit on both sides of the limit: 24 follows because the comparison is <=,
    // 25 does not, and -120 follows as it is below the limit. In the case with two holds the count
    // goes 1, 2, 1, 1, 0, so only the last release scrolls.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a new list follows its lines", {{layoutChanged, 0, true, true}, {layoutChanged, 0, true, true}}},
        {"scrolled up, new lines and a smaller window leave the view where it is",
         {{userScrolled, 300, false, false},
          {layoutChanged, 0, false, false},
          {layoutChanged, 0, false, false}}},
        {"a scroll that stays at the end keeps following",
         {{userScrolled, 0, true, false}, {layoutChanged, 0, true, true}}},
        {"a nudge within the tolerance still counts as the end",
         {{userScrolled, kLiveListEndTolerance, true, false}, {layoutChanged, 0, true, true}}},
        {"just past the tolerance no longer follows",
         {{userScrolled, kLiveListEndTolerance + 1, false, false}, {layoutChanged, 0, false, false}}},
        {"content shorter than the view is at its end", {{userScrolled, -120, true, false}}},
        {"back at the end by hand follows again",
         {{userScrolled, 500, false, false}, {userScrolled, 2, true, false}, {layoutChanged, 0, true, true}}},
        {"the newest button goes there and follows again",
         {{userScrolled, 500, false, false},
          {newestPressed, 500, true, true},
          {layoutChanged, 0, true, true}}},
        {"a new meeting's empty list follows again",
         {{userScrolled, 500, false, false},
          {linesCleared, 500, true, false},
          {layoutChanged, 0, true, true}}},
        {"a row that holds the list keeps the rows in place; its release catches up",
         {{rowHeld, 0, true, false},
          {layoutChanged, 0, true, false},
          {layoutChanged, 0, true, false},
          {rowReleased, 0, true, true},
          {layoutChanged, 0, true, true}}},
        {"scrolled up, a row that lets go leaves the view where it is",
         {{userScrolled, 300, false, false}, {rowHeld, 0, false, false}, {rowReleased, 0, false, false}}},
        {"a second row holding (a popover open, the pointer on a column) keeps holding",
         {{rowHeld, 0, true, false},
          {rowHeld, 0, true, false},
          {rowReleased, 0, true, false},
          {layoutChanged, 0, true, false},
          {rowReleased, 0, true, true}}},
        {"the newest button goes there while a row holds",
         {{userScrolled, 500, false, false}, {rowHeld, 0, false, false}, {newestPressed, 500, true, true}}},
        {"the rows of a new meeting's emptied list hold nothing",
         {{rowHeld, 0, true, false}, {linesCleared, 0, true, false}, {layoutChanged, 0, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveListFollow follow;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // Adds the step's index to the case name in a failure message. EXPECT lets the loop go
            // on, so one wrong step can make later ones fail too.
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            // Keeps this value after userScrolled, linesCleared and rowHeld, whose methods return
            // nothing, so their table entries must say false.
            bool scrolled = false;
            switch (step.event) {
            case layoutChanged:
                scrolled = follow.layoutChanged();
                break;
            case userScrolled:
                follow.userScrolled(step.distanceFromEnd);
                break;
            case newestPressed:
                scrolled = follow.newestPressed();
                break;
            case linesCleared:
                follow.linesCleared();
                break;
            case rowHeld:
                follow.rowHeld();
                break;
            case rowReleased:
                scrolled = follow.rowReleased();
                break;
            }
            EXPECT_EQ(follow.following(), step.following);
            EXPECT_EQ(scrolled, step.scrollToNewest);
        }
    }
}

// Lines that come while a row holds the following list are out of view: the button to the newest
// line shows until the list catches up, so that a pointer left on a row hides nothing unseen.
TEST(LiveListFollow, LinesHeldOutOfViewShowTheWayToTheNewest) {
    using enum LiveListEvent;
    // With two holds, a layout change and one release the count goes 1, 2, 2, 1: not yet 0, so
    // behind stays true. After the scroll to 300 following is false, and a layout change under a
    // hold then leaves behind false.
    const struct {
        const char* name;
        std::vector<LiveListEvent> events;
        // One distance serves all events of a case; only userScrolled reads it, hence 0 where none
        // occurs.
        double distanceFromEnd;
        bool behind;
    } cases[] = {
        {"a hold alone hides nothing", {rowHeld}, 0, false},
        {"a line while held", {rowHeld, layoutChanged}, 0, true},
        {"the release catches up", {rowHeld, layoutChanged, rowReleased}, 0, false},
        {"the button goes there", {rowHeld, layoutChanged, newestPressed}, 0, false},
        {"one of two holds released still hides it", {rowHeld, rowHeld, layoutChanged, rowReleased}, 0, true},
        {"scrolled up, the view is the user's", {userScrolled, rowHeld, layoutChanged}, 300, false},
        {"a new meeting's list", {rowHeld, layoutChanged, linesCleared}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveListFollowState state;
        // Keeps the state alone, without the scroll answer, as input for the next event.
        for (const LiveListEvent event : c.events)
            state = nextLiveListFollow(state, event, c.distanceFromEnd).state;
        EXPECT_EQ(state.behind, c.behind);
    }
}

} // namespace
} // namespace sorabeni

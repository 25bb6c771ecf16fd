/*
 * Turns each event on a live list into the next state and a yes or no on jumping to the newest
 * line. A free function works this out from its arguments alone. The QObject method keeps the
 * result between events, signals what changed and hands the scroll answer to its caller.
 */
#include "app/ui/LiveListFollow.hpp"

#include <algorithm>

namespace sorabeni {

LiveListFollowStep nextLiveListFollow(const LiveListFollowState& state, LiveListEvent event,
                                      double distanceFromEnd) {
    const bool held = state.holdingRows > 0;
    switch (event) {
    case LiveListEvent::layoutChanged:
        // With following on and one row holding, this gives behind = true and no scroll; once set,
        // behind outlives further layout changes.
        return {.state = {.following = state.following,
                          .holdingRows = state.holdingRows,
                          .behind = state.behind || (state.following && held)},
                .scrollToNewest = state.following && !held};
    case LiveListEvent::userScrolled: {
        // Back at the end by hand follows again, as the button would.
        const bool atEnd = distanceFromEnd <= kLiveListEndTolerance;
        return {
            .state = {.following = atEnd, .holdingRows = state.holdingRows, .behind = state.behind && !atEnd},
            .scrollToNewest = false};
    }
    case LiveListEvent::newestPressed:
        // The hold count survives the jump, so the next layoutChanged under a hold sets behind
        // again.
        return {.state = {.following = true, .holdingRows = state.holdingRows, .behind = false},
                .scrollToNewest = true};
    case LiveListEvent::linesCleared:
        // The rows that held it go with the lines.
        return {.state = {.following = true, .holdingRows = 0, .behind = false}, .scrollToNewest = false};
    case LiveListEvent::rowHeld:
        return {.state = {.following = state.following,
                          .holdingRows = state.holdingRows + 1,
                          .behind = state.behind},
                .scrollToNewest = false};
    case LiveListEvent::rowReleased: {
        // A release may arrive after linesCleared has zeroed the count; at -1 the next hold would
        // only reach 0 and hold nothing.
        const int holding = std::max(0, state.holdingRows - 1);
        // The lines that came meanwhile are brought into view.
        const bool catchUp = state.following && holding == 0;
        return {.state = {.following = state.following,
                          .holdingRows = holding,
                          .behind = state.behind && !catchUp},
                .scrollToNewest = catchUp};
    }
    }
    return {.state = state, .scrollToNewest = false};
}

bool LiveListFollow::apply(LiveListEvent event, double distanceFromEnd) {
    const LiveListFollowStep step = nextLiveListFollow(state_, event, distanceFromEnd);
    const LiveListFollowState before = state_;
    // Stored before the signals go out, so a handler that reads following() or behind() gets the
    // new value.
    state_ = step.state;
    if (step.state.following != before.following) Q_EMIT followingChanged();
    if (step.state.behind != before.behind) Q_EMIT behindChanged();
    return step.scrollToNewest;
}

} // namespace sorabeni

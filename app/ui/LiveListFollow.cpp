#include "app/ui/LiveListFollow.hpp"

#include <algorithm>

namespace sorabeni {

LiveListFollowStep nextLiveListFollow(const LiveListFollowState& state, LiveListEvent event,
                                      double distanceFromEnd) {
    const bool held = state.holdingRows > 0;
    switch (event) {
    case LiveListEvent::layoutChanged:
        return {.state = state, .scrollToNewest = state.following && !held};
    case LiveListEvent::userScrolled:
        // Back at the end by hand follows again, as the button would.
        return {.state = {.following = distanceFromEnd <= kLiveListEndTolerance,
                          .holdingRows = state.holdingRows},
                .scrollToNewest = false};
    case LiveListEvent::newestPressed:
        return {.state = {.following = true, .holdingRows = state.holdingRows}, .scrollToNewest = true};
    case LiveListEvent::linesCleared:
        // The rows that held it go with the lines.
        return {.state = {.following = true, .holdingRows = 0}, .scrollToNewest = false};
    case LiveListEvent::rowHeld:
        return {.state = {.following = state.following, .holdingRows = state.holdingRows + 1},
                .scrollToNewest = false};
    case LiveListEvent::rowReleased: {
        const int holding = std::max(0, state.holdingRows - 1);
        // The lines that came meanwhile are brought into view.
        return {.state = {.following = state.following, .holdingRows = holding},
                .scrollToNewest = state.following && holding == 0};
    }
    }
    return {.state = state, .scrollToNewest = false};
}

bool LiveListFollow::apply(LiveListEvent event, double distanceFromEnd) {
    const LiveListFollowStep step = nextLiveListFollow(state_, event, distanceFromEnd);
    const bool changed = step.state.following != state_.following;
    state_ = step.state;
    if (changed) Q_EMIT followingChanged();
    return step.scrollToNewest;
}

} // namespace sorabeni

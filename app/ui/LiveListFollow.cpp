#include "app/ui/LiveListFollow.hpp"

namespace sorabeni {

LiveListFollowStep nextLiveListFollow(bool following, LiveListEvent event, double distanceFromEnd) {
    switch (event) {
    case LiveListEvent::layoutChanged:
        return {.following = following, .scrollToNewest = following};
    case LiveListEvent::userScrolled:
        // Back at the end by hand follows again, as the button would.
        return {.following = distanceFromEnd <= kLiveListEndTolerance, .scrollToNewest = false};
    case LiveListEvent::newestPressed:
        return {.following = true, .scrollToNewest = true};
    case LiveListEvent::linesCleared:
        return {.following = true, .scrollToNewest = false};
    }
    return {.following = following, .scrollToNewest = false};
}

bool LiveListFollow::apply(LiveListEvent event, double distanceFromEnd) {
    const LiveListFollowStep step = nextLiveListFollow(following_, event, distanceFromEnd);
    if (step.following != following_) {
        following_ = step.following;
        Q_EMIT followingChanged();
    }
    return step.scrollToNewest;
}

} // namespace sorabeni

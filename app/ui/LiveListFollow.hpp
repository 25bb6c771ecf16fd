#pragma once

// Whether the live list follows its newest line, as a chat or a terminal does. It follows while
// the user has left it at the end of the lines: a new line, a row at the end grown taller, a
// shorter window or more room taken by what floats over the list's foot bring the newest line back
// into view. Scrolled up by the user, it stays where it is, so the lines being read (and the row
// under the pointer) do not move, and the view offers a button that goes back to the newest line
// and follows again. The view itself is QML; these are its decisions.

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

// What happens to the list.
enum class LiveListEvent {
    layoutChanged, // lines came or changed height, or the view's height or the room at its foot changed
    userScrolled,  // the user moved the view (wheel, drag, scroll bar)
    newestPressed, // the button that goes to the newest line
    linesCleared,  // the list was emptied for a new meeting
};

struct LiveListFollowStep {
    bool following = true;
    bool scrollToNewest = false; // the view goes to its newest line now
    bool operator==(const LiveListFollowStep&) const = default;
};

// How far above the end of the lines the view's foot may stand and still count as at the end,
// in pixels: room for rounding and a nudge, less than one row.
inline constexpr double kLiveListEndTolerance = 24;

// The next state from `following`. `distanceFromEnd` (pixels from the view's foot to the end of
// the lines, negative or 0 at the end) matters only for userScrolled.
[[nodiscard]] LiveListFollowStep nextLiveListFollow(bool following, LiveListEvent event,
                                                    double distanceFromEnd = 0);

// The rule's state for one live list; made by the list's view.
class LiveListFollow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool following READ following NOTIFY followingChanged)

public:
    explicit LiveListFollow(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] bool following() const { return following_; }

    // Each returns whether the view goes to its newest line now.
    Q_INVOKABLE bool layoutChanged() { return apply(LiveListEvent::layoutChanged); }
    Q_INVOKABLE void userScrolled(double distanceFromEnd) {
        apply(LiveListEvent::userScrolled, distanceFromEnd);
    }
    Q_INVOKABLE bool newestPressed() { return apply(LiveListEvent::newestPressed); }
    Q_INVOKABLE void linesCleared() { apply(LiveListEvent::linesCleared); }

Q_SIGNALS:
    void followingChanged();

private:
    bool apply(LiveListEvent event, double distanceFromEnd = 0);

    bool following_ = true;
};

} // namespace sorabeni

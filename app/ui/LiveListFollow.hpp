#pragma once

// Whether the live list follows its newest line, as a chat or a terminal does. It follows while
// the user has left it at the end of the lines: a new line, a row at the end grown taller, a
// shorter window or more room taken by what floats over the list's foot bring the newest line back
// into view. Scrolled up by the user, it stays where it is, so the lines being read (and the row
// under the pointer) do not move, and the view offers a button that goes back to the newest line
// and follows again. While the pointer rests on a row's speaker column, or the row's rename
// popover is open, the rows stay where they are too: a click lands on the line the user pointed
// at, and its popover stays on that line; the list catches up once the row lets go. The view
// itself is QML; these are its decisions.

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

// What happens to the list.
enum class LiveListEvent {
    layoutChanged, // lines came or changed height, or the view's height or the room at its foot changed
    userScrolled,  // the user moved the view (wheel, drag, scroll bar)
    newestPressed, // the button that goes to the newest line
    linesCleared,  // the list was emptied for a new meeting
    rowHeld,       // a row holds the list: the pointer came onto its speaker column, or its rename
                   // popover opened
    rowReleased,   // a row let go of the list, or went
};

struct LiveListFollowState {
    bool following = true;
    int holdingRows = 0; // rows that hold the list where it is
    // Lines came while a row held the following list: the newest is out of view, and the button
    // that goes there shows, so that a pointer left on a row hides nothing unseen.
    bool behind = false;
    bool operator==(const LiveListFollowState&) const = default;
};

struct LiveListFollowStep {
    LiveListFollowState state{};
    bool scrollToNewest = false; // the view goes to its newest line now
    bool operator==(const LiveListFollowStep&) const = default;
};

// How far above the end of the lines the view's foot may stand and still count as at the end,
// in pixels: room for rounding and a nudge, less than one row.
inline constexpr double kLiveListEndTolerance = 24;

// The next state from `state`. `distanceFromEnd` (pixels from the view's foot to the end of the
// lines, negative or 0 at the end) matters only for userScrolled.
[[nodiscard]] LiveListFollowStep nextLiveListFollow(const LiveListFollowState& state, LiveListEvent event,
                                                    double distanceFromEnd = 0);

// The rule's state for one live list; made by the list's view.
class LiveListFollow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool following READ following NOTIFY followingChanged)
    Q_PROPERTY(bool behind READ behind NOTIFY behindChanged)

public:
    explicit LiveListFollow(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] bool following() const { return state_.following; }
    [[nodiscard]] bool behind() const { return state_.behind; }

    // Each returns whether the view goes to its newest line now.
    Q_INVOKABLE bool layoutChanged() { return apply(LiveListEvent::layoutChanged); }
    Q_INVOKABLE void userScrolled(double distanceFromEnd) {
        apply(LiveListEvent::userScrolled, distanceFromEnd);
    }
    Q_INVOKABLE bool newestPressed() { return apply(LiveListEvent::newestPressed); }
    Q_INVOKABLE void linesCleared() { apply(LiveListEvent::linesCleared); }
    Q_INVOKABLE void rowHeld() { apply(LiveListEvent::rowHeld); }
    Q_INVOKABLE bool rowReleased() { return apply(LiveListEvent::rowReleased); }

Q_SIGNALS:
    void followingChanged();
    void behindChanged();

private:
    bool apply(LiveListEvent event, double distanceFromEnd = 0);

    LiveListFollowState state_;
};

} // namespace sorabeni

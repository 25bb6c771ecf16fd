#pragma once

// What the window's status line shows of the session's conditions (SessionStatus): the failures
// apart, so they stand out, and the information after them as it is. A text too long for its
// lines is cut; a click opens the line to show every text whole (and closes it again), and the
// whole text is there for a tooltip. A failure that is news rather than a condition that still
// holds (statusClosable) can be closed. Main thread only.

#include "app/transcripts/DesktopLauncher.hpp"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class AppState;

// What the status line says of an opener that ended (StatusCondition::launch): why nothing opened,
// in the opener's own last words where it left some; empty for one that succeeded.
[[nodiscard]] QString launchFailureText(const LaunchResult& result);

class StatusLineModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(bool isShown READ isShown NOTIFY changed)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString informationText READ informationText NOTIFY changed)
    Q_PROPERTY(QString wholeText READ wholeText NOTIFY changed)
    Q_PROPERTY(bool expanded READ expanded NOTIFY changed)
    Q_PROPERTY(int failureLineLimit READ failureLineLimit NOTIFY changed)
    Q_PROPERTY(int informationLineLimit READ informationLineLimit NOTIFY changed)
    Q_PROPERTY(bool canClose READ canClose NOTIFY changed)

public:
    // `appState` must outlive the model.
    explicit StatusLineModel(AppState& appState, QObject* parent = nullptr);

    // Whether any condition holds.
    [[nodiscard]] bool isShown() const;
    [[nodiscard]] bool hasFailure() const { return !failureText().isEmpty(); }
    // The failures' texts, joined; empty when nothing failed.
    [[nodiscard]] QString failureText() const;
    // The other conditions' texts, joined.
    [[nodiscard]] QString informationText() const;
    // Every condition's text, failures first: what a tooltip shows of a cut line.
    [[nodiscard]] QString wholeText() const;
    // Opened by a click: every text shows whole. Closed again by the next click, and when the
    // line has nothing more to say.
    [[nodiscard]] bool expanded() const { return expanded_; }
    Q_INVOKABLE void toggleExpanded();
    // How many lines each text may take before it is cut: failures 3, information 1; as many as
    // they need while expanded.
    [[nodiscard]] int failureLineLimit() const;
    [[nodiscard]] int informationLineLimit() const;
    // Whether the line shows news the user may close (the close button); closeNews clears it,
    // leaving the conditions that still hold.
    [[nodiscard]] bool canClose() const;
    Q_INVOKABLE void closeNews();

Q_SIGNALS:
    void changed();

private:
    AppState& appState_;
    bool expanded_ = false;
};

} // namespace sorabeni

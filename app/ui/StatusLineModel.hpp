#pragma once

// What the window's status line shows of the session's conditions (SessionStatus): the failures
// apart, so they stand out, and the information after them as it is. Main thread only.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class AppState;

class StatusLineModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    Q_PROPERTY(bool isShown READ isShown NOTIFY changed)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString informationText READ informationText NOTIFY changed)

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

Q_SIGNALS:
    void changed();

private:
    AppState& appState_;
};

} // namespace sorabeni

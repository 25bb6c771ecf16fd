#pragma once

// Presents the settings window: each presentation gets a fresh SettingsViewModel (so the
// microphone tester, device list, typed words and "model changed" mark start afresh), and
// dismissing it stops the microphone test and drops that state. The main window asks it to
// present when the settings command arrives. Main thread only.

#include "app/settingswindow/SettingsViewModel.hpp"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace sorabeni {

class SettingsPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool isPresented READ isPresented NOTIFY isPresentedChanged)
    // Null while the window is not presented.
    Q_PROPERTY(sorabeni::SettingsViewModel* viewModel READ viewModel NOTIFY isPresentedChanged)

public:
    explicit SettingsPresenter(SettingsWindowEnvironment environment, QObject* parent = nullptr);

    [[nodiscard]] bool isPresented() const { return viewModel_ != nullptr; }
    [[nodiscard]] SettingsViewModel* viewModel() const { return viewModel_; }

    // Shows the window with new state; nothing while it is shown.
    Q_INVOKABLE void present();
    // However the window goes (its close button, Escape, the window manager): stops the
    // microphone test and drops the window's state. Nothing while it is not shown.
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    void isPresentedChanged();

private:
    SettingsWindowEnvironment environment_;
    // A child of the presenter; deleted later on dismissal, since the view may still read it
    // while it goes.
    QPointer<SettingsViewModel> viewModel_;
};

} // namespace sorabeni

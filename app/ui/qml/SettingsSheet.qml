import QtQuick
import Sorabeni.Settings
import Sorabeni.Ui

// The settings window, presented while `contentView.showSettings` is true; however it closes, the
// flag goes back. Without a presenter (the main window on its own, in tests) nothing is shown.
Loader {
    id: sheet

    required property ContentView contentView

    active: contentView.settingsPresenter !== null
    sourceComponent: SettingsWindow {
        presenter: sheet.contentView.settingsPresenter
    }

    // As the settings close, the window they covered takes the keys back: without a window
    // manager that hands it the focus, its window shortcuts and its focused items would get none.
    Connections {
        target: sheet.contentView
        function onShowSettingsChanged() {
            if (!sheet.contentView.showSettings && sheet.Window.window)
                sheet.Window.window.requestActivate();
        }
    }
}

import QtQuick
import QtQuick.Window
import Sorabeni.Settings

// The settings window as the main window presents it: a fixed-size modal window holding the
// settings view while the presenter has one to show.
Window {
    id: sheet

    required property SettingsPresenter presenter

    width: 620
    height: 820
    minimumWidth: 620
    maximumWidth: 620
    minimumHeight: 820
    maximumHeight: 820
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    title: qsTrId("settings.title")
    visible: presenter.isPresented
    onClosing: presenter.dismiss()

    Loader {
        anchors.fill: parent
        active: sheet.presenter.isPresented
        sourceComponent: SettingsView {
            viewModel: sheet.presenter.viewModel
        }
    }
}

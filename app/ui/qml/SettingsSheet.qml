import QtQuick
import QtQuick.Controls
import Sorabeni.Core
import Sorabeni.Ui

// The settings sheet: shown while `contentView.showSettings` is true; closing it sets the flag
// back. The settings window's view goes into `settingsContent`; until it exists the sheet is
// empty.
Popup {
    id: sheet

    required property ContentView contentView

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 640
    height: 520
    modal: true
    padding: 0
    visible: contentView.showSettings
    closePolicy: Popup.CloseOnEscape
    onClosed: contentView.showSettings = false

    background: Rectangle {
        color: Theme.controlBackground
        radius: 12
    }

    Item {
        id: settingsContent
        objectName: "settingsContent"
        anchors.fill: parent
    }
}

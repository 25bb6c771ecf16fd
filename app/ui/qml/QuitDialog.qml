import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// Shown while a quit waits for the meeting's last chunks or its summary: what is left, and the
// choice to quit at once (the chunks' audio stays in the recording; no summary is made) or to stay.
Dialog {
    id: dialog

    required property ContentView contentView

    objectName: "quitDialog"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 480
    padding: 20
    modal: true
    // It goes when the quit ends or is called off, never by itself.
    closePolicy: Popup.NoAutoClose
    visible: contentView.isQuitting
    title: qsTrId("quit.title")

    ColumnLayout {
        width: parent.width
        spacing: 10

        Label {
            objectName: "quitProgressText"
            Layout.fillWidth: true
            text: dialog.contentView.quitProgressText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.primaryText
            font.pixelSize: 13
        }

        Label {
            Layout.fillWidth: true
            objectName: "quitNowExplanation"
            text: dialog.contentView.quitNowExplanation
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: 12
        }
    }

    // Action roles: a press does not close the dialog by itself, so its visibility stays bound.
    footer: DialogButtonBox {
        Button {
            objectName: "cancelQuitButton"
            text: qsTrId("quit.cancel")
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.contentView.cancelQuit()
        }
        Button {
            objectName: "quitNowButton"
            text: qsTrId("quit.now")
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: dialog.contentView.quitNow()
        }
    }
}

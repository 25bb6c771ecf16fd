import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The small form in which a speaker label gets a new name, for every line with the label or
// only the clicked one. It decides nothing: `confirmed` carries the trimmed name and the scope
// (0 all, 1 this line), `cancelled` a back-out. The host closes it.
Popup {
    id: popover

    required property string currentLabel

    signal confirmed(string name, int scope)
    signal cancelled

    padding: 16
    modal: false
    focus: true
    // Escape is the Cancel button's key, so it goes through the form like a click on Cancel;
    // a press outside closes the popover without either callback.
    closePolicy: Popup.CloseOnPressOutside

    SpeakerRenameForm {
        id: form
        currentLabel: popover.currentLabel
        onConfirmed: (name, scope) => popover.confirmed(name, scope)
        onCancelled: popover.cancelled()
    }

    contentItem: ColumnLayout {
        spacing: 12

        // Keys no control took: Escape cancels, Return and Enter are the default action.
        Keys.onPressed: event => event.accepted = form.handleKey(event.key)

        Label {
            text: qsTrId("speaker.rename.title")
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: Theme.secondaryText
        }
        TextField {
            objectName: "renameField"
            Layout.preferredWidth: 260
            text: form.newName
            placeholderText: popover.currentLabel
            focus: true
            onTextEdited: form.newName = text
            onAccepted: form.confirmRename()
        }
        TabBar {
            objectName: "renameScope"
            Layout.preferredWidth: 260
            currentIndex: form.scope
            onCurrentIndexChanged: form.scope = currentIndex
            // A click on a segment leaves the typing in the name field; Tab still reaches them.
            TabButton {
                focusPolicy: Qt.TabFocus
                text: qsTrId("speaker.rename.scope.all")
            }
            TabButton {
                focusPolicy: Qt.TabFocus
                text: qsTrId("speaker.rename.scope.line")
            }
        }
        Label {
            Layout.preferredWidth: 260
            text: form.noteText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Theme.tertiaryText
        }
        RowLayout {
            Item {
                Layout.fillWidth: true
            }
            Button {
                text: qsTrId("speaker.rename.cancel")
                onClicked: form.cancel()
            }
            Button {
                objectName: "renameSave"
                text: qsTrId("speaker.rename.save")
                enabled: form.canSave
                highlighted: true
                onClicked: form.confirmRename()
            }
        }
    }
}

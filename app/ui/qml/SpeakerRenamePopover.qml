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

    // The list that shows the row (set by the host, none for the whole window): the popover stands
    // over it, by the row, not over a pane beside it.
    property Item area: null

    // The speaker column it belongs to is its parent (set by the host); the form's rule places it
    // beside the column, over the list and inside the window.
    readonly property point columnInWindow: parent ? parent.mapToItem(null, 0, 0) : Qt.point(0, 0)
    readonly property point areaInWindow: area ? area.mapToItem(null, 0, 0) : Qt.point(0, 0)
    readonly property var placement: parent && parent.Window.window
        ? form.placement(Qt.rect(columnInWindow.x, columnInWindow.y, parent.width, parent.height),
                         Qt.size(width, height), Qt.size(parent.Window.width, parent.Window.height),
                         area ? Qt.rect(areaInWindow.x, areaInWindow.y, area.width, area.height)
                              : Qt.rect(0, 0, parent.Window.width, parent.Window.height))
        : ({ x: 0, y: 0, leading: false, arrowY: 14 })

    x: placement.x
    y: placement.y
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

    // The body with its arrow, which points at the column from the side the popover is on.
    background: Item {
        Rectangle {
            objectName: "renameArrow"
            width: 12
            height: 12
            rotation: 45
            x: popover.placement.leading ? parent.width - width / 2 - 1 : -width / 2 + 1
            y: popover.placement.arrowY - height / 2
            color: Theme.controlBackground
            border.color: Qt.rgba(0, 0, 0, 0.15)
        }
        Rectangle {
            anchors.fill: parent
            radius: 10
            color: Theme.controlBackground
            border.color: Qt.rgba(0, 0, 0, 0.15)
        }
        // Covers the arrow's inner half, so only its point shows beyond the border.
        Rectangle {
            width: 8
            height: 14
            x: popover.placement.leading ? parent.width - width - 1 : 1
            y: popover.placement.arrowY - height / 2
            color: Theme.controlBackground
        }
    }

    // One segment of the reach picker: filled while it is the chosen one.
    component ScopeSegment: TabButton {
        id: segment
        // A click on a segment leaves the typing in the name field; Tab still reaches them.
        focusPolicy: Qt.TabFocus
        background: Rectangle {
            radius: 6
            color: segment.checked ? Theme.blue : Theme.quaternaryFill
        }
        contentItem: Label {
            text: segment.text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 12
            font.weight: segment.checked ? Font.DemiBold : Font.Normal
            color: segment.checked ? "white" : Theme.primaryText
        }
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
        Label {
            objectName: "renameProblem"
            Layout.preferredWidth: 260
            visible: form.problemText.length > 0
            text: form.problemText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: Theme.red
        }
        TabBar {
            objectName: "renameScope"
            Layout.preferredWidth: 260
            currentIndex: form.scope
            onCurrentIndexChanged: form.scope = currentIndex
            spacing: 2
            background: Rectangle {
                radius: 7
                color: Theme.quaternaryFill
            }
            ScopeSegment {
                objectName: "renameScopeAll"
                text: qsTrId("speaker.rename.scope.all")
            }
            ScopeSegment {
                objectName: "renameScopeLine"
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

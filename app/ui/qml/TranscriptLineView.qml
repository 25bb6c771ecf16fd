import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// One live line: the speaker column (colour dot, label, a spinner while the speaker is not
// known yet, the time), which opens the rename popover, and the selectable text beside it.
Item {
    id: row

    required property string lineId
    required property string text
    required property string displayedLabel
    required property string timeText
    required property color dotColor
    required property bool isAwaitingDiarization
    // Without renaming the column does nothing and has no tooltip.
    property bool renamable: true

    // A confirmed rename: the trimmed new name and the popover's scope (0 all, 1 this line).
    signal renameConfirmed(string name, int scope)
    // The pointer rests on the speaker column, or its rename popover is open: the list keeps the
    // row where it is, so that a click lands on the line pointed at and the popover stays on it.
    readonly property bool holdsList: renameLoader.active || (renamable && speakerColumn.hovered)

    implicitHeight: layout.implicitHeight + 20

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 12

        PlainButton {
            id: speakerColumn
            objectName: "speakerColumn"
            Layout.preferredWidth: 96
            Layout.alignment: Qt.AlignTop
            // Not over the popover it opened.
            tooltip: row.renamable && !renameLoader.active ? qsTrId("speaker.rename.tooltip") : ""
            onClicked: if (row.renamable) renameLoader.active = true

            contentItem: ColumnLayout {
                spacing: 4
                RowLayout {
                    spacing: 6
                    Layout.maximumWidth: 96
                    Rectangle {
                        Layout.preferredWidth: 9
                        Layout.preferredHeight: 9
                        radius: 4.5
                        color: row.dotColor
                    }
                    Label {
                        // Cut to what the column leaves beside the dot and the spinner.
                        Layout.maximumWidth: 96 - 15 - (row.isAwaitingDiarization ? 16 : 0)
                        text: row.displayedLabel
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: Theme.primaryText
                    }
                    BusyIndicator {
                        objectName: "awaitingSpinner"
                        visible: row.isAwaitingDiarization
                        running: visible
                        Layout.preferredWidth: 10
                        Layout.preferredHeight: 10
                        padding: 0
                    }
                    // The room the label leaves stays at the trailing end.
                    Item {
                        Layout.fillWidth: true
                    }
                }
                Label {
                    text: row.timeText
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.family: "monospace"
                    color: Theme.secondaryText
                }
            }

            Loader {
                id: renameLoader
                active: false
                sourceComponent: SpeakerRenamePopover {
                    parent: speakerColumn
                    area: row.ListView.view
                    currentLabel: row.displayedLabel
                    onConfirmed: (name, scope) => {
                        row.renameConfirmed(name, scope);
                        close();
                    }
                    onCancelled: close()
                    onClosed: renameLoader.active = false
                    Component.onCompleted: open()
                }
            }
        }

        TextEdit {
            id: lineText
            objectName: "lineText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            // The extra spacing belongs between lines, not under the last one.
            Layout.preferredHeight: implicitHeight - lineSpacing.trailingSpace
            text: row.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 16
            color: Theme.primaryText

            ExtraLineSpacing {
                id: lineSpacing
                document: lineText.textDocument
                spacing: 3
            }
            // A click gives the text the focus for its selection, not the window's keys.
            ReadOnlyTextKeys {
                item: lineText
            }
        }
    }
}

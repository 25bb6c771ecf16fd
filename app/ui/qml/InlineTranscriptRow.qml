import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// One line of a saved transcript under the player: the speaker column (dot, label, where the
// line starts), which opens the rename popover, and the line's text, a click on which moves the
// player to the line's start. The line being heard has a light blue background. A line naming
// untranscribed seconds draws as the model's look says: no dot, its label whole.
Rectangle {
    id: row

    required property int index
    required property string lineId
    required property string text
    required property string displayLabel
    required property string timeText
    required property color dotColor
    required property bool showsDot
    required property color labelColor
    required property bool labelWraps
    required property color textColor
    required property bool canRename
    required property bool isActive

    signal tapped
    // A confirmed rename: the new name and the popover's scope (0 all, 1 this line).
    signal renameConfirmed(string name, int scope)

    implicitHeight: layout.implicitHeight + 20
    radius: 6
    color: isActive ? Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.1) : "transparent"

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
            objectName: "savedSpeakerColumn"
            Layout.preferredWidth: 96
            Layout.alignment: Qt.AlignTop
            // Not over the popover it opened.
            tooltip: row.canRename && !renameLoader.active ? qsTrId("speaker.rename.tooltip") : ""
            onClicked: if (row.canRename) renameLoader.active = true

            contentItem: ColumnLayout {
                spacing: 4
                RowLayout {
                    spacing: 6
                    Layout.maximumWidth: 96
                    Rectangle {
                        objectName: "savedLineDot"
                        visible: row.showsDot
                        Layout.preferredWidth: 9
                        Layout.preferredHeight: 9
                        radius: 4.5
                        color: row.dotColor
                    }
                    Label {
                        objectName: "savedLineLabel"
                        Layout.maximumWidth: row.showsDot ? 96 - 15 : 96
                        text: row.displayLabel
                        textFormat: Text.PlainText
                        wrapMode: row.labelWraps ? Text.Wrap : Text.NoWrap
                        maximumLineCount: row.labelWraps ? 2 : 1
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: row.labelColor
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                }
                Label {
                    objectName: "savedLineTime"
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
                    currentLabel: row.displayLabel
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

        // The text: a click moves the player to the line's start (playing on if it plays); a drag
        // selects.
        TextEdit {
            id: lineText
            objectName: "savedLineText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            // The extra spacing belongs between lines, not under the last one.
            Layout.preferredHeight: implicitHeight - lineSpacing.trailingSpace
            text: row.text
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.pixelSize: 16
            color: row.textColor

            ExtraLineSpacing {
                id: lineSpacing
                document: lineText.textDocument
                spacing: 3
            }
            // A click gives the text the focus for its selection, not the window's keys.
            ReadOnlyTextKeys {
                item: lineText
            }
            TapHandler {
                onTapped: row.tapped()
            }
        }
    }
}

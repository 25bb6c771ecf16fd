import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// One saved transcript in the sidebar: its title with the recording mark and the re-labelling
// spinner, and its summary or preview. A click selects it; a secondary click opens its menu.
AbstractButton {
    id: row

    required property HistoryListModel rows
    required property int index
    required property string title
    required property string detailText
    required property bool hasRecording
    required property bool isRelabelling
    required property bool isSelected

    objectName: "historyRow"
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    onClicked: rows.select(index)

    background: Rectangle {
        color: row.isSelected ? Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.08) : "transparent"
    }

    contentItem: ColumnLayout {
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 6

            Label {
                objectName: "historyRowTitle"
                Layout.fillWidth: true
                // Whole pixels, as the layout gives them: a width rounded below the text's
                // fractional one would cut a title that fits.
                Layout.maximumWidth: Math.ceil(implicitWidth)
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 16
                font.weight: Font.Medium
                color: row.isSelected ? Theme.blue : Theme.primaryText
            }
            SymbolIcon {
                objectName: "recordingMark"
                visible: row.hasRecording
                symbol: "waveform"
                size: 11
                color: Theme.blue
            }
            BusyIndicator {
                objectName: "relabellingSpinner"
                visible: row.isRelabelling
                running: visible
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                padding: 0
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: qsTrId("rediarize.inProgress")
            }
            Item {
                Layout.fillWidth: true
            }
        }
        Label {
            objectName: "historyRowDetail"
            Layout.fillWidth: true
            visible: row.detailText.length > 0
            text: row.detailText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            color: Theme.tertiaryText
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }

    Menu {
        id: menu
        objectName: "historyRowMenu"

        MenuItem {
            text: qsTrId("sidebar.openInEditor")
            onTriggered: row.rows.openInEditor(row.index)
        }
        MenuItem {
            text: qsTrId("sidebar.showInFinder")
            onTriggered: row.rows.showInFileManager(row.index)
        }
    }
}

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

        // The title, then the marks after its text. Their places are bindings to the title's
        // width rather than a layout's pass, so no pass left undone when a mark appears can leave
        // one drawn over the title.
        Item {
            id: titleRow
            Layout.fillWidth: true
            implicitHeight: Math.max(title.implicitHeight, row.isRelabelling ? spinner.height : 0,
                                     row.hasRecording ? recordingMark.height : 0)

            readonly property real spacing: 6
            readonly property real marksWidth: (row.hasRecording ? spacing + recordingMark.width : 0)
                                               + (row.isRelabelling ? spacing + spinner.width : 0)

            Label {
                id: title
                objectName: "historyRowTitle"
                anchors.verticalCenter: parent.verticalCenter
                // Whole pixels: a width rounded below the text's fractional one would cut a title
                // that fits. A longer one is cut where the marks begin.
                width: Math.max(0, Math.min(Math.ceil(implicitWidth), titleRow.width - titleRow.marksWidth))
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 16
                font.weight: Font.Medium
                color: row.isSelected ? Theme.blue : Theme.primaryText
            }
            SymbolIcon {
                id: recordingMark
                objectName: "recordingMark"
                visible: row.hasRecording
                x: title.width + titleRow.spacing
                anchors.verticalCenter: parent.verticalCenter
                symbol: "waveform"
                size: 11
                color: Theme.blue
            }
            BusyIndicator {
                id: spinner
                objectName: "relabellingSpinner"
                visible: row.isRelabelling
                running: visible
                x: (row.hasRecording ? recordingMark.x + recordingMark.width : title.width) + titleRow.spacing
                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                padding: 0
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: qsTrId("rediarize.inProgress")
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

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The history sidebar: one row per saved transcript the history lists (narrowed while the search
// holds a query), or the empty state; the account strip is pinned below the list.
Rectangle {
    id: sidebar

    required property ContentView contentView
    readonly property HistoryListModel rows: contentView.historyList

    implicitWidth: 340
    color: Qt.rgba(239 / 255, 241 / 255, 246 / 255, 0.5)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            id: list
            objectName: "historyList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: sidebar.rows.count > 0
            model: sidebar.rows
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            delegate: HistoryRowView {
                width: ListView.view.width
                rows: sidebar.rows
            }
        }

        // The empty state: no saved transcript, or none that matches the search.
        Item {
            objectName: "historyEmpty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: sidebar.rows.count === 0

            Column {
                anchors.centerIn: parent
                spacing: 12

                SymbolIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "doc.text"
                    size: 40
                    color: Theme.tertiaryText
                }
                Label {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTrId("sidebar.empty")
                    font.pixelSize: 16
                    color: Theme.tertiaryText
                }
            }
        }

        AccountSection {
            Layout.fillWidth: true
            contentView: sidebar.contentView
        }
    }
}

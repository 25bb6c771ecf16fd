import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The search overlay: a panel over the dimmed window with the query field and the matching
// transcripts. Typing narrows the list at once, Return opens the first result, a click opens
// one, Escape or a click on the dimmed window closes.
Item {
    id: overlay

    required property ContentView contentView
    readonly property SearchOverlayModel search: contentView.search
    readonly property HistoryListModel rows: contentView.historyList
    readonly property string query: contentView.history.searchQuery

    Shortcut {
        sequence: "Escape"
        enabled: overlay.visible
        onActivated: overlay.search.closeSearch()
    }

    // The dimmed window; a click on it closes.
    Rectangle {
        objectName: "searchDimming"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.3)

        TapHandler {
            onTapped: overlay.search.closeSearch()
        }
    }

    // A soft shadow under the panel, 10 points down.
    Repeater {
        model: 4
        delegate: Rectangle {
            required property int index
            x: panel.x - (index + 1) * 3
            y: panel.y + 10 - (index + 1) * 3
            width: panel.width + (index + 1) * 6
            height: panel.height + (index + 1) * 6
            radius: 14 + (index + 1) * 3
            color: Qt.rgba(0, 0, 0, 0.15 / 4)
        }
    }

    Rectangle {
        id: panel
        objectName: "searchPanel"
        width: 680
        height: content.implicitHeight
        anchors.horizontalCenter: parent.horizontalCenter
        // Centred in the window less 100 points at the bottom.
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: -50
        radius: 14
        color: Theme.controlBackground
        clip: true

        // Clicks on the panel stay on it. A handler that only watches would let them through to the
        // dimmed window behind, which closes the overlay; this area takes them, under the controls.
        MouseArea {
            anchors.fill: parent
        }

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 16
                spacing: 12

                SymbolIcon {
                    symbol: "magnifyingglass"
                    size: 16
                    color: Theme.tertiaryText
                }
                TextField {
                    id: field
                    objectName: "searchField"
                    Layout.fillWidth: true
                    // The field takes the keys as the overlay opens, like a window's first field.
                    focus: true
                    placeholderText: qsTrId("search.placeholder")
                    text: overlay.query
                    font.pixelSize: 17
                    background: null
                    padding: 0
                    onTextEdited: overlay.contentView.history.searchQuery = text
                    onAccepted: overlay.search.submitSearch()
                }
                PlainButton {
                    objectName: "searchClear"
                    visible: overlay.query.length > 0
                    // A click keeps the typing in the field; focus on this button would be lost
                    // as it hides with the emptied query, and the keys would reach nothing.
                    focusPolicy: Qt.NoFocus
                    onClicked: overlay.search.clearQuery()
                    contentItem: SymbolIcon {
                        symbol: "xmark.circle.fill"
                        size: 16
                        color: Theme.tertiaryText
                    }
                }
                Label {
                    text: qsTrId("ESC")
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: Theme.tertiaryText
                    leftPadding: 7
                    rightPadding: 7
                    topPadding: 4
                    bottomPadding: 4
                    background: Rectangle {
                        radius: 4
                        color: Theme.quaternaryFill
                    }
                }
            }

            Divider {
                Layout.fillWidth: true
            }

            Label {
                objectName: "searchEmpty"
                visible: overlay.rows.count === 0
                Layout.fillWidth: true
                topPadding: 28
                bottomPadding: 28
                horizontalAlignment: Text.AlignHCenter
                text: overlay.search.emptyText
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: Theme.tertiaryText
            }

            ListView {
                objectName: "searchResults"
                visible: overlay.rows.count > 0
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(contentHeight, 380)
                model: overlay.rows
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                delegate: SearchResultRow {
                    width: ListView.view.width
                    search: overlay.search
                }
            }
        }
    }
}

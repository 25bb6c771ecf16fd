import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The header row: sidebar toggle, context toggle (while there is context), the search button,
// the status item, the speaker-labelling warning, then the capture control at the trailing end.
Rectangle {
    id: row

    required property ContentView contentView
    readonly property ToolbarModel toolbar: contentView.toolbar

    implicitHeight: content.implicitHeight + 16 + 20
    color: Qt.rgba(247 / 255, 248 / 255, 251 / 255, 1)

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 32
        anchors.topMargin: 16
        anchors.bottomMargin: 20
        spacing: 16

        PlainButton {
            objectName: "sidebarToggle"
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            tooltip: qsTrId("sidebar.toggleTooltip")
            onClicked: row.contentView.toggleSidebar()
            contentItem: Item {
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: "sidebar.left"
                    size: 22
                    color: row.contentView.vm.showSidebar ? Theme.blue : Theme.gray
                }
            }
        }

        PlainButton {
            objectName: "contextToggle"
            visible: row.toolbar.showsContextToggle
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            tooltip: qsTrId("context.historyTab")
            onClicked: row.contentView.toggleContextTab()
            contentItem: Item {
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: "bubble.left.and.text.bubble.right"
                    size: 20
                    color: row.contentView.vm.showContextTab ? Theme.blue : Theme.gray
                }
            }
        }

        PlainButton {
            objectName: "searchButton"
            Layout.preferredWidth: 260
            tooltip: qsTrId("search.tooltip")
            leftPadding: 20
            rightPadding: 20
            topPadding: 11
            bottomPadding: 11
            onClicked: row.contentView.openSearch()
            background: Rectangle {
                radius: height / 2
                color: Theme.quaternaryFill
                opacity: 0.5
            }
            contentItem: RowLayout {
                spacing: 10
                SymbolIcon {
                    symbol: "magnifyingglass"
                    size: 16
                    color: Theme.secondaryText
                }
                Label {
                    text: qsTrId("search.placeholder")
                    font.pixelSize: 17
                    color: Theme.secondaryText
                }
                Item {
                    Layout.fillWidth: true
                }
                Label {
                    text: qsTrId("⌘K")
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: Theme.tertiaryText
                }
            }
        }

        // Loading item.
        RowLayout {
            objectName: "loadingStatus"
            visible: row.toolbar.statusItem === ToolbarModel.StatusItem.loading
            spacing: 8
            BusyIndicator {
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                running: parent.visible
            }
            Label {
                text: row.toolbar.loadingText
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.secondaryText
            }
        }

        // Recording item.
        RowLayout {
            objectName: "recordingStatus"
            visible: row.toolbar.statusItem === ToolbarModel.StatusItem.recording
            spacing: 7
            Loader {
                // A new dot each time the item shows, so its pulse starts afresh.
                active: parent.visible
                sourceComponent: PulsingDot {}
            }
            Label {
                text: qsTrId("capture.rec")
                font.pixelSize: 13
                font.weight: Font.DemiBold
                font.letterSpacing: 1.4
                font.capitalization: Font.AllUppercase
                color: Theme.red
            }
        }

        StatusCapsule {
            objectName: "pausedStatus"
            visible: row.toolbar.statusItem === ToolbarModel.StatusItem.paused
            symbol: "pause.fill"
            text: qsTrId("status.paused")
        }

        StatusCapsule {
            objectName: "diarizationWarning"
            visible: row.toolbar.showsDiarizationWarning
            symbol: "exclamationmark.triangle.fill"
            text: qsTrId("diarization.failed")
            tooltip: row.toolbar.diarizationWarningTooltip
        }

        Item {
            Layout.fillWidth: true
        }

        CaptureControls {
            contentView: row.contentView
        }
    }
}

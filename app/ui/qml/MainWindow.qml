import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The main window: the toolbar row, a divider, then the optional history sidebar beside the
// detail area (the live transcript while nothing else is chosen). The settings sheet, the
// permission alert and the menu commands hang on it. Everything shown comes from `contentView`.
ApplicationWindow {
    id: window

    required property ContentView contentView

    minimumWidth: 900
    // The content keeps its 900 by 600 under the menu bar.
    minimumHeight: 600 + menuBar.implicitHeight
    width: 1024
    height: 720
    title: "Sorabeni"
    color: Theme.controlBackground

    Component.onCompleted: contentView.appear()
    // Closing the window quits, as the menu's command does; while the meeting's last chunks are
    // recognised the window stays and says so.
    onClosing: close => {
        close.accepted = false;
        window.contentView.commandQuit();
    }

    // The menu commands, clicked or by their keys: each publishes its event and does nothing
    // else; quit ends the program (and a running meeting with it).
    menuBar: MenuBar {
        objectName: "menuBar"

        Menu {
            title: "Sorabeni"

            CommandMenuItem {
                objectName: "settingsCommand"
                text: qsTrId("Settings...")
                sequence: "Ctrl+,"
                onRun: window.contentView.commandSettings()
            }
            CommandMenuItem {
                objectName: "quitCommand"
                text: qsTrId("menu.quit")
                sequence: "Ctrl+Q"
                onRun: window.contentView.commandQuit()
            }
        }
        Menu {
            title: qsTrId("menu.file")

            CommandMenuItem {
                objectName: "startStopCommand"
                text: qsTrId("Start / Stop")
                sequence: "Ctrl+R"
                // No meeting starts while the program waits to end.
                enabled: !window.contentView.isQuitting
                onRun: window.contentView.commandStartStop()
            }
            CommandMenuItem {
                objectName: "searchCommand"
                text: qsTrId("Search Transcripts")
                sequence: "Ctrl+K"
                onRun: window.contentView.commandSearch()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ToolbarRow {
            Layout.fillWidth: true
            contentView: window.contentView
        }

        Divider {
            Layout.fillWidth: true
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // The sidebar column and its divider. They move in from, and out to, the leading
            // edge with a fade when the toolbar's toggle changes the flag; any other change
            // shows or hides them at once.
            Item {
                id: sidebarSlot
                objectName: "sidebarSlot"

                // 0 hidden, 1 shown.
                property real reveal: window.contentView.vm.showSidebar ? 1 : 0

                visible: reveal > 0
                opacity: reveal
                clip: true
                Layout.preferredWidth: sidebarRow.implicitWidth * reveal
                Layout.fillHeight: true

                Behavior on reveal {
                    enabled: window.contentView.panelChangeAnimated
                    NumberAnimation {
                        duration: 200
                        easing.type: Easing.InOutQuad
                    }
                }

                RowLayout {
                    id: sidebarRow
                    x: sidebarSlot.width - width
                    width: implicitWidth
                    height: sidebarSlot.height
                    spacing: 0

                    HistorySidebar {
                        objectName: "sidebarColumn"
                        Layout.preferredWidth: 340
                        Layout.fillHeight: true
                        contentView: window.contentView
                    }

                    Divider {
                        vertical: true
                        Layout.fillHeight: true
                    }
                }
            }

            // The detail area: the context tab, else the file preview, else the live pane.
            Item {
                id: detailArea

                readonly property int pane: window.contentView.vm.detailPane

                Layout.fillWidth: true
                Layout.fillHeight: true
                // A toolbar toggle fades the new pane in; other changes swap at once.
                onPaneChanged: if (window.contentView.panelChangeAnimated)
                    paneFade.restart()

                NumberAnimation {
                    id: paneFade
                    target: detailArea
                    property: "opacity"
                    from: 0
                    to: 1
                    duration: 200
                    easing.type: Easing.InOutQuad
                }

                LiveTranscriptPane {
                    anchors.fill: parent
                    visible: detailArea.pane === ContentViewModel.DetailPane.live
                    contentView: window.contentView
                }

                FilePreviewPanel {
                    objectName: "filePreview"
                    anchors.fill: parent
                    visible: detailArea.pane === ContentViewModel.DetailPane.filePreview
                    contentView: window.contentView
                }

                MeetingContextTab {
                    objectName: "contextTab"
                    anchors.fill: parent
                    visible: detailArea.pane === ContentViewModel.DetailPane.context
                    contentView: window.contentView
                }
            }
        }

        StatusLine {
            Layout.fillWidth: true
            contentView: window.contentView
        }
    }

    Loader {
        objectName: "searchOverlay"
        anchors.fill: parent
        active: window.contentView.showSearch
        // Keys reach the overlay's field while it is shown.
        focus: active
        sourceComponent: SearchOverlay {
            contentView: window.contentView
        }
    }

    SettingsSheet {
        contentView: window.contentView
    }

    PermissionAlert {
        contentView: window.contentView
    }

    QuitDialog {
        contentView: window.contentView
    }
}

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
    minimumHeight: 600
    width: 1024
    height: 720
    title: "Sorabeni"
    color: Theme.controlBackground

    Component.onCompleted: contentView.appear()

    // The menu commands: each publishes its event and does nothing else.
    Shortcut {
        sequence: "Ctrl+,"
        context: Qt.ApplicationShortcut
        onActivated: window.contentView.commandSettings()
    }
    Shortcut {
        sequence: "Ctrl+R"
        context: Qt.ApplicationShortcut
        onActivated: window.contentView.commandStartStop()
    }
    Shortcut {
        sequence: "Ctrl+K"
        context: Qt.ApplicationShortcut
        onActivated: window.contentView.commandSearch()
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

            HistorySidebar {
                objectName: "sidebarColumn"
                visible: window.contentView.vm.showSidebar
                Layout.preferredWidth: 340
                Layout.fillHeight: true
                contentView: window.contentView
            }

            Divider {
                visible: window.contentView.vm.showSidebar
                vertical: true
                Layout.fillHeight: true
            }

            // The detail area: the context panel, else the live pane, else the file preview.
            // The context panel and the file preview arrive with their own views; until then
            // their places stay empty.
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true

                LiveTranscriptPane {
                    anchors.fill: parent
                    visible: !window.contentView.vm.showContextTab && !window.contentView.vm.hasSelectedFile
                    contentView: window.contentView
                }
            }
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
}

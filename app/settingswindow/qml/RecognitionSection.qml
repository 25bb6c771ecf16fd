import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Settings

// The fast cloud mode and the on-device model, with the reload that makes a new model count.
Column {
    id: section

    required property SettingsRecognitionModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.recognition")
        description: qsTrId("settings.recognition.hybridDescription")
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.recognition.boost")
        helper: section.viewModel.boostHelperText

        SettingsSwitch {
            objectName: "boostModeSwitch"
            checked: section.viewModel.settings.boostMode
            onToggled: section.viewModel.settings.boostMode = checked
        }
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.recognition.model")

        SettingsPicker {
            objectName: "modelPicker"
            width: parent.width
            model: section.viewModel.models
            currentIndex: section.viewModel.modelIndex
            onActivated: (row) => section.viewModel.chooseModel(row)
        }
    }

    RowLayout {
        width: section.width
        visible: section.viewModel.modelChanged

        Item {
            Layout.fillWidth: true
        }

        AbstractButton {
            objectName: "reloadModelButton"
            horizontalPadding: 16
            verticalPadding: 8
            onClicked: section.viewModel.reloadModel()

            contentItem: Row {
                spacing: 7

                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "arrow.clockwise"
                    size: 13
                    color: "white"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTrId("settings.recognition.reloadModel")
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: "white"
                }
            }

            background: Rectangle {
                radius: height / 2
                gradient: Theme.gradient
            }
        }
    }

    Text {
        width: section.width
        visible: !section.viewModel.modelChanged
                 && section.viewModel.reloadState === SettingsRecognitionModel.ReloadState.none
        text: qsTrId("settings.recognition.restartRequired")
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: SettingsPalette.textTertiary
    }

    // The reload's progress and outcome, in the window that asked for it: a failure in the error
    // colour behind a warning sign, read in full.
    Column {
        id: reloadStatus
        objectName: "modelReloadStatus"
        width: section.width
        spacing: 8
        visible: section.viewModel.reloadState !== SettingsRecognitionModel.ReloadState.none

        readonly property bool failed: section.viewModel.reloadState === SettingsRecognitionModel.ReloadState.failed
        readonly property bool loading: section.viewModel.reloadState === SettingsRecognitionModel.ReloadState.loading

        RowLayout {
            width: parent.width
            spacing: 8

            SymbolIcon {
                objectName: "modelReloadFailureIcon"
                visible: reloadStatus.failed
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
                symbol: "exclamationmark.triangle.fill"
                size: 14
                color: Theme.red
            }
            Text {
                objectName: "modelReloadText"
                Layout.fillWidth: true
                text: section.viewModel.reloadText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: reloadStatus.failed ? Theme.red
                                            : section.viewModel.reloadState === SettingsRecognitionModel.ReloadState.loaded
                                              ? Theme.green : SettingsPalette.textSecondary
            }
        }

        Rectangle {
            objectName: "modelReloadBar"
            visible: reloadStatus.loading
            width: parent.width
            height: 4
            radius: 2
            color: SettingsPalette.divider

            Rectangle {
                objectName: "modelReloadFill"
                width: parent.width * section.viewModel.reloadProgress
                height: parent.height
                radius: 2
                color: Theme.blue
            }
        }
    }
}

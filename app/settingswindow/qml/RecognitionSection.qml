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
        text: qsTrId("settings.recognition.restartRequired")
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: SettingsPalette.textTertiary
    }
}

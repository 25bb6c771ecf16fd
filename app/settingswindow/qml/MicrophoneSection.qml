import QtQuick
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Settings

// Whether and which microphone is captured, and its level test.
Column {
    id: section

    required property SettingsMicrophoneModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.microphone")
        description: qsTrId("settings.microphone.description")
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.mic.includeVoice")
        helper: qsTrId("settings.mic.includeVoiceHelper")

        SettingsSwitch {
            objectName: "micEnabledSwitch"
            checked: section.viewModel.settings.micEnabled
            onToggled: section.viewModel.settings.micEnabled = checked
        }
    }

    FieldRow {
        width: section.width
        visible: section.viewModel.settings.micEnabled
        label: qsTrId("settings.mic.inputDevice")

        SettingsPicker {
            objectName: "micDevicePicker"
            width: parent.width
            model: section.viewModel.micDevices
            currentIndex: section.viewModel.micDeviceIndex
            onActivated: (row) => section.viewModel.chooseMicDevice(row)
        }
    }

    FieldRow {
        width: section.width
        visible: section.viewModel.settings.micEnabled
        label: qsTrId("settings.mic.test")
        helper: qsTrId("settings.mic.testHelper")

        RowLayout {
            width: parent.width
            spacing: 12

            SecondaryButton {
                objectName: "micTestButton"
                text: section.viewModel.micTestButtonText
                onClicked: section.viewModel.toggleMicTest()
            }

            MicLevelBar {
                objectName: "micLevelBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 8
                ratio: section.viewModel.levelRatio
                fillColor: section.viewModel.levelFillColor
            }

            Text {
                Layout.preferredWidth: 48
                text: section.viewModel.micStatusText
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: section.viewModel.micActive ? Theme.green : SettingsPalette.textTertiary
            }
        }
    }

    Text {
        objectName: "micErrorText"
        width: section.width
        visible: section.viewModel.settings.micEnabled && section.viewModel.micTester.errorMessage.length > 0
        text: section.viewModel.micTester.errorMessage
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.red
    }
}

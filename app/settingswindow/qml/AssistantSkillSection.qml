import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Settings

// Whether the coding assistant's skill is installed, and the button that installs it.
Column {
    id: section

    required property SettingsAssistantSkillModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.claudeCode")
        badge: section.viewModel.skillInstalled ? qsTrId("settings.claudeCode.configured") : ""
        description: qsTrId("settings.claudeCode.description")
    }

    Rectangle {
        width: section.width
        implicitHeight: card.implicitHeight + 32
        radius: 11
        color: SettingsPalette.accentSurface
        border.color: SettingsPalette.accentBorder
        border.width: 1

        RowLayout {
            id: card
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            Rectangle {
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                radius: 8
                gradient: Theme.gradient

                Text {
                    anchors.centerIn: parent
                    text: "C"
                    font.pixelSize: 17
                    font.bold: true
                    color: "white"
                }
            }

            Column {
                spacing: 3

                Text {
                    text: qsTrId("settings.claudeCode.title")
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: SettingsPalette.textPrimary
                }
                Text {
                    text: "~/.claude · /sorabeni command"
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: SettingsPalette.accent
                }
            }

            Item {
                Layout.fillWidth: true
            }

            AbstractButton {
                id: install
                objectName: "installSkillButton"
                horizontalPadding: 14
                verticalPadding: 7
                text: section.viewModel.skillInstalled ? qsTrId("settings.claudeCode.reinstall")
                                                       : qsTrId("settings.claudeCode.setup")
                onClicked: section.viewModel.installSkill()

                contentItem: Text {
                    text: install.text
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: section.viewModel.skillInstalled ? SettingsPalette.accent : "white"
                }

                background: Rectangle {
                    radius: 7
                    color: "white"
                    gradient: section.viewModel.skillInstalled ? null : Theme.gradient
                    border.width: section.viewModel.skillInstalled ? 1 : 0
                    border.color: SettingsPalette.accentBorderStrong
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Sorabeni.Settings

// The application's version.
Column {
    id: section

    required property SettingsViewModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: "Sorabeni について"
    }

    Rectangle {
        width: section.width
        implicitHeight: card.implicitHeight + 28
        radius: 10
        color: Qt.rgba(SettingsPalette.surface.r, SettingsPalette.surface.g, SettingsPalette.surface.b, 0.5)

        ColumnLayout {
            id: card
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10

            RowLayout {
                Layout.fillWidth: true

                Text {
                    text: qsTrId("バージョン")
                    font.pixelSize: 13
                    color: SettingsPalette.textSecondary
                }
                Item {
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "versionText"
                    text: section.viewModel.versionText
                    font.family: "monospace"
                    font.pixelSize: 13
                    color: SettingsPalette.textPrimary
                }
            }
        }
    }
}

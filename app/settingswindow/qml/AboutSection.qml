import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Settings

// The application's version and the entry to the open-source licences.
Column {
    id: section

    required property SettingsAboutModel viewModel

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
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pixelSize: 13
                    color: SettingsPalette.textPrimary
                }
            }

            // The licences entry: opens the open-source licence sheet over the window.
            AbstractButton {
                objectName: "licencesEntry"
                Layout.fillWidth: true
                topPadding: 4
                bottomPadding: 4
                onClicked: section.viewModel.showAcknowledgements = true

                contentItem: RowLayout {
                    Text {
                        text: qsTrId("オープンソースライセンス")
                        font.pixelSize: 13
                        color: SettingsPalette.textPrimary
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    SymbolIcon {
                        symbol: "chevron.right"
                        size: 11
                        color: SettingsPalette.textTertiary
                    }
                }
            }
        }
    }
}

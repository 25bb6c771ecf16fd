pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Settings

// The user's terms: a row to add one, and the list with a remove button per entry.
Column {
    id: section

    required property SettingsDictionaryModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.dictionary")
        description: qsTrId("settings.dictionary.description")
    }

    RowLayout {
        width: section.width
        spacing: 10

        SettingsTextField {
            objectName: "dictionaryWordField"
            Layout.fillWidth: true
            placeholderText: qsTrId("settings.dictionary.wordPlaceholder")
            text: section.viewModel.newWord
            onTextEdited: section.viewModel.newWord = text
        }

        SettingsTextField {
            objectName: "dictionaryCategoryField"
            Layout.preferredWidth: 130 + leftPadding + rightPadding
            placeholderText: qsTrId("settings.dictionary.categoryPlaceholder")
            text: section.viewModel.newCategory
            onTextEdited: section.viewModel.newCategory = text
        }

        AbstractButton {
            objectName: "dictionaryAddButton"
            enabled: section.viewModel.canAddDictionaryEntry
            onClicked: section.viewModel.addDictionaryEntry()

            contentItem: SymbolIcon {
                symbol: "plus.circle.fill"
                size: 22
                color: Theme.blue
                opacity: parent.enabled ? 1 : 0.4
            }
        }
    }

    Column {
        width: section.width
        visible: section.viewModel.dictionaryEntries.count > 0
        spacing: 6

        Repeater {
            model: section.viewModel.dictionaryEntries

            Rectangle {
                id: entry

                required property int index
                required property string entryId
                required property string word
                required property string category
                required property bool hasCategory

                width: section.width
                implicitHeight: entryRow.implicitHeight + 18
                radius: 8
                color: Qt.rgba(SettingsPalette.surface.r, SettingsPalette.surface.g, SettingsPalette.surface.b, 0.5)

                RowLayout {
                    id: entryRow
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    spacing: 10

                    // A word or category wider than the row gives way, cut short at its end, so
                    // the remove button stays in the window.
                    Text {
                        objectName: "dictionaryWord" + entry.index
                        Layout.fillWidth: true
                        Layout.minimumWidth: Math.min(implicitWidth, 160)
                        Layout.maximumWidth: implicitWidth
                        text: entry.word
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: SettingsPalette.textPrimary
                    }

                    Rectangle {
                        visible: entry.hasCategory
                        Layout.fillWidth: true
                        Layout.minimumWidth: Math.min(implicitWidth, 80)
                        Layout.maximumWidth: implicitWidth
                        implicitWidth: chip.implicitWidth + 18
                        implicitHeight: chip.implicitHeight + 6
                        radius: height / 2
                        color: SettingsPalette.surface
                        border.width: 1
                        border.color: SettingsPalette.border

                        Text {
                            id: chip
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, Math.max(0, parent.width - 18))
                            text: entry.category
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: SettingsPalette.textSecondary
                        }
                    }

                    Item {
                        Layout.fillWidth: true
                    }

                    AbstractButton {
                        objectName: "dictionaryRemoveButton" + entry.index
                        Layout.minimumWidth: implicitWidth
                        onClicked: section.viewModel.removeDictionaryEntry(entry.entryId)

                        contentItem: SymbolIcon {
                            symbol: "xmark"
                            size: 11
                            color: SettingsPalette.textTertiary
                        }
                    }
                }
            }
        }
    }
}

pragma ComponentBehavior: Bound

import QtQuick
import Sorabeni.Settings

// The spoken language of the meeting, one pill per language.
Column {
    id: section

    required property SettingsChoiceSectionModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.language")
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.language")
        helper: qsTrId("settings.language.helper")

        Row {
            spacing: 6

            Repeater {
                model: section.viewModel.choices

                ChoicePill {
                    required property int index
                    required property string caption
                    objectName: "languagePill" + index
                    text: caption
                    selected: index === section.viewModel.currentIndex
                    onClicked: section.viewModel.choose(index)
                }
            }
        }
    }
}

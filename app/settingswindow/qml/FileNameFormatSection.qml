pragma ComponentBehavior: Bound

import QtQuick
import Sorabeni.Settings

// The file-name pattern, one pill per preset, each captioned by an example.
Column {
    id: section

    required property SettingsChoiceSectionModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.filenameFormat")
        description: qsTrId("settings.filenameFormat.suffix")
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.filenameFormat")

        // One row of pills; with a font wider than the one these sizes were made for, the last
        // pills go onto a second line instead of out of the window.
        Flow {
            width: parent.width
            spacing: 6

            Repeater {
                model: section.viewModel.choices

                ChoicePill {
                    required property int index
                    required property string caption
                    objectName: "fileNamePill" + index
                    text: caption
                    selected: index === section.viewModel.currentIndex
                    onClicked: section.viewModel.choose(index)
                }
            }
        }
    }
}

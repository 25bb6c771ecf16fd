import QtQuick
import Sorabeni.Settings

// The application that opens a transcript.
Column {
    id: section

    required property SettingsChoiceSectionModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.editor")
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.editor.openWith")
        helper: qsTrId("settings.editor.hint")

        SettingsPicker {
            objectName: "editorPicker"
            width: parent.width
            model: section.viewModel.choices
            currentIndex: section.viewModel.currentIndex
            onActivated: (row) => section.viewModel.choose(row)
        }
    }
}

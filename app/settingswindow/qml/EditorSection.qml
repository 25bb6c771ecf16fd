import QtQuick
import Sorabeni.Settings

// The application that opens a transcript.
Column {
    id: section

    required property SettingsEditorModel viewModel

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
            model: section.viewModel.editors
            currentIndex: section.viewModel.editorIndex
            onActivated: (row) => section.viewModel.chooseEditor(row)
        }
    }
}

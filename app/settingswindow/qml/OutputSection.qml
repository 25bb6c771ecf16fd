import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import Sorabeni.Settings

// Where transcripts are written, with the name the next one gets.
Column {
    id: section

    required property SettingsOutputModel viewModel

    objectName: "outputSection"
    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.output")
        description: section.viewModel.outputDescription
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.output")

        RowLayout {
            width: parent.width
            spacing: 10

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: folder.implicitHeight + 16
                radius: 7
                color: SettingsPalette.surface

                Text {
                    id: folder
                    objectName: "outputFolderText"
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    verticalAlignment: Text.AlignVCenter
                    text: section.viewModel.outputFolderText
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.family: "monospace"
                    font.pixelSize: 13
                    color: SettingsPalette.textSecondary
                }
            }

            SecondaryButton {
                objectName: "chooseOutputFolderButton"
                text: qsTrId("settings.output.change")
                onClicked: folderDialog.open()
            }
        }
    }

    FolderDialog {
        id: folderDialog
        objectName: "outputFolderDialog"
        currentFolder: section.viewModel.outputFolderUrl
        onAccepted: section.viewModel.chooseOutputFolder(selectedFolder)
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Settings

// The settings window's content: the sections in one scrolling column, and a bar with the close
// button pinned at the bottom, over which the column scrolls.
Rectangle {
    id: view

    required property SettingsViewModel viewModel

    implicitWidth: 620
    implicitHeight: 820
    color: SettingsPalette.background

    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AlwaysOn
        }

        Column {
            id: column
            x: 28
            width: view.width - 56
            topPadding: 28
            bottomPadding: 24 + bottomBar.height
            spacing: 32

            Text {
                text: qsTrId("settings.title")
                font.pixelSize: 26
                font.bold: true
                color: SettingsPalette.textPrimary
            }

            AssistantSkillSection {
                width: column.width
                viewModel: view.viewModel.assistantSkill
            }
            SectionRule {
                width: column.width
            }
            AccountSection {
                width: column.width
                viewModel: view.viewModel.account
            }
            SectionRule {
                width: column.width
            }
            LanguageSection {
                width: column.width
                viewModel: view.viewModel.language
            }
            SectionRule {
                width: column.width
            }
            MicrophoneSection {
                width: column.width
                viewModel: view.viewModel.microphone
            }
            SectionRule {
                width: column.width
            }
            RecognitionSection {
                width: column.width
                viewModel: view.viewModel.recognition
            }
            SectionRule {
                width: column.width
            }
            OutputSection {
                width: column.width
                viewModel: view.viewModel.output
            }
            SectionRule {
                width: column.width
            }
            RecordingSection {
                width: column.width
                viewModel: view.viewModel.recording
            }
            SectionRule {
                width: column.width
            }
            FileNameFormatSection {
                width: column.width
                viewModel: view.viewModel.fileNameFormat
            }
            SectionRule {
                width: column.width
            }
            EditorSection {
                width: column.width
                viewModel: view.viewModel.editor
            }
            SectionRule {
                width: column.width
            }
            DictionarySection {
                width: column.width
                viewModel: view.viewModel.dictionary
            }
            SectionRule {
                width: column.width
            }
            AboutSection {
                width: column.width
                viewModel: view.viewModel.about
            }
        }
    }

    Rectangle {
        id: bottomBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        implicitHeight: bar.implicitHeight + 28
        // Stands for a thin translucent material: the column stays faintly visible behind it.
        color: Qt.rgba(1, 1, 1, 0.85)

        RowLayout {
            id: bar
            anchors.fill: parent
            anchors.leftMargin: 28
            anchors.rightMargin: 28
            anchors.topMargin: 10
            anchors.bottomMargin: 18

            Item {
                Layout.fillWidth: true
            }

            SecondaryButton {
                objectName: "closeButton"
                horizontalPadding: 16
                verticalPadding: 8
                cornerRadius: 8
                text: qsTrId("settings.close")
                onClicked: view.viewModel.close()
            }
        }
    }

    Shortcut {
        sequence: "Esc"
        onActivated: view.viewModel.close()
    }

    // The licence sheet, made afresh for each showing.
    Loader {
        active: view.viewModel.about.showAcknowledgements
        sourceComponent: AcknowledgementsView {
            Component.onCompleted: open()
            onClosed: view.viewModel.about.showAcknowledgements = false
        }
    }
}

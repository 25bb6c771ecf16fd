import QtQuick
import Sorabeni.Settings

// Whether sessions are recorded, and labelled by speaker live and after the meeting.
Column {
    id: section

    required property SettingsRecordingModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.recording")
        description: qsTrId("settings.recording.description")
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.recording.save")

        SettingsSwitch {
            objectName: "recordAudioSwitch"
            checked: section.viewModel.settings.recordAudio
            onToggled: section.viewModel.settings.recordAudio = checked
        }
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.recording.diarization")
        helper: qsTrId("settings.recording.diarization.note")

        SettingsSwitch {
            objectName: "diarizationSwitch"
            enabled: section.viewModel.diarizationSwitchEnabled
            checked: section.viewModel.settings.speakerDiarizationEnabled
            onToggled: section.viewModel.settings.speakerDiarizationEnabled = checked
        }
    }

    FieldRow {
        width: section.width
        label: qsTrId("settings.recording.rediarize")
        helper: qsTrId("settings.recording.rediarize.note")

        SettingsSwitch {
            objectName: "rediarizationSwitch"
            enabled: section.viewModel.rediarizationSwitchEnabled
            checked: section.viewModel.settings.offlineRediarizationEnabled
            onToggled: section.viewModel.settings.offlineRediarizationEnabled = checked
        }
    }
}

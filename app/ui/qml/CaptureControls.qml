import QtQuick
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The capture control: start when idle (disabled until the model is loaded), pause while
// capturing, and resume, end and new while paused.
Item {
    id: controls

    required property ContentView contentView
    readonly property int face: contentView.toolbar.captureFace

    implicitWidth: face === 0 ? startButton.implicitWidth : face === 1 ? pauseButton.implicitWidth : pausedGroup.implicitWidth
    implicitHeight: face === 0 ? startButton.implicitHeight : face === 1 ? pauseButton.implicitHeight : pausedGroup.implicitHeight

    CaptureButton {
        id: startButton
        objectName: "startButton"
        visible: controls.face === 0
        enabled: controls.contentView.toolbar.startEnabled
        symbol: "play.fill"
        label: qsTrId("capture.start")
        useGradient: true
        onClicked: controls.contentView.startButton()
    }

    CaptureButton {
        id: pauseButton
        objectName: "pauseButton"
        visible: controls.face === 1
        symbol: "pause.fill"
        label: qsTrId("capture.stop")
        fill: Theme.red
        onClicked: controls.contentView.pauseButton()
    }

    RowLayout {
        id: pausedGroup
        visible: controls.face === 2
        spacing: 10

        CaptureButton {
            objectName: "resumeButton"
            small: true
            symbol: "play.fill"
            label: qsTrId("capture.resume")
            useGradient: true
            onClicked: controls.contentView.resumeButton()
        }
        CaptureButton {
            objectName: "endButton"
            small: true
            symbol: "stop.fill"
            label: qsTrId("capture.end")
            foreground: Theme.secondaryText
            fill: Theme.quaternaryFill
            onClicked: controls.contentView.endButton()
        }
        CaptureButton {
            objectName: "newSessionButton"
            small: true
            symbol: "plus"
            label: qsTrId("capture.new")
            foreground: Theme.secondaryText
            fill: Theme.quaternaryFill
            onClicked: controls.contentView.newSessionButton()
        }
    }
}

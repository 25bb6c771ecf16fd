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

    // The face shown: exactly one of the three is visible.
    readonly property Item shownFace: face === ToolbarModel.CaptureFace.start ? startButton
        : face === ToolbarModel.CaptureFace.pause ? pauseButton : pausedGroup

    implicitWidth: shownFace.implicitWidth
    implicitHeight: shownFace.implicitHeight

    CaptureButton {
        id: startButton
        objectName: "startButton"
        visible: controls.face === ToolbarModel.CaptureFace.start
        enabled: controls.contentView.toolbar.startEnabled
        symbol: "play.fill"
        label: qsTrId("capture.start")
        useGradient: true
        onClicked: controls.contentView.startButton()
    }

    CaptureButton {
        id: pauseButton
        objectName: "pauseButton"
        visible: controls.face === ToolbarModel.CaptureFace.pause
        symbol: "pause.fill"
        label: qsTrId("capture.stop")
        fill: Theme.red
        onClicked: controls.contentView.pauseButton()
    }

    RowLayout {
        id: pausedGroup
        visible: controls.face === ToolbarModel.CaptureFace.paused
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

import QtQuick
import Sorabeni.Core

// The recording dot: swells to 1.3 and fades to half, back and forth every 0.8 s.
Rectangle {
    id: dot

    implicitWidth: 7
    implicitHeight: 7
    radius: 3.5
    color: Theme.red

    SequentialAnimation {
        running: true
        loops: Animation.Infinite
        ParallelAnimation {
            NumberAnimation { target: dot; property: "scale"; from: 1; to: 1.3; duration: 800; easing.type: Easing.InOutQuad }
            NumberAnimation { target: dot; property: "opacity"; from: 1; to: 0.5; duration: 800; easing.type: Easing.InOutQuad }
        }
        ParallelAnimation {
            NumberAnimation { target: dot; property: "scale"; from: 1.3; to: 1; duration: 800; easing.type: Easing.InOutQuad }
            NumberAnimation { target: dot; property: "opacity"; from: 0.5; to: 1; duration: 800; easing.type: Easing.InOutQuad }
        }
    }
}

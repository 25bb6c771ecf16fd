import QtQuick
import Sorabeni.Settings

// The microphone level: a track and a fill from the leading edge; the view model gives how much
// is filled and in which colour.
Item {
    id: bar

    property real ratio
    property color fillColor

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: SettingsPalette.divider
    }

    Rectangle {
        objectName: "micLevelFill"
        height: bar.height
        width: bar.width * bar.ratio
        radius: 4
        color: bar.fillColor

        Behavior on width {
            NumberAnimation {
                duration: 50
                easing.type: Easing.Linear
            }
        }
        Behavior on color {
            ColorAnimation {
                duration: 50
                easing.type: Easing.Linear
            }
        }
    }
}

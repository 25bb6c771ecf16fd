import QtQuick
import Sorabeni.Core

// The green "done" capsule beside a section title.
Rectangle {
    id: badge

    property string text

    implicitWidth: label.implicitWidth + 18
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(Theme.green.r, Theme.green.g, Theme.green.b, 0.12)

    Text {
        id: label
        anchors.centerIn: parent
        text: "\u25CF " + badge.text
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: Theme.green
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core

// One capsule button of the capture control: a symbol and a text on the theme gradient or a
// plain fill. The large form (start, pause) and the small one (resume, end, new) differ in size.
AbstractButton {
    id: button

    required property string symbol
    required property string label
    property bool small: false
    property bool useGradient: false
    property color fill: "transparent"
    property color foreground: "white"

    leftPadding: small ? 20 : 28
    rightPadding: small ? 20 : 28
    topPadding: small ? 10 : 12
    bottomPadding: small ? 10 : 12
    opacity: enabled ? 1 : 0.4

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            visible: button.useGradient
            gradient: Theme.gradient
        }
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            visible: !button.useGradient
            color: button.fill
        }
    }
    contentItem: RowLayout {
        spacing: button.small ? 6 : 8
        SymbolIcon {
            symbol: button.symbol
            size: button.small ? 13 : 15
            color: button.foreground
        }
        Label {
            text: button.label
            textFormat: Text.PlainText
            font.pixelSize: button.small ? 15 : 17
            font.weight: Font.Medium
            color: button.foreground
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core

// An orange capsule with a symbol and a short text (the paused state, the labelling warning).
Control {
    id: capsule

    required property string symbol
    required property string text
    property string tooltip

    leftPadding: 10
    rightPadding: 10
    topPadding: 5
    bottomPadding: 5
    hoverEnabled: true
    ToolTip.visible: tooltip.length > 0 && hovered
    ToolTip.text: tooltip

    background: Rectangle {
        radius: height / 2
        color: Qt.rgba(Theme.orange.r, Theme.orange.g, Theme.orange.b, 0.12)
    }
    contentItem: RowLayout {
        spacing: 5
        SymbolIcon {
            symbol: capsule.symbol
            size: 11
            color: Theme.orange
        }
        Label {
            text: capsule.text
            textFormat: Text.PlainText
            font.pixelSize: 12
            font.weight: Font.Medium
            color: Theme.orange
        }
    }
}

import QtQuick
import Sorabeni.Settings

// A section's title and, when a badge text is given, its success badge.
Row {
    id: header

    property string title
    property string badge

    spacing: 10

    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: header.title
        textFormat: Text.PlainText
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: SettingsPalette.textPrimary
    }

    StatusBadge {
        anchors.verticalCenter: parent.verticalCenter
        visible: header.badge.length > 0
        text: header.badge
    }
}

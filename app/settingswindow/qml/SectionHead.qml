import QtQuick
import Sorabeni.Settings

// The head of a section: its header row and, when given, its explanation below it.
Column {
    id: head

    property string title
    property string badge
    property string description

    spacing: 6

    SectionHeader {
        title: head.title
        badge: head.badge
    }

    Text {
        width: head.width
        visible: head.description.length > 0
        text: head.description
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        lineHeight: 1.15
        font.pixelSize: 13
        color: SettingsPalette.textSecondary
    }
}

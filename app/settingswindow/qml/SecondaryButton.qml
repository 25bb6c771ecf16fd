import QtQuick
import QtQuick.Controls
import Sorabeni.Settings

// A plain button with the secondary look: semibold text on a light, outlined rounded rectangle.
AbstractButton {
    id: button

    property real cornerRadius: 7

    horizontalPadding: 14
    verticalPadding: 7

    contentItem: Text {
        text: button.text
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: SettingsPalette.textPrimary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        radius: button.cornerRadius
        color: SettingsPalette.surface
        border.color: SettingsPalette.border
        border.width: 1
    }
}

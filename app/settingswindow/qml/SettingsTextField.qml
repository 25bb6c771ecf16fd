import QtQuick
import QtQuick.Controls
import Sorabeni.Settings

// A plain text field on a light, outlined rounded rectangle.
TextField {
    leftPadding: 12
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
    font.pixelSize: 14
    color: SettingsPalette.textPrimary
    placeholderTextColor: SettingsPalette.textTertiary

    background: Rectangle {
        radius: 7
        color: SettingsPalette.surface
        border.width: 1
        border.color: SettingsPalette.border
    }
}

import QtQuick
import QtQuick.Controls
import Sorabeni.Settings

// One option of a row of pills; whether it is selected comes from the caller.
AbstractButton {
    id: pill

    property bool selected

    horizontalPadding: 14
    verticalPadding: 7

    contentItem: Text {
        text: pill.text
        font.pixelSize: 13
        font.weight: pill.selected ? Font.DemiBold : Font.Normal
        color: pill.selected ? SettingsPalette.textPrimary : SettingsPalette.textSecondary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Rectangle {
        radius: 7
        color: pill.selected ? SettingsPalette.divider : SettingsPalette.surface
        border.width: 1
        border.color: pill.selected ? SettingsPalette.borderStrong : "transparent"
    }
}

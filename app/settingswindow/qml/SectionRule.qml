import QtQuick
import Sorabeni.Settings

// The rule between two sections.
Rectangle {
    height: 1
    color: SettingsPalette.divider
}

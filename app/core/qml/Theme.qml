pragma Singleton

import QtQuick
import Sorabeni.Core

// The shared theme of every window: use `Theme.gradient` for prominent actions and progress,
// `Theme.red`, `Theme.green`, `Theme.orange` and `Theme.blue` for status, and the text and fill
// levels for everything else. The values come from C++ (ThemeColors).
QtObject {
    readonly property color red: ThemeColors.red
    readonly property color green: ThemeColors.green
    readonly property color orange: ThemeColors.orange
    readonly property color blue: ThemeColors.blue
    readonly property color gray: ThemeColors.gray
    readonly property color primaryText: ThemeColors.primaryText
    readonly property color secondaryText: ThemeColors.secondaryText
    readonly property color tertiaryText: ThemeColors.tertiaryText
    readonly property color quaternaryText: ThemeColors.quaternaryText
    readonly property color quaternaryFill: ThemeColors.quaternaryFill
    readonly property color controlBackground: ThemeColors.controlBackground

    // Leading to trailing edge, four evenly spaced stops. One object shared by every user.
    readonly property Gradient gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: ThemeColors.gradientStops[0] }
        GradientStop { position: 1 / 3; color: ThemeColors.gradientStops[1] }
        GradientStop { position: 2 / 3; color: ThemeColors.gradientStops[2] }
        GradientStop { position: 1; color: ThemeColors.gradientStops[3] }
    }
}

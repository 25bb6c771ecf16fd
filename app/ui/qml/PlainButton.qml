import QtQuick
import QtQuick.Controls

// A button that draws only its content (no bezel, no highlight), with an optional tooltip.
AbstractButton {
    id: button

    property string tooltip

    hoverEnabled: true
    ToolTip.visible: tooltip.length > 0 && hovered
    ToolTip.text: tooltip
    ToolTip.delay: 600
}

import QtQuick
import QtQuick.Controls

// A button that draws only its content (no bezel, no highlight), with an optional tooltip.
AbstractButton {
    id: button

    property string tooltip

    hoverEnabled: true

    // A tooltip of its own rather than the window's shared one: the shared one, asked to show
    // after its delay while its text was still empty (the text and the wish to show it change
    // together, as when a popover it hid for closes), opens as an empty box and stays.
    ToolTip {
        visible: button.tooltip.length > 0 && button.hovered
        text: button.tooltip
        delay: 600
    }
}

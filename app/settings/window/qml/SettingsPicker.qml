import QtQuick
import QtQuick.Controls

// A pop-up picker over a list of choices (value and caption); the caller binds the selected row
// and handles a choice.
ComboBox {
    textRole: "caption"
    valueRole: "value"
    font.pixelSize: 14
}

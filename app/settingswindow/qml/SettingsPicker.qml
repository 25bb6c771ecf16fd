pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls

// A pop-up picker over a list of choices (value and caption); the caller binds the selected row
// and handles a choice.
ComboBox {
    id: picker

    textRole: "caption"
    valueRole: "value"
    font.pixelSize: 14

    // Captions include device names, which come from the devices themselves: the list shows them
    // as plain text, since the style's own item would read markup in them as rich text.
    delegate: MenuItem {
        id: choice

        required property int index
        required property string caption

        width: ListView.view.width
        text: caption
        font.pixelSize: picker.font.pixelSize
        font.weight: picker.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: picker.highlightedIndex === index
        hoverEnabled: picker.hoverEnabled

        contentItem: Text {
            text: choice.caption
            textFormat: Text.PlainText
            font: choice.font
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            color: choice.down || choice.highlighted ? choice.palette.highlightedText : choice.palette.text
        }
    }
}

import QtQuick

// A 1-point rule of 2-point dashes 3 points apart, in the divider colour.
Image {
    height: 1
    fillMode: Image.Tile
    horizontalAlignment: Image.AlignLeft
    source: "dash.svg"
}

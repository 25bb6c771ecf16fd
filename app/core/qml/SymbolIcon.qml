import QtQuick
import QtQuick.Controls.impl
import Sorabeni.Core

// A system symbol drawn from the program's own icons, tinted with `color`, `size` points square.
IconImage {
    required property string symbol
    property real size: 16

    source: SymbolIcons.source(symbol)
    sourceSize: Qt.size(size, size)
    width: size
    height: size
    color: Theme.primaryText
}

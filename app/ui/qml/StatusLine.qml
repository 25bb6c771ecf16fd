import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The window's status line: what the session reports (a failed write, a backlog of chunks, a
// capture that ended, the session's state), each condition until it clears. Hidden while there is
// nothing to say.
ColumnLayout {
    id: statusLine

    required property ContentView contentView
    readonly property string message: contentView.appState.statusMessage

    visible: message.length > 0
    spacing: 0

    Divider {
        Layout.fillWidth: true
    }

    Label {
        objectName: "statusLineText"
        Layout.fillWidth: true
        leftPadding: 16
        rightPadding: 16
        topPadding: 5
        bottomPadding: 5
        text: statusLine.message
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 12
        color: Theme.secondaryText
    }
}

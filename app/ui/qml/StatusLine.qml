import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The window's status line: what the session reports (a failed write, a backlog of chunks, a
// capture that ended, a model that could not be loaded, the session's state), each condition
// until it clears. Failures come first, in the error colour behind a warning sign, so they are not
// read as news; the rest follows in grey. Hidden while there is nothing to say. A text too long for
// its lines is cut; hovering shows it whole in a tooltip, and a click opens the line to show
// every text whole (another click closes it). News that nothing else clears has a close button.
ColumnLayout {
    id: statusLine

    required property ContentView contentView
    readonly property StatusLineModel model: contentView.statusLine

    visible: model.isShown
    spacing: 0

    Divider {
        Layout.fillWidth: true
    }

    Rectangle {
        objectName: "statusLineBar"
        Layout.fillWidth: true
        implicitHeight: row.implicitHeight + 10
        color: statusLine.model.hasFailure ? Qt.rgba(Theme.red.r, Theme.red.g, Theme.red.b, 0.08)
                                           : "transparent"

        readonly property bool cut: failureLabel.truncated || informationLabel.truncated

        HoverHandler {
            id: hover
        }
        TapHandler {
            onTapped: statusLine.model.toggleExpanded()
        }
        ToolTip {
            objectName: "statusLineTooltip"
            visible: hover.hovered && parent.cut && !statusLine.model.expanded
            delay: 400
            text: statusLine.model.wholeText
            width: Math.min(implicitWidth, statusLine.width - 32)
            contentItem: Text {
                text: statusLine.model.wholeText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.primaryText
            }
        }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            anchors.topMargin: 5
            anchors.bottomMargin: 5
            spacing: 8

            SymbolIcon {
                objectName: "statusLineFailureIcon"
                visible: statusLine.model.hasFailure
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
                symbol: "exclamationmark.triangle.fill"
                size: 14
                color: Theme.red
            }
            // A failure is read in full: it wraps rather than being cut.
            Label {
                id: failureLabel
                objectName: "statusLineFailure"
                visible: statusLine.model.hasFailure
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: statusLine.model.failureText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: statusLine.model.failureLineLimit
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.red
            }
            Label {
                id: informationLabel
                objectName: "statusLineText"
                visible: text.length > 0
                Layout.fillWidth: !statusLine.model.hasFailure
                Layout.maximumWidth: statusLine.model.hasFailure ? row.width * 0.4 : Number.POSITIVE_INFINITY
                Layout.alignment: Qt.AlignTop
                text: statusLine.model.informationText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: statusLine.model.informationLineLimit
                font.pixelSize: 12
                color: Theme.secondaryText
            }
            // News the user may close: a model standing in or not in use, an opener that failed.
            PlainButton {
                objectName: "statusLineCloseButton"
                visible: statusLine.model.canClose
                Layout.alignment: Qt.AlignTop
                focusPolicy: Qt.NoFocus
                tooltip: qsTrId("status.closeNews")
                onClicked: statusLine.model.closeNews()
                contentItem: SymbolIcon {
                    symbol: "xmark"
                    size: 14
                    color: Theme.secondaryText
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The preview of a saved transcript: with a recording, the player bar over the timed lines (or
// over the plain text while none could be timed); without one, the file's lines as text and the
// summary card. Close and open-in-editor float in the lower trailing corner.
ColumnLayout {
    id: panel

    required property ContentView contentView
    readonly property ContentViewModel vm: contentView.vm
    readonly property bool hasPlayer: vm.inlinePlayer !== null
    readonly property bool showsTimedLines: hasPlayer && contentView.inlineLines.count > 0

    spacing: 0

    InlinePlayerBar {
        objectName: "playerBar"
        visible: panel.hasPlayer
        Layout.fillWidth: true
        player: panel.vm.inlinePlayer
    }

    Divider {
        visible: panel.hasPlayer
        Layout.fillWidth: true
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        InlineTranscriptList {
            anchors.fill: parent
            visible: panel.showsTimedLines
            contentView: panel.contentView
        }

        // The text view: every line of the file verbatim, then the summary card.
        ListView {
            id: textView
            objectName: "textView"
            anchors.fill: parent
            visible: !panel.showsTimedLines
            model: panel.vm.selectedFileLines
            spacing: 4
            leftMargin: 24
            rightMargin: 24
            topMargin: 24
            bottomMargin: 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AlwaysOn
            }

            // The extra spacing belongs between lines, not under the last one.
            delegate: Item {
                id: fileLine
                required property string modelData
                width: textView.width - textView.leftMargin - textView.rightMargin
                height: lineText.implicitHeight - lineSpacing.trailingSpace

                TextEdit {
                    id: lineText
                    objectName: "fileLineText"
                    width: parent.width
                    text: fileLine.modelData
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    font.pixelSize: 16
                    color: Theme.primaryText

                    ExtraLineSpacing {
                        id: lineSpacing
                        document: lineText.textDocument
                        spacing: 3
                    }
                    // A click gives the text the focus for its selection, not the window's keys.
                    ReadOnlyTextKeys {
                        item: lineText
                    }
                }
            }

            footer: Item {
                width: textView.width - textView.leftMargin - textView.rightMargin
                height: summary.visible ? summary.implicitHeight + 16 : 0
                SummaryView {
                    id: summary
                    objectName: "summaryCard"
                    visible: textView.count > 0
                    y: 16
                    width: parent.width
                }
            }
        }

        RowLayout {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 28
            spacing: 10

            PlainButton {
                id: closeButton
                objectName: "closePreviewButton"
                leftPadding: 14
                rightPadding: 14
                topPadding: 8
                bottomPadding: 8
                onClicked: panel.vm.closePreview()
                background: Rectangle {
                    radius: height / 2
                    color: Theme.controlBackground
                    border.color: Qt.rgba(0, 0, 0, 0.08)
                }
                contentItem: RowLayout {
                    spacing: 5
                    SymbolIcon {
                        symbol: "xmark"
                        size: 11
                    }
                    Label {
                        text: qsTrId("filePreview.close")
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: Theme.primaryText
                    }
                }
            }

            PlainButton {
                objectName: "openInEditorButton"
                visible: panel.vm.hasSelectedFile
                leftPadding: 14
                rightPadding: 14
                topPadding: 8
                bottomPadding: 8
                onClicked: panel.contentView.openSelectedFileInEditor()
                background: Rectangle {
                    radius: height / 2
                    gradient: Theme.gradient
                }
                contentItem: RowLayout {
                    spacing: 5
                    SymbolIcon {
                        symbol: "arrow.up.right.square"
                        size: 12
                        color: "white"
                    }
                    Label {
                        text: qsTrId("filePreview.openInEditor")
                        font.pixelSize: 12
                        font.weight: Font.Medium
                        color: "white"
                    }
                }
            }
        }
    }
}

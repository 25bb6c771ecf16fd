import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The meeting-context tab: the earlier answers, newest first, each with the span of the lines it
// covers; an empty state while there are none; clear and close at the bottom.
ColumnLayout {
    id: tab

    required property ContentView contentView
    readonly property ContentViewModel vm: contentView.vm
    readonly property var cards: vm.contextHistoryCards

    spacing: 0

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true

        ColumnLayout {
            objectName: "contextHistoryEmpty"
            anchors.fill: parent
            visible: tab.cards.length === 0
            spacing: 12

            Item {
                Layout.fillHeight: true
            }
            SymbolIcon {
                Layout.alignment: Qt.AlignHCenter
                symbol: "bubble.left.and.text.bubble.right"
                size: 40
                color: Theme.quaternaryText
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: qsTrId("context.historyEmpty")
                font.pixelSize: 16
                color: Theme.tertiaryText
            }
            Item {
                Layout.fillHeight: true
            }
        }

        ListView {
            id: list
            objectName: "contextHistoryList"
            anchors.fill: parent
            visible: tab.cards.length > 0
            model: tab.cards
            spacing: 12
            leftMargin: 28
            rightMargin: 28
            topMargin: 28
            bottomMargin: 28
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AlwaysOn
            }

            delegate: Rectangle {
                required property var modelData
                width: list.width - list.leftMargin - list.rightMargin
                implicitHeight: cardColumn.implicitHeight + 32
                radius: 10
                color: Theme.controlBackground
                border.color: Qt.rgba(0, 0, 0, 0.06)

                ColumnLayout {
                    id: cardColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6

                    Label {
                        objectName: "contextTimeLabel"
                        text: modelData.timeLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        font.family: "monospace"
                        color: Theme.blue
                    }
                    TextEdit {
                        id: entryText
                        Layout.fillWidth: true
                        text: modelData.text
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.pixelSize: 15
                        color: Theme.primaryText

                        // A click gives the text the focus for its selection, not the window's keys.
                        ReadOnlyTextKeys {
                            item: entryText
                        }
                    }
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 28
        Layout.rightMargin: 28
        Layout.bottomMargin: 16
        spacing: 10

        Item {
            Layout.fillWidth: true
        }
        ContextTabButton {
            objectName: "clearContextHistoryButton"
            visible: tab.cards.length > 0
            text: qsTrId("context.clearHistory")
            onClicked: tab.vm.clearContextHistory()
        }
        ContextTabButton {
            objectName: "closeContextTabButton"
            text: qsTrId("filePreview.close")
            onClicked: tab.contentView.closeContextTab()
        }
    }

    component ContextTabButton: PlainButton {
        id: button
        leftPadding: 14
        rightPadding: 14
        topPadding: 8
        bottomPadding: 8
        background: Rectangle {
            radius: height / 2
            color: Theme.quaternaryFill
        }
        contentItem: Label {
            text: button.text
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.secondaryText
        }
    }
}

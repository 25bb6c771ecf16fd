import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core

// The open-source licence sheet: a card per package the program is built with, each with its
// copyright line and a link to its licence. Closed by its button or Escape.
Popup {
    id: sheet

    objectName: "acknowledgementsView"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 520
    height: 580
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    Acknowledgements {
        id: acknowledgements
    }

    background: Rectangle {
        color: sheet.palette.window
        radius: 10
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 14
            Layout.bottomMargin: 14

            Label {
                text: qsTrId("オープンソースライセンス")
                font.pixelSize: 17
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Item {
                Layout.fillWidth: true
            }
            AbstractButton {
                objectName: "acknowledgementsClose"
                onClicked: sheet.close()
                contentItem: SymbolIcon {
                    symbol: "xmark.circle.fill"
                    size: 18
                    color: Theme.secondaryText
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Qt.rgba(0, 0, 0, 0.1)
        }

        ScrollView {
            objectName: "acknowledgementsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            ColumnLayout {
                width: parent.width
                spacing: 14

                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: 20
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.bottomMargin: 4
                    text: qsTrId("Sorabeni は以下のオープンソースソフトウェアを使用しています。各プロジェクトの著作権者と貢献者に感謝します。")
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }

                Repeater {
                    model: acknowledgements.licenses

                    delegate: Rectangle {
                        id: card

                        required property var modelData

                        objectName: "licenseCard"
                        Layout.fillWidth: true
                        Layout.leftMargin: 20
                        Layout.rightMargin: 20
                        implicitHeight: lines.implicitHeight + 24
                        radius: 8
                        color: Theme.controlBackground

                        ColumnLayout {
                            id: lines
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 4

                            Label {
                                Layout.fillWidth: true
                                text: card.modelData.name
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 14
                                font.weight: Font.DemiBold
                                color: Theme.primaryText
                            }
                            Label {
                                Layout.fillWidth: true
                                text: card.modelData.copyright
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                                color: Theme.secondaryText
                            }
                            Label {
                                Layout.fillWidth: true
                                textFormat: Text.StyledText
                                text: "<a href=\"" + card.modelData.url + "\">" + card.modelData.licenseName + "</a>"
                                linkColor: Theme.blue
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                                onLinkActivated: link => Qt.openUrlExternally(link)
                            }
                        }
                    }
                }

                Item {
                    implicitHeight: 6
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core

// The place of a transcript's summary in the file preview: says that summaries are coming.
Rectangle {
    implicitWidth: card.implicitWidth + 40
    implicitHeight: card.implicitHeight + 40
    radius: 12
    color: Theme.controlBackground

    ColumnLayout {
        id: card
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12

        RowLayout {
            Label {
                text: qsTrId("summary.title")
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Label {
                text: qsTrId("summary.comingSoon")
                leftPadding: 8
                rightPadding: 8
                topPadding: 3
                bottomPadding: 3
                font.pixelSize: 11
                font.weight: Font.Medium
                color: Theme.secondaryText
                background: Rectangle {
                    radius: height / 2
                    color: Theme.quaternaryFill
                }
            }
            Item {
                Layout.fillWidth: true
            }
        }
        Label {
            Layout.fillWidth: true
            text: qsTrId("summary.comingSoonDescription")
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.secondaryText
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// One result of the search: the document mark, the title and its summary or preview, and the
// open arrow. A click opens the transcript.
AbstractButton {
    id: row

    required property SearchOverlayModel search
    required property int index
    required property string title
    required property string detailText

    objectName: "searchResult"
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    hoverEnabled: true
    onClicked: search.openSearchResult(index)

    contentItem: RowLayout {
        spacing: 14

        Rectangle {
            implicitWidth: 32
            implicitHeight: 32
            radius: 16
            color: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.15)

            SymbolIcon {
                anchors.centerIn: parent
                symbol: "doc.text"
                size: 14
                color: Theme.blue
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            Label {
                objectName: "searchResultTitle"
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.primaryText
            }
            Label {
                Layout.fillWidth: true
                visible: row.detailText.length > 0
                text: row.detailText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 11
                color: Theme.tertiaryText
            }
        }
        SymbolIcon {
            symbol: "arrow.up.right"
            size: 12
            color: Theme.tertiaryText
        }
    }
}

import QtQuick
import QtQuick.Layouts
import Sorabeni.Settings

// One setting: its name (and helper text) in a 160-point column, its control beside it, and a
// dashed separator under the row.
Column {
    id: row

    property string label
    property string helper
    default property alias content: control.data

    spacing: 14

    RowLayout {
        width: row.width
        spacing: 20

        Column {
            Layout.preferredWidth: 160
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            Layout.bottomMargin: 2
            spacing: 4

            Text {
                width: 160
                text: row.label
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: SettingsPalette.textPrimary
            }
            Text {
                width: 160
                visible: row.helper.length > 0
                text: row.helper
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.15
                font.pixelSize: 12
                color: SettingsPalette.textTertiary
            }
        }

        Item {
            id: control
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 2
            Layout.bottomMargin: 2
            implicitHeight: childrenRect.height
        }
    }

    DashedLine {
        width: row.width
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core

// A menu command: its title, its keyboard shortcut shown beside it and active while the menu is
// closed, and one action for both.
MenuItem {
    id: item

    required property string sequence

    // Both the click and the key run this.
    signal run

    onTriggered: item.run()

    Shortcut {
        id: shortcut
        sequence: item.sequence
        context: Qt.ApplicationShortcut
        // A command that cannot run now takes no key either.
        enabled: item.enabled
        onActivated: item.run()
    }

    contentItem: RowLayout {
        spacing: 24

        Label {
            text: item.text
            textFormat: Text.PlainText
            font: item.font
            color: Theme.primaryText
        }
        Item {
            Layout.fillWidth: true
        }
        Label {
            text: shortcut.nativeText
            textFormat: Text.PlainText
            font: item.font
            color: Theme.secondaryText
        }
    }
}

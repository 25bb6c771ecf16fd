import QtQuick
import QtQuick.Controls
import Sorabeni.Core
import Sorabeni.Ui

// The saved lines under the player. The line being heard is highlighted and, whenever it
// changes with playback, scrolled to the middle in 0.2 s; a scroll by hand stays until then.
ListView {
    id: list

    required property ContentView contentView

    objectName: "inlineList"
    model: contentView.inlineLines
    spacing: 4
    leftMargin: 20
    rightMargin: 20
    topMargin: 20
    bottomMargin: 20
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        policy: ScrollBar.AlwaysOn
    }

    delegate: InlineTranscriptRow {
        width: list.width - list.leftMargin - list.rightMargin
        onTapped: list.model.seekToRow(index)
        onRenameConfirmed: (name, scope) => list.contentView.renameSavedSpeaker(lineId, displayLabel, name, scope)
    }

    Connections {
        target: list.model
        function onActiveLineMoved(row) {
            const from = list.contentY;
            list.positionViewAtIndex(row, ListView.Center);
            const to = list.contentY;
            list.contentY = from;
            scrollAnimation.to = to;
            scrollAnimation.restart();
        }
    }
    NumberAnimation {
        id: scrollAnimation
        target: list
        property: "contentY"
        duration: 200
        easing.type: Easing.OutCubic
    }
}

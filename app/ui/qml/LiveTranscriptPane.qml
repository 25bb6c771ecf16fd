import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The live transcript: while the session has no line, the model's state (loading with its
// progress, failed with a retry, or ready); then the list of lines, which follows the newest
// while the user leaves it at its end (LiveListFollow).
Item {
    id: pane

    required property ContentView contentView
    readonly property LiveTranscriptPaneModel model: contentView.pane

    ColumnLayout {
        objectName: "statusBlock"
        anchors.fill: parent
        visible: !pane.model.hasLines
        spacing: 16

        Item {
            Layout.fillHeight: true
        }

        SymbolIcon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "waveform"
            size: 64
            color: Theme.quaternaryText
        }

        // Failure block.
        ColumnLayout {
            objectName: "failureBlock"
            visible: pane.model.statusBlock === LiveTranscriptPaneModel.StatusBlock.failure
            Layout.alignment: Qt.AlignHCenter
            spacing: 12

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: qsTrId("モデルの読み込みに失敗しました")
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
            Label {
                objectName: "failureMessage"
                visible: pane.model.failureMessage.length > 0
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 360
                text: pane.model.failureMessage
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 13
                color: Theme.secondaryText
            }
            // A retry that failed at once with the same reason still says that it ran.
            Label {
                objectName: "retryFailureText"
                visible: pane.model.retryFailureText.length > 0
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 360
                text: pane.model.retryFailureText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 12
                color: Theme.orange
            }
            AbstractButton {
                id: retryButton
                objectName: "retryButton"
                Layout.alignment: Qt.AlignHCenter
                leftPadding: 18
                rightPadding: 18
                topPadding: 8
                bottomPadding: 8
                onClicked: pane.contentView.retryModelLoad()
                background: Rectangle {
                    radius: 7
                    color: retryButton.pressed ? Qt.darker(Theme.blue, 1.15) : Theme.blue
                }
                contentItem: RowLayout {
                    spacing: 6
                    SymbolIcon {
                        symbol: "arrow.clockwise"
                        size: 14
                        color: "white"
                    }
                    Label {
                        text: qsTrId("再試行")
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
            }
        }

        // Ready block.
        Label {
            objectName: "readyText"
            visible: pane.model.statusBlock === LiveTranscriptPaneModel.StatusBlock.ready
            Layout.alignment: Qt.AlignHCenter
            text: pane.model.readyText
            textFormat: Text.PlainText
            font.pixelSize: 18
            color: Theme.secondaryText
        }

        // Loading block.
        ColumnLayout {
            objectName: "loadingBlock"
            visible: pane.model.statusBlock === LiveTranscriptPaneModel.StatusBlock.loading
            Layout.alignment: Qt.AlignHCenter
            spacing: 12

            Label {
                Layout.alignment: Qt.AlignHCenter
                text: pane.model.stageText
                textFormat: Text.PlainText
                font.pixelSize: 18
                color: Theme.secondaryText
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 300
                Layout.preferredHeight: 8
                radius: 4
                color: Theme.quaternaryFill
                clip: true

                Rectangle {
                    objectName: "progressFill"
                    height: parent.height
                    width: parent.width * pane.model.progress
                    radius: 4
                    gradient: Theme.gradient
                    Behavior on width {
                        NumberAnimation { duration: 300; easing.type: Easing.OutCubic }
                    }
                }
            }
            Label {
                objectName: "percentage"
                Layout.alignment: Qt.AlignHCenter
                text: pane.model.percentageText
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Theme.tertiaryText
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }

    LiveListFollow {
        id: follow
    }

    ListView {
        id: list
        objectName: "liveList"
        anchors.fill: parent
        visible: pane.model.hasLines
        model: pane.contentView.liveLines
        spacing: 6
        leftMargin: 28
        rightMargin: 28
        topMargin: 28
        // Room for what floats over the list's foot, however tall the answer's card grows.
        bottomMargin: 28 + Math.max(pane.model.listBottomPadding,
                                    contextArea.visible ? contextArea.height + contextArea.anchors.bottomMargin : 0)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            id: scrollBar
            policy: ScrollBar.AsNeeded
        }

        // How far the view's foot is above the end of the lines and the room below them.
        readonly property real distanceFromEnd: originY + contentHeight + bottomMargin - height - contentY
        // While the view moves itself, its moves are not the user's.
        property bool movingItself: false
        readonly property bool userMoving: moving || scrollBar.pressed

        delegate: TranscriptLineView {
            width: list.width - list.leftMargin - list.rightMargin
            onRenameConfirmed: (name, scope) => pane.contentView.renameLiveSpeaker(lineId, displayedLabel, name, scope)
            onHoldsListChanged: {
                if (holdsList)
                    follow.rowHeld();
                else
                    list.rowReleased();
            }
            // A row that goes (the list emptied, scrolled far off) holds nothing any more.
            Component.onDestruction: if (holdsList) follow.rowReleased()
        }

        onCountChanged: {
            if (count === 0)
                follow.linesCleared();
            Qt.callLater(layoutChanged);
        }
        // The view's own scroll creates rows whose heights change the estimate; its target
        // already holds the end.
        onContentHeightChanged: if (!movingItself) Qt.callLater(layoutChanged)
        onHeightChanged: Qt.callLater(layoutChanged)
        onBottomMarginChanged: Qt.callLater(layoutChanged)
        // Every move the view does not make itself is the user's (drag, wheel, scroll bar); the
        // view's own layout keeps its place or stays at the end.
        onContentYChanged: if (!movingItself) follow.userScrolled(distanceFromEnd)
        // The user's hand takes over from the view's own scroll.
        onMovementStarted: scrollAnimation.stop()

        // A move by the user's hand goes on undisturbed; where it ends decides.
        function layoutChanged() {
            if (follow.layoutChanged() && !userMoving)
                followNewest();
        }
        // The lines that came while a row held the list are brought into view.
        function rowReleased() {
            if (follow.rowReleased() && !userMoving)
                followNewest();
        }
        // Brings the last line to the foot's edge above what floats there, in 0.2 s.
        function followNewest() {
            if (count === 0)
                return;
            movingItself = true;
            // Laid out at the end first, so the height of the lines there is known; then the
            // end of the content with its bottom margin, which the end position leaves out.
            const from = contentY;
            positionViewAtEnd();
            const to = Math.max(contentY, originY + contentHeight + bottomMargin - height);
            contentY = from;
            scrollAnimation.to = to;
            scrollAnimation.restart();
            movingItself = scrollAnimation.running;
        }
        NumberAnimation {
            id: scrollAnimation
            objectName: "liveListFollowAnimation"
            target: list
            property: "contentY"
            duration: 200
            easing.type: Easing.OutCubic
            onStopped: list.movingItself = false
        }
    }

    // Shown while the user reads further up, or while a row under the pointer keeps new lines out of
    // view: back to the newest line, following again.
    PlainButton {
        id: newestButton
        objectName: "newestButton"
        visible: list.visible && (!follow.following || follow.behind)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: contextArea.top
        anchors.bottomMargin: 10
        leftPadding: 14
        rightPadding: 16
        topPadding: 7
        bottomPadding: 7
        onClicked: if (follow.newestPressed()) list.followNewest()
        background: Rectangle {
            radius: height / 2
            color: Theme.controlBackground
            border.color: Qt.rgba(0, 0, 0, 0.12)
        }
        contentItem: RowLayout {
            spacing: 6
            SymbolIcon {
                symbol: "arrow.down"
                size: 12
                color: Theme.blue
            }
            Label {
                text: qsTrId("transcript.jumpToNewest")
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.blue
            }
        }
    }

    // The meeting context floats over the bottom of the list.
    MeetingContextArea {
        id: contextArea
        visible: pane.model.hasLines
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        contentView: pane.contentView
    }
}

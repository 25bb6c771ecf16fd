import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The transport bar of a saved session's recording: play or pause, the elapsed time, the seek
// slider, the length, ten-second steps and a mute toggle per recording that was loaded.
Rectangle {
    id: bar

    required property QtObject player

    implicitHeight: row.implicitHeight + 20
    color: Theme.controlBackground

    InlinePlayerBarModel {
        id: model
        player: bar.player
    }

    // The space bar plays and pauses, wherever the focus is but in a text field.
    Shortcut {
        sequence: "Space"
        enabled: bar.visible
        onActivated: model.togglePlayback()
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 12

        PlainButton {
            objectName: "playButton"
            onClicked: model.togglePlayback()
            contentItem: SymbolIcon {
                symbol: model.playSymbol
                size: 30
                color: Theme.blue
            }
        }

        Label {
            objectName: "elapsedText"
            Layout.preferredWidth: 50
            text: model.elapsedText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: 12
            font.family: "monospace"
            color: Theme.secondaryText
        }

        Slider {
            objectName: "seekSlider"
            Layout.fillWidth: true
            from: 0
            to: model.sliderUpperBound
            value: model.sliderValue
            onMoved: model.sliderMoved(value)
            onPressedChanged: model.seekSliderEditingChanged(pressed)
        }

        Label {
            objectName: "durationText"
            Layout.preferredWidth: 50
            text: model.durationText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignRight
            font.pixelSize: 12
            font.family: "monospace"
            color: Theme.secondaryText
        }

        PlainButton {
            objectName: "backButton"
            tooltip: qsTrId("player.back10")
            onClicked: model.skipBack()
            contentItem: SymbolIcon {
                symbol: "gobackward.10"
                size: 16
            }
        }

        PlainButton {
            objectName: "forwardButton"
            tooltip: qsTrId("player.forward10")
            onClicked: model.skipForward()
            contentItem: SymbolIcon {
                symbol: "goforward.10"
                size: 16
            }
        }

        PlainButton {
            objectName: "micToggle"
            visible: model.hasMicTrack
            tooltip: qsTrId("source.self")
            onClicked: model.toggleMute(InlinePlayerBarModel.Track.microphone)
            contentItem: SymbolIcon {
                symbol: model.micSymbol
                size: 14
                color: model.micMuted ? Theme.secondaryText : Theme.blue
            }
        }

        PlainButton {
            objectName: "systemToggle"
            visible: model.hasSystemTrack
            tooltip: qsTrId("source.others")
            onClicked: model.toggleMute(InlinePlayerBarModel.Track.system)
            contentItem: SymbolIcon {
                symbol: model.systemSymbol
                size: 14
                color: model.systemMuted ? Theme.secondaryText : Theme.blue
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// What floats over the bottom of the live transcript: the newest meeting-context answer in a
// card, why the last request failed in a card of the error colour, and while a capture runs the
// button that asks for one (which says that sign-in is needed while nobody is signed in).
ColumnLayout {
    id: area

    required property ContentView contentView
    readonly property ContentViewModel vm: contentView.vm
    readonly property bool signedIn: contentView.account.isSignedIn

    spacing: 8

    Rectangle {
        id: card
        objectName: "latestContextCard"
        visible: area.vm.hasLatestContext
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        implicitHeight: cardRow.implicitHeight + 28
        radius: 10
        color: Theme.controlBackground
        border.color: Qt.rgba(0, 0, 0, 0.08)

        // An answer arrives with a 0.2 s ease-out.
        opacity: visible ? 1 : 0
        Behavior on opacity {
            NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
        }

        RowLayout {
            id: cardRow
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10

            SymbolIcon {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                symbol: "bubble.left.fill"
                size: 13
                color: Theme.blue
            }
            TextEdit {
                id: latestText
                objectName: "latestContextText"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: area.vm.latestContextText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                font.pixelSize: 14
                color: Theme.primaryText

                // A click gives the text the focus for its selection, not the window's keys.
                ReadOnlyTextKeys {
                    item: latestText
                }
            }
            PlainButton {
                objectName: "dismissContextButton"
                Layout.alignment: Qt.AlignTop
                onClicked: area.vm.dismissLatestContext()
                contentItem: SymbolIcon {
                    symbol: "xmark"
                    size: 10
                    color: Theme.tertiaryText
                }
            }
        }
    }

    Rectangle {
        id: failureCard
        objectName: "contextFailureCard"
        visible: area.vm.hasContextFailure
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        implicitHeight: failureRow.implicitHeight + 20
        radius: 10
        color: Qt.tint(Theme.controlBackground, Qt.rgba(Theme.red.r, Theme.red.g, Theme.red.b, 0.10))
        border.color: Qt.rgba(Theme.red.r, Theme.red.g, Theme.red.b, 0.35)

        RowLayout {
            id: failureRow
            anchors.fill: parent
            anchors.margins: 10
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10

            SymbolIcon {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
                symbol: "exclamationmark.triangle.fill"
                size: 14
                color: Theme.red
            }
            Label {
                objectName: "contextFailureText"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: area.vm.contextFailureText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.red
            }
            PlainButton {
                objectName: "dismissContextFailureButton"
                Layout.alignment: Qt.AlignTop
                onClicked: area.vm.dismissContextFailure()
                contentItem: SymbolIcon {
                    symbol: "xmark"
                    size: 10
                    color: Theme.tertiaryText
                }
            }
        }
    }

    PlainButton {
        id: requestButton
        objectName: "requestContextButton"
        visible: area.contentView.appState.isCapturing
        enabled: area.signedIn && !area.vm.isLoadingContext
        Layout.alignment: Qt.AlignHCenter
        leftPadding: 20
        rightPadding: 20
        topPadding: 10
        bottomPadding: 10
        onClicked: area.contentView.requestContext()
        background: Rectangle {
            radius: height / 2
            gradient: area.signedIn ? Theme.gradient : null
            color: Theme.quaternaryFill
        }
        contentItem: RowLayout {
            spacing: 6
            BusyIndicator {
                objectName: "contextSpinner"
                visible: area.vm.isLoadingContext
                running: visible
                Layout.preferredWidth: 14
                Layout.preferredHeight: 14
                padding: 0
            }
            SymbolIcon {
                visible: !area.vm.isLoadingContext
                symbol: area.signedIn ? "questionmark.bubble" : "person.circle"
                size: 14
                color: area.signedIn ? "white" : Theme.secondaryText
            }
            Label {
                objectName: "requestContextLabel"
                text: !area.signedIn ? qsTrId("context.signInRequired")
                                     : area.vm.isLoadingContext ? qsTrId("context.loading") : qsTrId("context.button")
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: Font.Medium
                color: area.signedIn ? "white" : Theme.secondaryText
            }
        }
    }
}

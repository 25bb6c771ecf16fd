import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The account strip under the history: the signed-in user's picture and name, or the sign-in
// prompt. The whole strip opens the settings, where the user signs in and out.
AbstractButton {
    id: section

    required property ContentView contentView
    readonly property AccountSectionModel account: contentView.account
    // Opaque, so the picture's circle can be cut out with it.
    readonly property color backgroundColor: Qt.rgba(239 / 255, 241 / 255, 246 / 255, 1)

    objectName: "accountSection"
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12
    onClicked: contentView.showSettings = true

    background: Rectangle {
        color: section.backgroundColor
    }

    contentItem: RowLayout {
        spacing: 10

        // With a picture address: the picture in a 28-point circle, the placeholder in its
        // place until it has loaded or when it cannot be.
        Item {
            objectName: "accountPictureFrame"
            visible: section.account.hasPicture
            implicitWidth: 28
            implicitHeight: 28

            Image {
                id: picture
                objectName: "accountPicture"
                anchors.fill: parent
                source: section.account.pictureUrl
                asynchronous: true
                fillMode: Image.PreserveAspectCrop
                visible: status === Image.Ready
            }
            SymbolIcon {
                objectName: "accountFramedPlaceholder"
                anchors.centerIn: parent
                visible: picture.status !== Image.Ready
                symbol: "person.circle.fill"
                size: 24
                color: Theme.tertiaryText
            }
            // Masks the corners with the strip's background, leaving a circle.
            Rectangle {
                anchors.centerIn: parent
                width: 40
                height: 40
                radius: 20
                color: "transparent"
                border.width: 6
                border.color: section.backgroundColor
            }
        }
        SymbolIcon {
            objectName: "accountPlaceholder"
            visible: !section.account.hasPicture
            symbol: "person.circle.fill"
            size: 24
            color: Theme.tertiaryText
        }

        Label {
            objectName: "accountName"
            visible: section.account.isSignedIn
            Layout.fillWidth: true
            text: section.account.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14
            font.weight: Font.Medium
            color: Theme.primaryText
        }
        Label {
            objectName: "accountSignIn"
            visible: !section.account.isSignedIn
            Layout.fillWidth: true
            text: qsTrId("sidebar.signIn")
            font.pixelSize: 14
            color: Theme.secondaryText
        }
    }
}

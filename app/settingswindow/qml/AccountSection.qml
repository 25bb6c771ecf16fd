import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Settings

// The signed-in user with a sign-out button, or the sign-in row.
Column {
    id: section

    required property SettingsAccountModel viewModel

    spacing: 32

    SectionHead {
        width: section.width
        title: qsTrId("settings.account")
        description: section.viewModel.signedIn ? qsTrId("settings.account.signedInHelper")
                                                : qsTrId("settings.account.signInHelper")
    }

    RowLayout {
        width: section.width
        visible: !section.viewModel.signedIn

        Text {
            text: qsTrId("settings.account.signInPrompt")
            font.pixelSize: 14
            color: SettingsPalette.textSecondary
        }

        Item {
            Layout.fillWidth: true
        }

        AbstractButton {
            objectName: "signInButton"
            horizontalPadding: 16
            verticalPadding: 8
            onClicked: section.viewModel.signIn()

            contentItem: Row {
                spacing: 7

                SymbolIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "person.circle"
                    size: 14
                    color: "white"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTrId("settings.account.signInGoogle")
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: "white"
                }
            }

            background: Rectangle {
                radius: height / 2
                color: SettingsPalette.buttonDark
            }
        }
    }

    RowLayout {
        width: section.width
        visible: section.viewModel.signedIn
        spacing: 14

        Item {
            visible: section.viewModel.hasUserPicture
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44

            SymbolIcon {
                anchors.centerIn: parent
                visible: picture.status !== Image.Ready
                symbol: "person.circle.fill"
                size: 38
                color: SettingsPalette.iconMuted
            }
            Image {
                id: picture
                anchors.fill: parent
                source: section.viewModel.userPictureUrl
                asynchronous: true
                fillMode: Image.PreserveAspectCrop
            }
            // Masks the picture's corners with the window's background, leaving a circle.
            Rectangle {
                anchors.centerIn: parent
                width: 64
                height: 64
                radius: 32
                color: "transparent"
                border.width: 10
                border.color: SettingsPalette.background
            }
        }

        // A name or address wider than the row gives way, cut short at its end, so the sign-out
        // button stays in the window.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.maximumWidth: implicitWidth
            spacing: 3

            Text {
                objectName: "accountUserName"
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                text: section.viewModel.userName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 15
                font.weight: Font.Medium
                color: SettingsPalette.textPrimary
            }
            Text {
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                text: section.viewModel.userEmail
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                color: SettingsPalette.textSecondary
            }
        }

        Item {
            Layout.fillWidth: true
        }

        SecondaryButton {
            objectName: "signOutButton"
            Layout.minimumWidth: implicitWidth
            text: qsTrId("settings.account.logout")
            onClicked: section.viewModel.signOut()
        }
    }
}

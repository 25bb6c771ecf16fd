import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Sorabeni.Core
import Sorabeni.Ui

// The alert for a missing permission: its texts come from `contentView`; either button closes
// it, the default one after opening the system's settings.
Dialog {
    id: alert

    required property ContentView contentView

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 420
    modal: true
    visible: contentView.hasPermissionAlert
    title: contentView.permissionAlertTitle
    closePolicy: Popup.CloseOnEscape
    onClosed: contentView.dismissPermissionAlert()

    Label {
        width: parent.width
        text: alert.contentView.permissionAlertMessage
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.primaryText
        font.pixelSize: 13
    }

    footer: DialogButtonBox {
        Button {
            text: qsTrId("閉じる")
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: alert.contentView.dismissPermissionAlert()
        }
        Button {
            objectName: "openPermissionSettingsButton"
            text: qsTrId("システム設定を開く")
            highlighted: true
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            onClicked: alert.contentView.openPermissionSettings()
        }
    }
}

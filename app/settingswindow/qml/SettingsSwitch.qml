import QtQuick
import QtQuick.Controls
import Sorabeni.Core
import Sorabeni.Settings

// The switch of a yes/no setting, blue when on; the caller binds it to its setting.
Switch {
    id: control

    padding: 0
    implicitWidth: indicator.implicitWidth
    implicitHeight: indicator.implicitHeight

    indicator: Rectangle {
        implicitWidth: 38
        implicitHeight: 22
        radius: height / 2
        color: control.checked ? Theme.blue : SettingsPalette.borderStrong
        opacity: control.enabled ? 1 : 0.4

        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            radius: 9
            color: "white"
        }
    }

    contentItem: Item {}
}

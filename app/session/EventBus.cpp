/*
 * Maps a permission type to its name and its settings address, opens that address through Qt, and
 * holds the shared event bus.
 */
#include "app/session/EventBus.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace sorabeni {

std::string_view identifier(PermissionType type) noexcept {
    switch (type) {
    case PermissionType::microphone:
        return "microphone";
    case PermissionType::screenCapture:
        return "screenCapture";
    }
    // Reached only by a value outside the enumerators. The address lookup below answers such a
    // value with an empty view instead.
    return "microphone";
}

std::string_view systemSettingsAddress(PermissionType type) noexcept {
    switch (type) {
    case PermissionType::microphone:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    case PermissionType::screenCapture:
        return "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    }
    return {};
}

void openSystemSettings(PermissionType type) {
    const std::string_view address = systemSettingsAddress(type);
    // The length is passed along because a string_view promises no terminating zero.
    QDesktopServices::openUrl(
        QUrl(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size()))));
}

EventBus& EventBus::shared() {
    // Never destroyed: subscribers may outlive static destruction order.
    static EventBus* const instance = new EventBus();
    return *instance;
}

} // namespace sorabeni

#pragma once

// One-off requests from the session to the main window that are not state: a missing
// permission, open the settings, toggle capture, open the search, reload the history.

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string_view>

namespace sorabeni {

enum class PermissionType { microphone, screenCapture };

// "microphone" or "screenCapture": the case name, which identifies the type.
[[nodiscard]] std::string_view identifier(PermissionType type) noexcept;

// Whether the process holds the permission. Linux asks no permission for the microphone or for
// recording the desktop's audio, so the answer is always yes.
[[nodiscard]] constexpr bool hasPermission(PermissionType) noexcept {
    return true;
}

// The privacy pane's address for the type.
[[nodiscard]] std::string_view systemSettingsAddress(PermissionType type) noexcept;

// Hands the type's privacy-pane address to the desktop's URL opener; the outcome is not used.
// Needs the GUI application; call on the main thread.
void openSystemSettings(PermissionType type);

class AppEvent {
public:
    enum class Kind { permissionRequired, openSettings, toggleCapture, openSearch, historyInvalidated };

    [[nodiscard]] static AppEvent permissionRequired(PermissionType type) {
        return AppEvent(Kind::permissionRequired, type);
    }
    [[nodiscard]] static AppEvent openSettings() { return AppEvent(Kind::openSettings, {}); }
    [[nodiscard]] static AppEvent toggleCapture() { return AppEvent(Kind::toggleCapture, {}); }
    [[nodiscard]] static AppEvent openSearch() { return AppEvent(Kind::openSearch, {}); }
    [[nodiscard]] static AppEvent historyInvalidated() { return AppEvent(Kind::historyInvalidated, {}); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The payload of `permissionRequired`; nullopt for the other cases.
    [[nodiscard]] std::optional<PermissionType> permissionType() const noexcept { return permissionType_; }

    // Same case and, for `permissionRequired`, the same permission.
    bool operator==(const AppEvent&) const = default;

private:
    AppEvent(Kind kind, std::optional<PermissionType> type) : kind_(kind), permissionType_(type) {}

    Kind kind_;
    std::optional<PermissionType> permissionType_;
};

// The application-wide channel of AppEvent values: the signal `subject`. Subscribers connect to
// it with a context object on the main thread. An event reaches the subscribers present when it
// is sent: at once when sent on the main thread, otherwise queued to the main thread. An event
// sent while nobody listens is lost.
class EventBus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")

public:
    explicit EventBus(QObject* parent = nullptr) : QObject(parent) {}

    // The application's one instance, made on first use (thread-safe) and kept until the
    // process ends. Objects that publish or subscribe take it as an argument.
    [[nodiscard]] static EventBus& shared();

    void send(const AppEvent& event) { Q_EMIT subject(event); }

Q_SIGNALS:
    void subject(const sorabeni::AppEvent& event);
};

} // namespace sorabeni

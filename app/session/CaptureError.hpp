#pragma once

// Why audio capture could not start: a permission is missing, or there is nothing to record the
// desktop's audio from.

#include "app/session/EventBus.hpp"

#include <optional>
#include <stdexcept>

namespace sorabeni {

class CaptureError : public std::runtime_error {
public:
    enum class Kind { permissionDenied, noDisplay };

    [[nodiscard]] static CaptureError permissionDenied(PermissionType type);
    // The desktop's output offers no monitor to record.
    [[nodiscard]] static CaptureError noDisplay();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The payload of `permissionDenied`; nullopt for `noDisplay`.
    [[nodiscard]] std::optional<PermissionType> permissionType() const noexcept { return permissionType_; }
    // The text the window shows.
    [[nodiscard]] std::string description() const { return what(); }

private:
    CaptureError(Kind kind, std::optional<PermissionType> type, const char* text)
        : std::runtime_error(text), kind_(kind), permissionType_(type) {}

    Kind kind_;
    std::optional<PermissionType> permissionType_;
};

} // namespace sorabeni

/*
 * Builds the two capture errors, each with its Japanese text for the window; the permission text
 * depends on the type.
 */
#include "app/session/CaptureError.hpp"

namespace sorabeni {

CaptureError CaptureError::permissionDenied(PermissionType type) {
    switch (type) {
    case PermissionType::microphone:
        return CaptureError(
            Kind::permissionDenied, type,
            "マイクへのアクセスが拒否されています。システム設定 → プライバシーとセキュリティ → "
            "マイク で許可してください。");
    case PermissionType::screenCapture:
        break;
    }
    // Serves screenCapture and also any value outside the enumerators, so every call returns an
    // error.
    return CaptureError(Kind::permissionDenied, type,
                        "画面収録の許可が必要です。システム設定 → プライバシーとセキュリティ → 画面収録 "
                        "で許可してください。");
}

CaptureError CaptureError::noDisplay() {
    return CaptureError(Kind::noDisplay, std::nullopt, "ディスプレイが見つかりません");
}

} // namespace sorabeni

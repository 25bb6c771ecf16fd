/*
 * Free functions for the start of the program, sharing no state of their own. The start-up task
 * leaves loading and recovery to AppState and runs the folder removal itself, before the two
 * diarizer preloads. The screen, folder and font functions return early, changing nothing, when
 * there is no screen, no standard folder or no need of another font.
 */
#include "app/ui/StartUp.hpp"

#include "app/core/AppLog.hpp"
#include "app/session/AppState.hpp"
#include "platform/system/Files.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <filesystem>
#include <system_error>

namespace sorabeni {

void fitWindowToScreen(QWindow& window) {
    QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    window.setGeometry(screen->availableGeometry());
    window.requestUpdate();
}

void removeObsoleteSpeakerProfiles() {
    const auto folder =
        platform::system::standardFolder(platform::system::StandardFolder::applicationSupport);
    if (folder.empty()) return;
    const auto path = folder / "Sorabeni" / "speakers";
    std::error_code error;
    // symlink_status does not follow a link, so a dangling link at the path counts as present and
    // is removed too. A status that cannot be read counts as absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return;
    // A failed removal is not an error of the start-up; the message is written either way.
    std::filesystem::remove_all(path, error);
    logMessage("SorabeniApp", "旧話者プロファイルを削除: " + path.string());
}

void runStartUpTask(AppState& appState) {
    appState.loadModel();
    // Recordings that a crash or a kill left unfinished become playable again.
    appState.recoverUnfinishedRecordings();
    removeObsoleteSpeakerProfiles();
    appState.preloadSpeakerDiarization();
    appState.preloadOfflineDiarization();
}

void useJapaneseCapableFont(QGuiApplication& application) {
    const QString current = QGuiApplication::font().family();
    const auto japanese = QFontDatabase::families(QFontDatabase::Japanese);
    if (japanese.contains(current)) return;
    // Tried in this order; with neither installed the default font stays. Only the family changes
    // on the copied font, so its size and weight are kept.
    for (const QString& family : {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans JP")}) {
        if (japanese.contains(family)) {
            QFont font = QGuiApplication::font();
            font.setFamily(family);
            application.setFont(font);
            return;
        }
    }
}

} // namespace sorabeni

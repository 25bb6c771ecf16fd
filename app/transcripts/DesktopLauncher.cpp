#include "app/transcripts/DesktopLauncher.hpp"

#include "app/core/AppLog.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdlib>
#include <vector>

namespace sorabeni {
namespace {

void start(const QString& program, const QStringList& arguments) {
    if (!QProcess::startDetached(program, arguments)) {
        logError("TranscriptHistory", "起動できません: " + program.toStdString());
    }
}

std::vector<std::filesystem::path> applicationFolders() {
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        folders.emplace_back(std::filesystem::path(dataHome) / "applications");
    } else if (home != nullptr) {
        folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') folders.emplace_back(std::filesystem::path(dir) / "applications");
        start = end + 1;
    }
    return folders;
}

std::vector<std::string> candidateEntries(std::string_view bundleIdentifier) {
    if (bundleIdentifier == "md.obsidian") return {"obsidian.desktop", "md.obsidian.Obsidian.desktop"};
    if (bundleIdentifier == "com.microsoft.VSCode") return {"code.desktop", "com.visualstudio.code.desktop"};
    if (bundleIdentifier == "com.todesktop.230313mzl4w4u92") return {"cursor.desktop"};
    if (bundleIdentifier == "com.apple.TextEdit") {
        return {"org.gnome.TextEditor.desktop",
                "org.gnome.gedit.desktop",
                "org.kde.kwrite.desktop",
                "org.kde.kate.desktop",
                "org.xfce.mousepad.desktop",
                "mousepad.desktop",
                "pluma.desktop",
                "xed.desktop"};
    }
    return {};
}

} // namespace

std::optional<std::filesystem::path> desktopEntryForBundleIdentifier(std::string_view bundleIdentifier) {
    const auto candidates = candidateEntries(bundleIdentifier);
    if (candidates.empty()) return std::nullopt;
    const auto folders = applicationFolders();
    for (const auto& name : candidates) {
        for (const auto& folder : folders) {
            std::error_code error;
            if (std::filesystem::is_regular_file(folder / name, error)) return folder / name;
        }
    }
    return std::nullopt;
}

void SystemDesktopLauncher::openUrl(const std::string& url) {
    start("xdg-open", {QString::fromStdString(url)});
}

void SystemDesktopLauncher::openWithDefaultApplication(const std::filesystem::path& file) {
    start("xdg-open", {QString::fromStdString(file.string())});
}

void SystemDesktopLauncher::openWithApplication(const std::filesystem::path& desktopEntry,
                                                const std::filesystem::path& file) {
    start("gio",
          {"launch", QString::fromStdString(desktopEntry.string()), QString::fromStdString(file.string())});
}

void revealInFileManager(const std::filesystem::path& file, DesktopLauncher& launcher, QObject& context,
                         const QString& busAddress) {
    const auto folder = file.parent_path();
    const QDBusConnection bus =
        busAddress.isEmpty()
            ? QDBusConnection::sessionBus()
            : QDBusConnection::connectToBus(busAddress, QStringLiteral("sorabeni-reveal ") + busAddress);
    if (!bus.isConnected()) {
        launcher.openWithDefaultApplication(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString uri =
        QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    call << QStringList{uri} << QString();
    // A bus without a file manager answers with an error at once; a hung one is given a few seconds.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), &context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder, &launcher] {
        if (watcher->isError()) launcher.openWithDefaultApplication(folder);
        watcher->deleteLater();
    });
}

} // namespace sorabeni

/*
 * Opens URLs, files and folders through external opener programs, and finds the desktop entry that
 * stands for an application identifier. The launcher's open methods all go through `start`, which
 * returns at once; the outcome comes later from the process's signals and reaches the handler
 * through `report`. Revealing a file asks the file manager over D-Bus first and uses the launcher
 * only when that fails. Both routes need a running Qt event loop to deliver their results.
 */
#include "app/transcripts/DesktopLauncher.hpp"

#include "app/core/AppLog.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace sorabeni {
namespace {

constexpr std::string_view kLogCategory = "DesktopLauncher";
// Of standard error, only the end is read: an opener that waits for its application shares the
// file with it.
constexpr qint64 kErrorTailBytes = 4096;

// The last line with text in the end of `file`, trimmed.
std::string lastErrorLine(QTemporaryFile& file) {
    const qint64 size = file.size();
    // A file of 10000 bytes is read from offset 5904, a shorter one from 0. The cut may fall
    // inside a line or a character, which affects only the first line read.
    if (!file.seek(std::max<qint64>(0, size - kErrorTailBytes))) return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // Searched backwards because output usually ends in a newline: "failed\n" splits into "failed"
    // and an empty string, which is skipped.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const QString trimmed = line->trimmed();
        if (!trimmed.isEmpty()) return trimmed.toStdString();
    }
    return {};
}

// Lists the folders in order of precedence, the user's own before the system's. Relative paths in
// the XDG variables are ignored; a relative XDG_DATA_HOME falls back to HOME.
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
    // "/a:/b" has size 5: the first pass takes "/a" and sets start to 3, the second takes "/b" and
    // sets it to 6, which ends the loop. Capping `end` at the size turns "no colon found" into the
    // last piece.
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') folders.emplace_back(std::filesystem::path(dir) / "applications");
        start = end + 1;
    }
    return folders;
}

// File names are listed in order of preference, as the same application can be installed under
// different entry names. An unknown identifier gives an empty list.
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
    // Names are the outer loop, so a preferred entry in a system folder wins over a less preferred
    // one in the user's folder.
    for (const auto& name : candidates) {
        for (const auto& folder : folders) {
            // With an error code, a folder that is missing or cannot be read counts as no match
            // instead of throwing.
            std::error_code error;
            if (std::filesystem::is_regular_file(folder / name, error)) return folder / name;
        }
    }
    return std::nullopt;
}

SystemDesktopLauncher::SystemDesktopLauncher() : openers_(std::make_unique<QObject>()) {}

// Ends the openers still running. Their signal handlers capture `this`, so they are disconnected
// before the kill, which would otherwise trigger a report from a half-destroyed launcher.
SystemDesktopLauncher::~SystemDesktopLauncher() {
    for (auto* process : openers_->findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        // An ending that nobody waits for any more is not told.
        process->disconnect();
        process->kill();
        // Waits for the killed process to be gone before `openers_` deletes its QProcess.
        process->waitForFinished();
    }
}

// Only failures are logged, with the exit code or "not run" in brackets; the handler, if set, gets
// successes as well.
void SystemDesktopLauncher::report(const LaunchResult& result) const {
    if (!result.succeeded()) {
        logError(kLogCategory, "開けません: " + result.program + " (" +
                                   (result.ran ? std::to_string(result.exitCode) : std::string("not run")) +
                                   ") " + result.detail);
    }
    if (handler_) handler_(result);
}

void SystemDesktopLauncher::start(const QString& program, const QStringList& arguments) {
    // The parent lets the destructor find processes that have not ended yet.
    auto* process = new QProcess(openers_.get());
    // Files, not pipes: the application an opener starts inherits them and may write to them long
    // after the opener ended; a pipe closed behind it would end it with SIGPIPE.
    auto errors =
        std::make_shared<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/sorabeni-opener-XXXXXX"));
    // Without a temporary file the opener still runs, but a failure then carries no detail text.
    process->setStandardErrorFile(errors->open() ? errors->fileName() : QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    const std::string name = program.toStdString();
    // The lambda's copy of `errors` keeps the temporary file alive after `start` returns, until
    // the process object is deleted.
    QObject::connect(process, &QProcess::finished, process,
                     [this, process, errors, name](int exitCode, QProcess::ExitStatus status) {
                         // After a crash the exit code has no meaning, so the result says "not
                         // run" with code 0 and takes Qt's error text instead of the opener's
                         // output.
                         const bool ran = status == QProcess::NormalExit;
                         report(
                             {.program = name,
                              .ran = ran,
                              .exitCode = ran ? exitCode : 0,
                              .detail = ran ? lastErrorLine(*errors) : process->errorString().toStdString()});
                         // Deleted later, because the process is still emitting this signal.
                         process->deleteLater();
                     });
    // A program that cannot be started never emits `finished`, so its failure is reported here;
    // each start therefore gives at most one report.
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [this, process, name](QProcess::ProcessError error) {
                         // Any other error ends in `finished`.
                         if (error != QProcess::FailedToStart) return;
                         report({.program = name,
                                 .ran = false,
                                 .exitCode = 0,
                                 .detail = process->errorString().toStdString()});
                         process->deleteLater();
                     });
    // Started after both connections are made, since a failure to start can be signalled from
    // within this call. The arguments go as a list with no shell, so spaces in a path need no
    // quoting.
    process->start(program, arguments);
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

// `launcher` is captured by reference until the reply arrives, so it must outlive `context`, whose
// destruction deletes the watcher and drops the pending fallback.
void revealInFileManager(const std::filesystem::path& file, DesktopLauncher& launcher, QObject& context,
                         const QString& busAddress) {
    const auto folder = file.parent_path();
    // The address is part of the connection's name, so different buses do not share one
    // connection.
    const QDBusConnection bus =
        busAddress.isEmpty()
            ? QDBusConnection::sessionBus()
            : QDBusConnection::connectToBus(busAddress, QStringLiteral("sorabeni-reveal ") + busAddress);
    if (!bus.isConnected()) {
        // Opens the containing folder, without selecting the file.
        launcher.openWithDefaultApplication(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString uri =
        QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    // The argument types must match the method's signature, a list of strings and then a string;
    // the second is the startup id, left empty.
    call << QStringList{uri} << QString();
    // A bus without a file manager answers with an error at once; a hung one is given a few seconds.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), &context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder, &launcher] {
        // A timeout counts as an error too. On success the launcher is not called, so its handler
        // hears nothing.
        if (watcher->isError()) launcher.openWithDefaultApplication(folder);
        watcher->deleteLater();
    });
}

} // namespace sorabeni

#pragma once

// Hands files and addresses to other desktop applications: the desktop's URL opener for
// addresses and default applications, and a chosen application by its desktop entry.

#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sorabeni {

class DesktopLauncher {
public:
    virtual ~DesktopLauncher() = default;
    // An address ("obsidian://open?...") through the desktop's URL opener.
    virtual void openUrl(const std::string& url) = 0;
    // A file with the desktop's default application for it.
    virtual void openWithDefaultApplication(const std::filesystem::path& file) = 0;
    // A file with the application of an installed desktop entry.
    virtual void openWithApplication(const std::filesystem::path& desktopEntry,
                                     const std::filesystem::path& file) = 0;
};

// Starts `xdg-open` and `gio launch` as detached processes; failures to start are logged.
class SystemDesktopLauncher : public DesktopLauncher {
public:
    void openUrl(const std::string& url) override;
    void openWithDefaultApplication(const std::filesystem::path& file) override;
    void openWithApplication(const std::filesystem::path& desktopEntry,
                             const std::filesystem::path& file) override;
};

// The installed desktop entry of an application named by its platform bundle identifier:
// "md.obsidian", "com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92"
// and "com.apple.TextEdit" (the desktop's text editor); nullopt for another identifier or when
// none is installed. Looks in $XDG_DATA_HOME and $XDG_DATA_DIRS, as desktops do.
[[nodiscard]] std::optional<std::filesystem::path>
desktopEntryForBundleIdentifier(std::string_view bundleIdentifier);

// Shows `file` selected in the desktop's file manager (org.freedesktop.FileManager1.ShowItems on
// the session bus, or on the bus at `busAddress` when one is given). When no file manager
// answers, the file's folder is opened with the default application through `launcher`
// instead. Returns at once; the answer is awaited on the main thread while `context` lives, and
// `launcher` must outlive `context`.
void revealInFileManager(const std::filesystem::path& file, DesktopLauncher& launcher, QObject& context,
                         const QString& busAddress = {});

} // namespace sorabeni

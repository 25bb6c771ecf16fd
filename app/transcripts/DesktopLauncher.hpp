#pragma once

// Hands files and addresses to other desktop applications: the desktop's URL opener for
// addresses and default applications, and a chosen application by its desktop entry. How each
// opener ended is told afterwards, so that the window can say when nothing opened.

#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sorabeni {

// How an opener ended.
struct LaunchResult {
    std::string program{}; // the opener: "xdg-open", "gio"
    bool ran = true;       // false: it could not be started, or it crashed
    int exitCode = 0;      // of an opener that ran
    std::string detail{};  // the last line it wrote to standard error; why it did not run
    [[nodiscard]] bool succeeded() const { return ran && exitCode == 0; }
    bool operator==(const LaunchResult&) const = default;
};

class DesktopLauncher {
public:
    // Told on the main thread how each launch ended. An opener that waits for the application it
    // started (xdg-open without a desktop environment) ends when that application does.
    using ResultHandler = std::function<void(const LaunchResult&)>;

    virtual ~DesktopLauncher() = default;
    // Replaces the handler; an empty one tells nobody.
    virtual void setResultHandler(ResultHandler handler) = 0;
    // An address ("obsidian://open?...") through the desktop's URL opener.
    virtual void openUrl(const std::string& url) = 0;
    // A file with the desktop's default application for it.
    virtual void openWithDefaultApplication(const std::filesystem::path& file) = 0;
    // A file with the application of an installed desktop entry.
    virtual void openWithApplication(const std::filesystem::path& desktopEntry,
                                     const std::filesystem::path& file) = 0;
};

// Runs `xdg-open` and `gio launch`, and tells how each ended; failures are logged too. Main
// thread only.
class SystemDesktopLauncher : public DesktopLauncher {
public:
    SystemDesktopLauncher();
    // Ends the openers still running, never the applications they started, and tells nobody.
    ~SystemDesktopLauncher() override;
    SystemDesktopLauncher(const SystemDesktopLauncher&) = delete;
    SystemDesktopLauncher& operator=(const SystemDesktopLauncher&) = delete;

    void setResultHandler(ResultHandler handler) override { handler_ = std::move(handler); }
    void openUrl(const std::string& url) override;
    void openWithDefaultApplication(const std::filesystem::path& file) override;
    void openWithApplication(const std::filesystem::path& desktopEntry,
                             const std::filesystem::path& file) override;

private:
    void start(const QString& program, const QStringList& arguments);
    void report(const LaunchResult& result) const;

    ResultHandler handler_;
    std::unique_ptr<QObject> openers_; // parent of the openers still running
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

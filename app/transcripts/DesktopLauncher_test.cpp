// Revealing a transcript in the file manager, on a private session bus: a file manager that
// answers is asked to show the file; without one, the file's folder is opened instead. The
// desktop's openers as they run, and how each one ended.

#include "app/transcripts/DesktopLauncher.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/testing/PrivateSecretService.hpp"

#include <QDBusConnection>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace sorabeni {
namespace {

using testing::FakeDesktopLauncher;
using testing::ScopedEnvironmentVariable;
using testing::waitUntil;

// Stands for the desktop's file manager: records the addresses it is asked to show.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startupId) {
        static_cast<void>(startupId);
        shown += uris;
    }
};

TEST(RevealInFileManager, AFileManagerOnTheBusShowsTheFile) {
    platform::testing::PrivateSecretService bus;
    const QString address = QString::fromStdString(bus.address());
    QDBusConnection manager = QDBusConnection::connectToBus(address, QStringLiteral("file-manager"));
    ASSERT_TRUE(manager.isConnected());
    FakeFileManager fileManager;
    ASSERT_TRUE(manager.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(manager.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    FakeDesktopLauncher launcher;
    QObject context;
    revealInFileManager("/tmp/会議 1/a_transcript.md", launcher, context, address);
    ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.isEmpty(); }));
    EXPECT_EQ(fileManager.shown,
              QStringList{QStringLiteral("file:///tmp/%E4%BC%9A%E8%AD%B0%201/a_transcript.md")});
    EXPECT_TRUE(launcher.calls.empty());

    // Once the file manager has left the bus, the folder opens instead.
    manager.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    revealInFileManager("/tmp/会議 1/a_transcript.md", launcher, context, address);
    ASSERT_TRUE(waitUntil([&] { return !launcher.calls.empty(); }));
    EXPECT_EQ(launcher.calls, std::vector<std::string>{"default /tmp/会議 1"});
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
}

TEST(RevealInFileManager, WithoutABusTheFolderOpens) {
    FakeDesktopLauncher launcher;
    QObject context;
    revealInFileManager("/m/a_transcript.md", launcher, context,
                        QStringLiteral("unix:path=/nonexistent/bus"));
    ASSERT_TRUE(waitUntil([&] { return !launcher.calls.empty(); }));
    EXPECT_EQ(launcher.calls, std::vector<std::string>{"default /m"});
}

// The openers without a desktop around them (no handler for any file, no desktop session): how
// each ended reaches the handler, in the opener's own last words where it left some, so that the
// window can say why nothing opened.
TEST(SystemDesktopLauncher, TellsHowEachOpenerEnded) {
    const QTemporaryDir home;
    const std::string root = home.path().toStdString();
    const ScopedEnvironmentVariable homeVariable("HOME", root);
    const ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", root + "/data");
    const ScopedEnvironmentVariable dataDirs("XDG_DATA_DIRS", root + "/shared");
    const ScopedEnvironmentVariable configHome("XDG_CONFIG_HOME", root + "/config");
    const ScopedEnvironmentVariable configDirs("XDG_CONFIG_DIRS", root + "/config-shared");
    const ScopedEnvironmentVariable desktop("XDG_CURRENT_DESKTOP", "X-Generic");
    // The one "browser" xdg-open finds: a program that takes any address and succeeds.
    const ScopedEnvironmentVariable browser("BROWSER", "true");
    const std::string missing = root + "/gone/20250301_1405_transcript.md";

    std::vector<LaunchResult> results;
    SystemDesktopLauncher launcher;
    launcher.setResultHandler([&](const LaunchResult& result) { results.push_back(result); });
    const struct {
        const char* name;
        std::function<void()> launch;
        const char* program;
        bool ran;
        bool succeeded;
        std::string detail; // empty: any
    } cases[] = {
        {"a file removed meanwhile", [&] { launcher.openWithDefaultApplication(missing); }, "xdg-open", true,
         false, "xdg-open: file '" + missing + "' does not exist"},
        {"an application whose entry is gone",
         [&] { launcher.openWithApplication(root + "/gone/editor.desktop", missing); }, "gio", true, false,
         ""},
        {"an address the browser takes", [&] { launcher.openUrl("obsidian://open?vault=v&file=a"); },
         "xdg-open", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        c.launch();
        ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
        const LaunchResult& result = results.front();
        EXPECT_EQ(result.program, c.program);
        EXPECT_EQ(result.ran, c.ran);
        EXPECT_EQ(result.succeeded(), c.succeeded) << result.exitCode << " " << result.detail;
        if (!c.detail.empty()) {
            EXPECT_EQ(result.detail, c.detail);
        }
        if (!c.succeeded) {
            EXPECT_FALSE(result.detail.empty());
        }
    }

    // Without the opener on the path nothing runs at all.
    {
        const ScopedEnvironmentVariable path("PATH", root + "/no-programs");
        results.clear();
        launcher.openWithDefaultApplication(missing);
        ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
        EXPECT_EQ(results.front().program, "xdg-open");
        EXPECT_FALSE(results.front().ran);
        EXPECT_FALSE(results.front().detail.empty());
    }
}

} // namespace
} // namespace sorabeni

#include "DesktopLauncher_test.moc"

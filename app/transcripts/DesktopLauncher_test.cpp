// Revealing a transcript in the file manager, on a private session bus: a file manager that
// answers is asked to show the file; without one, the file's folder is opened instead.

#include "app/transcripts/DesktopLauncher.hpp"

#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "platform/testing/PrivateSecretService.hpp"

#include <QDBusConnection>

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using testing::FakeDesktopLauncher;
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

} // namespace
} // namespace sorabeni

#include "DesktopLauncher_test.moc"

/*
 * Checks event equality, the settings addresses and the delivery rules of the event bus. The bus
 * tests each make their own EventBus rather than use the shared one, so no subscriber or event
 * carries over between them. A Subscriber records what arrives and whether it arrived on the main
 * thread, which separates direct delivery from queued delivery.
 */
#include "app/session/EventBus.hpp"

#include "app/core/MainThread.hpp"
#include "app/core/Tasks.hpp"
#include "app/testing/QtTesting.hpp"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QUrl>

#include <vector>

namespace sorabeni {
namespace {

using sorabeni::testing::waitUntil;

// The permission counts as well as the case: two permissionRequired events with different types
// are unequal.
TEST(AppEvent, EqualWhenCaseAndPermissionMatch) {
    const auto mic = AppEvent::permissionRequired(PermissionType::microphone);
    const auto screen = AppEvent::permissionRequired(PermissionType::screenCapture);
    EXPECT_NE(mic, screen);
    EXPECT_EQ(mic, AppEvent::permissionRequired(PermissionType::microphone));
    EXPECT_EQ(AppEvent::openSearch(), AppEvent::openSearch());
    EXPECT_NE(AppEvent::openSearch(), AppEvent::openSettings());
    EXPECT_EQ(mic.permissionType(), PermissionType::microphone);
    EXPECT_EQ(AppEvent::toggleCapture().permissionType(), std::nullopt);
}

// Catches what openSystemSettings hands to the desktop's URL opener.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public Q_SLOTS:
    // Qt finds this slot by the name "open" given to setUrlHandler, so renaming it means changing
    // that string too.
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(PermissionType, OpensItsPrivacyPaneThroughTheUrlOpener) {
    const struct {
        PermissionType type;
        const char* identifier;
        const char* address;
    } cases[] = {
        {PermissionType::microphone, "microphone",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
        {PermissionType::screenCapture, "screenCapture",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
    };
    UrlCatcher catcher;
    // From here Qt passes addresses of this scheme to the catcher instead of the desktop, so the
    // test opens no real settings window.
    QDesktopServices::setUrlHandler("x-apple.systempreferences", &catcher, "open");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // Emptied for each case, so that the size check below counts one call only.
        catcher.urls.clear();
        EXPECT_EQ(identifier(c.type), c.identifier);
        EXPECT_TRUE(hasPermission(c.type));
        openSystemSettings(c.type);
        ASSERT_EQ(catcher.urls.size(), 1u);
        EXPECT_EQ(catcher.urls.front().toString().toStdString(), c.address);
    }
    // The handler is registered for the whole process, so it is taken off again for the tests that
    // follow.
    QDesktopServices::unsetUrlHandler("x-apple.systempreferences");
}

// A subscriber as the window makes one: a context object on the main thread.
struct Subscriber {
    explicit Subscriber(EventBus& bus) {
        // With the context object given, Qt runs the lambda on that object's thread and ends the
        // connection when the object is destroyed. The lambda holds `this`, so a Subscriber has to
        // stay where it was made.
        QObject::connect(&bus, &EventBus::subject, &context, [this](const AppEvent& event) {
            received.push_back(event);
            allOnMainThread = allOnMainThread && isMainThread();
        });
    }
    QObject context;
    std::vector<AppEvent> received;
    bool allOnMainThread = true;
};

TEST(EventBus, DeliversAtOnceOnTheMainThread) {
    EventBus bus;
    Subscriber window(bus);
    bus.send(AppEvent::openSettings());
    bus.send(AppEvent::historyInvalidated());
    // Compared straight after sending, with no wait for the event loop, so a queued delivery would
    // fail here.
    EXPECT_EQ(window.received, (std::vector{AppEvent::openSettings(), AppEvent::historyInvalidated()}));
    EXPECT_TRUE(window.allOnMainThread);
}

TEST(EventBus, EventSentFromAWorkerArrivesOnTheMainThread) {
    EventBus bus;
    Subscriber window(bus);
    launchDetachedTask([&bus] { bus.send(AppEvent::permissionRequired(PermissionType::screenCapture)); });
    // The worker's event is queued and arrives only once the main thread processes its events,
    // hence the wait before comparing.
    ASSERT_TRUE(waitUntil([&] { return !window.received.empty(); }));
    EXPECT_EQ(window.received, std::vector{AppEvent::permissionRequired(PermissionType::screenCapture)});
    EXPECT_TRUE(window.allOnMainThread);
}

TEST(EventBus, EventSentBeforeSubscribingIsLost) {
    EventBus bus;
    bus.send(AppEvent::toggleCapture());
    Subscriber window(bus);
    // The second event shows that the subscription works, so the absence of the first is not just
    // a dead connection.
    bus.send(AppEvent::openSearch());
    EXPECT_EQ(window.received, std::vector{AppEvent::openSearch()});
}

} // namespace
} // namespace sorabeni

#include "EventBus_test.moc"

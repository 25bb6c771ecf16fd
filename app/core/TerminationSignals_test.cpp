#include "app/core/TerminationSignals.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <thread>

namespace sorabeni {
namespace {

TEST(TerminationSignals, QuitTheApplicationInsteadOfEndingTheProcess) {
    quitOnTerminationSignals();
    constexpr int kTimedOut = 2;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(kTimedOut); });
        limit.start(60'000);
        QTimer::singleShot(0, [signal] { std::raise(signal); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << "the event loop quit, as the quit command ends it";
        // A program whose end hangs must still yield to a second request.
        EXPECT_EXIT(std::raise(signal), ::testing::KilledBySignal(signal), "");
    }
}

// The program hands the request to its own action (quitting at once, without waiting for
// recognition): it runs on the main thread, in the event loop.
TEST(TerminationSignals, RunTheProgramsActionOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::optional<std::thread::id> ranOn;
    quitOnTerminationSignals([&] {
        ranOn = std::this_thread::get_id();
        QCoreApplication::exit(7);
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    limit.start(60'000);
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    EXPECT_EQ(QCoreApplication::exec(), 7);
    EXPECT_EQ(ranOn, mainThread);
}

} // namespace
} // namespace sorabeni

#include "app/core/TerminationSignals.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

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

} // namespace
} // namespace sorabeni

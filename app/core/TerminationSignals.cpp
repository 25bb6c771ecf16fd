#include "app/core/TerminationSignals.hpp"

#include "app/core/AppLog.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace sorabeni {

namespace {

// Written by the handler, read on the main thread: a handler may do little more than write(2).
std::array<int, 2> signalPipe = {-1, -1};
// What a request does; touched on the main thread only.
std::function<void()> requestAction;

extern "C" void onTerminationSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a quit request.
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

void quitOnTerminationSignals(std::function<void()> onRequest) {
    requestAction = onRequest ? std::move(onRequest) : [] { QCoreApplication::quit(); };
    if (signalPipe[0] < 0) {
        if (::pipe2(signalPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            logError("SorabeniApp", "termination signals keep their default action: no pipe");
            return;
        }
        auto* application = QCoreApplication::instance();
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, application);
        QObject::connect(notifier, &QSocketNotifier::activated, application, [] {
            std::array<char, 64> drained{};
            while (::read(signalPipe[0], drained.data(), drained.size()) > 0) {
            }
            logMessage("SorabeniApp", "termination requested");
            if (requestAction) requestAction();
        });
    }

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Once only: when the end of the program hangs (on a download that never ends), the next
    // request ends the process at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

} // namespace sorabeni

#include "app/core/InstanceActivation.hpp"

#include "app/core/AppLog.hpp"
#include "app/core/InstanceLock.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QVariant>

#include <string>
#include <system_error>
#include <utility>

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = "SorabeniApp";
const QByteArray kActivate = QByteArrayLiteral("activate\n");
// The answers. A launch of an earlier version reads none and ends, as it always did.
const QByteArray kShown = QByteArrayLiteral("shown\n");
const QByteArray kEnding = QByteArrayLiteral("ending\n");
constexpr const char* kAnsweredProperty = "sorabeniAnswered";
constexpr int kConnectMilliseconds = 5'000;

// The first line the running instance sends, or nothing when none comes within `limit` (or the
// connection closes first).
QByteArray readAnswer(QLocalSocket& socket, std::chrono::milliseconds limit) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        if (socket.canReadLine()) return socket.readLine();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || !socket.waitForReadyRead(static_cast<int>(left.count())))
            return socket.canReadLine() ? socket.readLine() : QByteArray();
    }
}

} // namespace

InstanceActivation::InstanceActivation(std::filesystem::path socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

InstanceActivation::~InstanceActivation() = default;

bool InstanceActivation::listen() {
    // Bound under a name of its own, then renamed into place: that replaces in one step whatever
    // a crashed or ended instance left there, and closing the server removes only the name it
    // bound, never a successor's socket. So this instance can listen until after its lock is free.
    const auto bound = socketPath_.parent_path() / (socketPath_.filename().string() + "." +
                                                    std::to_string(QCoreApplication::applicationPid()));
    const QString boundName = QString::fromStdString(bound.string());
    QLocalServer::removeServer(boundName); // left by an instance that had this process's number
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    std::error_code renamed;
    if (server_->listen(boundName)) std::filesystem::rename(bound, socketPath_, renamed);
    if (!server_->isListening() || renamed) {
        logError(kCategory, "起動要求の受付を開始できません: " +
                                (renamed ? renamed.message() : server_->errorString().toStdString()));
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) accept(socket);
    });
    return true;
}

void InstanceActivation::accept(QLocalSocket* socket) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    const auto take = [this, socket] {
        while (socket->canReadLine()) {
            if (socket->readLine() == kActivate) answer(socket);
        }
    };
    connect(socket, &QLocalSocket::readyRead, this, take);
    take(); // what arrived with the connection
}

void InstanceActivation::answer(QLocalSocket* socket) {
    if (socket->property(kAnsweredProperty).toBool() || socket->state() != QLocalSocket::ConnectedState)
        return;
    socket->setProperty(kAnsweredProperty, true);
    if (ending_) {
        // The connection stays open until finish(): its end tells the launch that the lock is free.
        socket->write(kEnding);
        socket->flush();
        Q_EMIT launchWaiting();
        return;
    }
    Q_EMIT activationRequested();
    socket->write(kShown);
    socket->flush();
}

void InstanceActivation::setEnding() {
    ending_ = true;
}

void InstanceActivation::finish(InstanceLock& lock) {
    ending_ = true;
    if (server_ != nullptr) {
        // Launches that connected since the event loop last ran are told too.
        while (server_->isListening()) {
            bool timedOut = false;
            server_->waitForNewConnection(0, &timedOut);
            if (timedOut) break;
        }
        for (QLocalSocket* socket : server_->findChildren<QLocalSocket*>()) answer(socket);
    }
    lock.release();
    // Only now: the waiting launches' connections close with the server, and so do those of
    // launches that connected meanwhile, unanswered; each then tries the lock, which one of them takes.
    delete server_;
    server_ = nullptr;
}

InstanceActivation::HandOver InstanceActivation::handOver(InstanceLock& lock,
                                                          const std::filesystem::path& socketPath,
                                                          std::chrono::milliseconds answerLimit) {
    using Outcome = InstanceLock::Outcome;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath.string()));
    if (!socket.waitForConnected(kConnectMilliseconds)) {
        // Nothing listens: the instance has ended (its lock free, or taken by a launch that is
        // starting), or it could not listen.
        return lock.tryAgain() == Outcome::acquired ? HandOver::run : HandOver::unreachable;
    }
    socket.write(kActivate);
    socket.flush();
    const QByteArray answer = readAnswer(socket, answerLimit);
    if (answer == kShown) return HandOver::shown;
    if (answer == kEnding) {
        logMessage(kCategory,
                   "起動中のインスタンスの終了を待っています: " + socketPath.parent_path().string());
        // Its side of the connection closes once its lock is free.
        if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(-1);
    }
    // Ended (or, without an answer, in its last steps, or stuck): the lock tells.
    if (lock.tryAgain() == Outcome::acquired) return HandOver::run;
    return answer.isEmpty() ? HandOver::unreachable : HandOver::anotherLaunchRuns;
}

} // namespace sorabeni

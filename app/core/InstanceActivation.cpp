#include "app/core/InstanceActivation.hpp"

#include "app/core/AppLog.hpp"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>

#include <utility>

namespace sorabeni {

namespace {

constexpr std::string_view kCategory = "SorabeniApp";
const QByteArray kActivate = QByteArrayLiteral("activate\n");

} // namespace

InstanceActivation::InstanceActivation(std::filesystem::path socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

InstanceActivation::~InstanceActivation() = default;

bool InstanceActivation::listen() {
    const QString name = QString::fromStdString(socketPath_.string());
    // The lock is held: a socket file there is a crashed instance's.
    QLocalServer::removeServer(name);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) {
        logError(kCategory, "起動要求の受付を開始できません: " + server_->errorString().toStdString());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            const auto take = [this, socket] {
                while (socket->canReadLine()) {
                    if (socket->readLine() == kActivate) Q_EMIT activationRequested();
                }
            };
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, take);
            take(); // what arrived with the connection
        }
    });
    return true;
}

bool InstanceActivation::activateRunning(const std::filesystem::path& socketPath,
                                         std::chrono::milliseconds timeout) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath.string()));
    const int milliseconds = static_cast<int>(timeout.count());
    if (!socket.waitForConnected(milliseconds)) return false;
    socket.write(kActivate);
    const bool written = socket.waitForBytesWritten(milliseconds);
    socket.disconnectFromServer();
    return written;
}

} // namespace sorabeni

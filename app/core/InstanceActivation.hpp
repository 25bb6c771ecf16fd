#pragma once

// How a second launch hands over to the running instance: the running program listens on a
// local socket beside its instance lock; a second launch asks it there to bring its window to the
// front, then ends, as desktop programs do.
//
//   InstanceActivation activation(dataFolder / "instance.socket");   // the running program
//   activation.listen();
//   connect(&activation, &InstanceActivation::activationRequested, ...);
//
//   InstanceActivation::activateRunning(dataFolder / "instance.socket");  // a second launch

#include <QObject>

#include <chrono>
#include <filesystem>

class QLocalServer;

namespace sorabeni {

class InstanceActivation : public QObject {
    Q_OBJECT

public:
    explicit InstanceActivation(std::filesystem::path socketPath, QObject* parent = nullptr);
    ~InstanceActivation() override;

    // Starts listening, replacing a socket file that a crashed instance left. Call it only while
    // holding the instance lock. False when the socket cannot be made (logged).
    bool listen();

    // Asks the instance listening at `socketPath` to show its window. False when none answered
    // within `timeout`.
    static bool activateRunning(const std::filesystem::path& socketPath,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

Q_SIGNALS:
    // A second launch asked for the window; on the main thread.
    void activationRequested();

private:
    std::filesystem::path socketPath_;
    QLocalServer* server_ = nullptr; // owned as a child
};

} // namespace sorabeni

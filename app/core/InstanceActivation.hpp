#pragma once

// How a second launch hands over to the running instance: the running program listens on a
// local socket beside its instance lock; a second launch asks it there to bring its window to the
// front, then ends, as desktop programs do. An instance whose window has gone (it is ending)
// says so instead, and the launch waits for its end and then runs in its place: it never finds
// the ending instance's files half written, and its own window opens.
//
//   InstanceActivation activation(dataFolder / "instance.socket");   // the running program
//   activation.listen();
//   connect(&activation, &InstanceActivation::activationRequested, ...);
//   ...                                   // the event loop ends
//   activation.setEnding();
//   ...                                   // every file is written
//   activation.finish(lock);
//
//   InstanceActivation::handOver(lock, dataFolder / "instance.socket");  // a second launch

#include <QObject>

#include <chrono>
#include <filesystem>

class QLocalServer;
class QLocalSocket;

namespace sorabeni {

class InstanceLock;

class InstanceActivation : public QObject {
    Q_OBJECT

public:
    // What became of a launch that found the lock held by another instance.
    enum class HandOver {
        shown,             // the running instance brought its window to the front
        anotherLaunchRuns, // the instance ended, and another launch took its place
        unreachable,       // the instance holding the lock does not answer (it is starting, could not
                           // listen, or is stuck)
        run,               // the instance ended: the launch holds the lock now and runs
    };

    explicit InstanceActivation(std::filesystem::path socketPath, QObject* parent = nullptr);
    ~InstanceActivation() override;

    // Starts listening, replacing a socket file that a crashed or ended instance left. Call it only
    // while holding the instance lock. False when the socket cannot be made (logged).
    bool listen();

    // The window has gone and the program ends: from now on a launch shows nothing here but is
    // told to wait for this end (launchWaiting).
    void setEnding();

    // The program's last step, once it has written everything: tells the launches that connected
    // meanwhile to wait, releases `lock`, and only then closes the connections, which lets the
    // waiting launches go on. The socket file stays (the next instance replaces it).
    void finish(InstanceLock& lock);

    // A launch that finds `lock` held elsewhere asks the instance listening at `socketPath` to
    // show its window. When that instance is ending, waits for its end (however long that takes),
    // then takes the lock unless another launch took it first. One that does not answer within
    // `answerLimit` is taken for stuck. Blocks; on a thread with an event dispatcher (the main
    // thread before the event loop runs).
    static HandOver handOver(InstanceLock& lock, const std::filesystem::path& socketPath,
                             std::chrono::milliseconds answerLimit = std::chrono::minutes(1));

Q_SIGNALS:
    // A second launch asked for the window; on the main thread.
    void activationRequested();
    // A launch was told that this instance is ending: it opens its window once finish() ran.
    void launchWaiting();

private:
    void accept(QLocalSocket* socket);
    // Answers the launch on `socket` once: shown, or ending.
    void answer(QLocalSocket* socket);

    std::filesystem::path socketPath_;
    QLocalServer* server_ = nullptr; // owned as a child; so are its connections
    bool ending_ = false;
};

} // namespace sorabeni

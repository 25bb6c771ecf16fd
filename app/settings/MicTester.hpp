#pragma once

// The settings window's microphone check: a short-lived capture on the default input whose level
// (root mean square of each 1,024-frame block, channels averaged, unscaled) is published for the
// level meter. Engine work runs on the tester's own serial queue, so the main thread never waits
// for an input to start; the published fields change on the main thread only.

#include "platform/system/SerialQueue.hpp"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>

namespace platform::audio {
class MicrophoneCapture;
}

namespace sorabeni {

class MicTester : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(float level READ level NOTIFY levelChanged)
    Q_PROPERTY(bool isTesting READ isTesting NOTIFY isTestingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    static constexpr int64_t kBufferFrames = 1'024;

    explicit MicTester(QObject* parent = nullptr);
    ~MicTester() override; // stops the test engine and waits for it

    // The latest level: 0 to 1 for full-scale audio.
    [[nodiscard]] float level() const { return level_; }
    [[nodiscard]] bool isTesting() const { return isTesting_; }
    // Why the last start failed; empty when it did not. A later stop keeps it.
    [[nodiscard]] QString errorMessage() const { return errorMessage_; }

    // Stops any test, then starts one on the default input in the background. Without a usable
    // input, errorMessage becomes the text of "mic.notFound"; when the input does not start, the
    // error's text, and level returns to 0. A test whose input ends by itself (the device or
    // the sound server went away) ends as by stop(). Call on the main thread.
    Q_INVOKABLE void start();
    // Ends the test; returns once no test engine runs. isTesting false and level 0 follow on the
    // main thread. Safe without a running test. Call on the main thread.
    Q_INVOKABLE void stop();

Q_SIGNALS:
    void levelChanged();
    void isTestingChanged();
    void errorMessageChanged();

private:
    void setLevel(float value);
    void setIsTesting(bool value);
    void setErrorMessage(const QString& value);

    // Runs on audioQueue_.
    void startEngine();
    void stopEngine();

    float level_ = 0;
    bool isTesting_ = false;
    QString errorMessage_;
    std::unique_ptr<platform::audio::MicrophoneCapture> engine_;           // touched on audioQueue_ only
    platform::system::SerialQueue audioQueue_{"com.sorabeni.app.mictest"}; // last: drained first
};

} // namespace sorabeni

#include "app/settings/MicTester.hpp"

#include "app/core/MainThread.hpp"
#include "app/core/SampleConversion.hpp"
#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/MicrophoneCapture.hpp"

#include <exception>
#include <span>

namespace sorabeni {

MicTester::MicTester(QObject* parent) : QObject(parent) {}

MicTester::~MicTester() {
    // After this no tap runs, and the queue holds nothing that outlives the tester's fields.
    audioQueue_.sync([this] { stopEngine(); });
}

void MicTester::start() {
    stop();
    // The tester outlives every task of its queue: its destructor waits for them.
    audioQueue_.async([this] { startEngine(); });
}

void MicTester::stop() {
    audioQueue_.sync([this] { stopEngine(); });
    postToMainThread(this, [this] {
        setIsTesting(false);
        setLevel(0);
    });
}

void MicTester::startEngine() {
    std::unique_ptr<platform::audio::MicrophoneCapture> engine;
    platform::audio::AudioFormat format;
    try {
        engine = std::make_unique<platform::audio::MicrophoneCapture>();
        format = engine->inputFormat();
    } catch (const platform::audio::AudioCaptureError&) {
        format = {}; // no sound server: no input either
    }
    if (!(format.sampleRate > 0)) {
        postToMainThread(this, [this] { setErrorMessage(qtTrId("mic.notFound")); });
        return;
    }
    try {
        engine->start(
            kBufferFrames,
            [this](const platform::audio::PcmBuffer& buffer) {
                if (buffer.frameLength <= 0 || buffer.samples.empty()) return;
                const auto channels = static_cast<int64_t>(buffer.format.channelsPerFrame);
                const float level = channels <= 1
                                        ? rootMeanSquare(buffer.samples)
                                        : rootMeanSquare(downmixInterleavedToMono(buffer.samples, channels));
                postToMainThread(this, [this, level] { setLevel(level); });
            },
            [this](const std::exception_ptr&) {
                // The device or the sound server went away: no level follows, so the test ends as
                // a stop ends it rather than showing the last level as live. The dead engine goes
                // at the next start or stop.
                postToMainThread(this, [this] {
                    setIsTesting(false);
                    setLevel(0);
                });
            });
    } catch (const platform::audio::AudioCaptureError& error) {
        postToMainThread(this, [this, message = QString::fromStdString(error.description())] {
            setErrorMessage(message);
            setLevel(0);
        });
        return;
    }
    engine_ = std::move(engine);
    postToMainThread(this, [this] {
        setIsTesting(true);
        setErrorMessage({});
    });
}

void MicTester::stopEngine() {
    if (!engine_) return;
    try {
        engine_->stop();
    } catch (const std::exception&) {
        // The tap posts only levels and cannot fail; a stopped test has nothing to report.
    }
    engine_.reset();
}

void MicTester::setLevel(float value) {
    if (value == level_) return;
    level_ = value;
    Q_EMIT levelChanged();
}

void MicTester::setIsTesting(bool value) {
    if (value == isTesting_) return;
    isTesting_ = value;
    Q_EMIT isTestingChanged();
}

void MicTester::setErrorMessage(const QString& value) {
    if (value == errorMessage_) return;
    errorMessage_ = value;
    Q_EMIT errorMessageChanged();
}

} // namespace sorabeni

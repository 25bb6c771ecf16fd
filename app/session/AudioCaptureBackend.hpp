#pragma once

// Where the capture manager's audio comes from: in the program, the desktop's sound server; in
// tests, a scripted fake. The manager owns what a backend starts and stops it before it lets go.

#include "platform/audio/MicrophoneCapture.hpp"
#include "platform/audio/SampleBuffer.hpp"
#include "platform/audio/SystemAudioCapture.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace sorabeni {

// Called once on the capture thread when a running stream ends without a stop (the sound server
// went away), with the failure; it must not stop or destroy the stream.
using CaptureEndHandler = std::function<void(std::exception_ptr)>;

// A running system-audio stream. Destroying it stops it.
class SystemAudioStream {
public:
    virtual ~SystemAudioStream() = default;
    // Ends the delivery; no output call runs after it returns. Rethrows a failure the delivery
    // met (see platform::audio::SystemAudioCapture::stop).
    virtual void stop() = 0;
};

// An input of the machine, as the microphone path uses it: read its format, then tap it.
// Destroying it stops it.
class MicrophoneEngine {
public:
    virtual ~MicrophoneEngine() = default;
    // Sample rate 0 when there is no usable input.
    [[nodiscard]] virtual platform::audio::AudioFormat inputFormat() = 0;
    // `tap` gets each block of `bufferFrames` frames on the capture thread, `ended` the end of a
    // stream that stopped on its own. Throws when the input cannot start.
    virtual void start(int64_t bufferFrames, std::function<void(const platform::audio::PcmBuffer&)> tap,
                       CaptureEndHandler ended) = 0;
    // Ends the tap; no tap call runs after it returns.
    virtual void stop() = 0;
};

// A running watch of the sound server's devices. Destroying it ends the watch.
class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
};

class AudioCaptureBackend {
public:
    virtual ~AudioCaptureBackend() = default;

    // Starts recording the desktop's audio output and returns once it runs; `output` gets each
    // buffer on the capture thread, `ended` the end of a stream that stopped on its own. Throws
    // platform::audio::AudioCaptureError (noMonitorSource when the output has nothing to record).
    [[nodiscard]] virtual std::unique_ptr<SystemAudioStream>
    startSystemAudio(const platform::audio::SystemAudioCaptureConfiguration& configuration,
                     std::function<void(const platform::audio::SampleBuffer&)> output,
                     CaptureEndHandler ended) = 0;

    // A new engine on the default input; throws when the sound server cannot be reached.
    [[nodiscard]] virtual std::unique_ptr<MicrophoneEngine> makeMicrophoneEngine() = 0;

    // Makes the input device with this unique identifier the default input; nothing happens when
    // none matches. Never fails.
    virtual void setSystemDefaultInputDevice(const std::string& uid) = 0;

    // Calls `changed` on a thread of the watch after an input or output came, went or changed,
    // another became the default, or the sound server went away, until the watch is destroyed;
    // `changed` must return at once. Throws platform::audio::AudioCaptureError (serverUnavailable).
    [[nodiscard]] virtual std::unique_ptr<DeviceWatch> watchDevices(std::function<void()> changed) = 0;
};

// The desktop's sound server.
[[nodiscard]] std::unique_ptr<AudioCaptureBackend> makeSoundServerCaptureBackend();

} // namespace sorabeni

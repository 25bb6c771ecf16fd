#pragma once

// Records what the desktop plays: a record stream on the monitor source of the sound server's
// default output, delivered as sample buffers (32-bit float, interleaved, with their format).
//
//   SystemAudioCapture capture({.sampleRate = 48'000, .channelCount = 1},
//                              [](const SampleBuffer& buffer) { ... });
//   capture.start();   // buffers flow on the capture thread until stop()

#include "platform/audio/SampleBuffer.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace platform::audio {

struct SystemAudioCaptureConfiguration {
    double sampleRate = 48'000; // Hz, whole, 1 to 384,000
    int64_t channelCount = 1;   // 1 to 32; the server mixes the output down or up to it

    // Throws AudioCaptureError invalidFormat naming the bad field.
    void validate() const;
    bool operator==(const SystemAudioCaptureConfiguration&) const = default;
};

class SystemAudioCapture {
public:
    // Called on the capture thread for each buffer, one at a time; it must not call stop() or
    // destroy this object.
    using Handler = std::function<void(const SampleBuffer&)>;
    // Called once on the capture thread when the running stream ends without a stop (the sound
    // server went away, the output was removed or is no longer the default one, the stream was
    // killed), with an AudioCaptureError streamFailed; it must not call stop() or destroy this
    // object. After it, nothing more is delivered.
    using EndHandler = std::function<void(std::exception_ptr)>;

    // Validates the configuration; nothing is started.
    SystemAudioCapture(SystemAudioCaptureConfiguration configuration, Handler handler);
    ~SystemAudioCapture(); // stops
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    // Returns once the stream records. Throws AudioCaptureError: serverUnavailable,
    // noMonitorSource when the default output has no monitor (or there is no default output),
    // streamFailed. Starting a running capture does nothing.
    void start(EndHandler ended = {});

    // Ends the stream; no handler call runs after it returns. Rethrows the first exception the
    // handler threw, which ended the delivery. Safe to call when not started.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio

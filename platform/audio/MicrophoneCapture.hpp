#pragma once

// Records an input device: a record stream on a named source, or on the sound server's default
// source, cut into blocks of a fixed number of frames (32-bit float, interleaved) and delivered
// with their format on the capture thread.
//
//   MicrophoneCapture microphone;                 // the default input
//   const AudioFormat format = microphone.inputFormat();
//   if (format.sampleRate > 0) microphone.start(4'096, [](const PcmBuffer& block) { ... });

#include "platform/audio/AudioFormat.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::audio {

// One block of an input device: `frameLength` frames of `format.channelsPerFrame` interleaved
// 32-bit float samples.
struct PcmBuffer {
    AudioFormat format;
    int64_t frameLength = 0;
    std::vector<float> samples;
};

class MicrophoneCapture {
public:
    // Called on the capture thread for each block, one at a time; it must not call stop() or
    // destroy this object.
    using Handler = std::function<void(const PcmBuffer&)>;
    // Called once on the capture thread when the running stream ends without a stop (the sound
    // server went away, the stream was killed), with an AudioCaptureError streamFailed, or when
    // its input went away and no other input is left to follow, with noInputSource; it must not
    // call stop() or destroy this object. After it, nothing more is delivered.
    using EndHandler = std::function<void(std::exception_ptr)>;

    // Connects to the sound server; throws AudioCaptureError serverUnavailable. An empty
    // `sourceName` follows the server's default source, read again at each inputFormat() and
    // start().
    explicit MicrophoneCapture(std::string sourceName = {});
    ~MicrophoneCapture(); // stops
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // The format that blocks will have: float, the source's own rate and channel count, kept by
    // a later start() also when the default source has changed meanwhile. The rate is 0 when
    // there is no such source, or when it is the monitor of an output (a monitor plays back the
    // desktop, it is no input).
    [[nodiscard]] AudioFormat inputFormat();

    // Returns once the stream records. Throws AudioCaptureError: noInputSource where
    // inputFormat() answers rate 0, streamFailed, invalidFormat for `bufferFrames` below 1.
    // Starting a running capture does nothing.
    void start(int64_t bufferFrames, Handler handler, EndHandler ended = {});

    // Ends the stream; the frames of an incomplete last block are dropped and no handler call
    // runs after it returns. Rethrows the first exception the handler threw, which ended the
    // delivery. Safe to call when not started.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace platform::audio

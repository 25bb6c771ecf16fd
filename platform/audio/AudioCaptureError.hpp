#pragma once

// Failures of the capture stand-ins (system audio, microphone, input devices): the sound server
// cannot be reached, it has no output whose audio can be recorded, a record stream fails, or a
// device request is refused.

#include <stdexcept>
#include <string>

namespace platform::audio {

class AudioCaptureError : public std::runtime_error {
public:
    enum class Kind {
        serverUnavailable,
        noMonitorSource,
        noInputSource,
        invalidFormat,
        streamFailed,
        requestFailed
    };

    // description(): the kind's sentence, then ": " and `detail` when there is one.
    AudioCaptureError(Kind kind, std::string detail);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

} // namespace platform::audio

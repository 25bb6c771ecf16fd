/*
 * Builds the message of an audio capture error from a fixed sentence for its kind and an optional
 * detail, and keeps the kind beside it so callers can branch without parsing text.
 */
#include "platform/audio/AudioCaptureError.hpp"

#include <string_view>

namespace platform::audio {

namespace {

std::string_view sentence(AudioCaptureError::Kind kind) {
    switch (kind) {
    case AudioCaptureError::Kind::serverUnavailable:
        return "The sound server cannot be reached";
    case AudioCaptureError::Kind::noMonitorSource:
        return "The default output has no monitor source to record";
    case AudioCaptureError::Kind::noInputSource:
        return "No input source is available";
    case AudioCaptureError::Kind::invalidFormat:
        return "The sample format cannot be recorded";
    case AudioCaptureError::Kind::streamFailed:
        return "The record stream failed";
    case AudioCaptureError::Kind::requestFailed:
        return "The sound server refused the request";
    }
    // Reached only by a value outside the cases above; without a default label, compilers can warn
    // about an unhandled kind.
    return "Audio capture failed";
}

// streamFailed with "timeout" reads "The record stream failed: timeout"; an empty detail adds no
// colon.
std::string text(AudioCaptureError::Kind kind, const std::string& detail) {
    std::string line(sentence(kind));
    if (!detail.empty()) line += ": " + detail;
    return line;
}

} // namespace

AudioCaptureError::AudioCaptureError(Kind kind, std::string detail)
    : std::runtime_error(text(kind, detail)), kind_(kind) {}

} // namespace platform::audio

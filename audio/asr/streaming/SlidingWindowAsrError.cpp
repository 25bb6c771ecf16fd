/*
 * Builds the message of a sliding-window error once, at construction, and hands it to
 * std::runtime_error, so what() and errorDescription() give the same text.
 */
#include "audio/asr/streaming/SlidingWindowAsrError.hpp"

namespace corvandeli {

namespace {

using Kind = SlidingWindowAsrError::Kind;

std::string describe(Kind kind, const std::string& detail, AudioSource source) {
    switch (kind) {
    case Kind::streamAlreadyExists:
        return "A stream already exists for source: " + caseName(source);
    case Kind::audioBufferProcessingFailed:
        return "Audio buffer processing failed: " + detail;
    case Kind::audioConversionFailed:
        return "Audio conversion failed: " + detail;
    case Kind::modelProcessingFailed:
        return "Model processing failed: " + detail;
    case Kind::invalidConfiguration:
        return "Invalid configuration: " + detail;
    case Kind::modelsNotLoaded:
        return "ASR models have not been loaded";
    case Kind::bufferOverflow:
        return "Audio buffer overflow occurred";
    }
    // The switch names each kind without a default; this return serves a value outside the
    // enumeration.
    return {};
}

} // namespace

std::string caseName(AudioSource source) {
    return source == AudioSource::system ? "system" : "microphone";
}

// Fills in microphone as the source, which only the message of streamAlreadyExists shows; use the
// factory below to name the real one.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, std::string detail)
    : SlidingWindowAsrError(kind, std::move(detail), AudioSource::microphone) {}

// The base is initialized before the members, so describe reads detail before it is moved into
// detail_.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, std::string detail, AudioSource source)
    : std::runtime_error(describe(kind, detail, source)), kind_(kind), detail_(std::move(detail)),
      source_(source) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    return {Kind::streamAlreadyExists, {}, source};
}

} // namespace corvandeli

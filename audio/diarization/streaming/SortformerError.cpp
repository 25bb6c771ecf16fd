/*
 * Turns an error kind and its detail into the message held by std::runtime_error, so what() and
 * description() give the same text.
 */
#include "audio/diarization/streaming/SortformerError.hpp"

namespace corvandeli {

namespace {

// Most kinds put a fixed prefix before the detail; the last two ignore it.
std::string textOf(SortformerError::Kind kind, const std::string& detail) {
    using Kind = SortformerError::Kind;
    switch (kind) {
    case Kind::modelLoadFailed:
        return "Failed to load Sortformer model: " + detail;
    case Kind::preprocessorFailed:
        return "Preprocessor failed: " + detail;
    case Kind::inferenceFailed:
        return "Inference failed: " + detail;
    case Kind::invalidState:
        return "Invalid state: " + detail;
    case Kind::configurationError:
        return "Configuration error: " + detail;
    case Kind::insufficientChunkLength:
        return "Insufficient chunk length: " + detail;
    case Kind::insufficientPredsLength:
        return "Insufficient preds length: " + detail;
    case Kind::notInitialized:
        return "Sortformer diarizer not initialized. Call initialize() first.";
    case Kind::invalidAudioData:
        return "Invalid audio data provided.";
    }
    // Reached just for a value outside the enumeration.
    return detail;
}

} // namespace

// The base class is initialized first, so the message is built before detail is moved into the
// member.
SortformerError::SortformerError(Kind kind, std::string detail)
    : std::runtime_error(textOf(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

} // namespace corvandeli

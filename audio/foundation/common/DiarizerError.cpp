/*
 * Builds the exception text of a diarizer failure from its kind; the message goes into the text
 * for processingFailed and is kept by message() for every kind.
 */
#include "audio/foundation/common/DiarizerError.hpp"

#include <utility>

namespace corvandeli {

namespace {

std::string describe(DiarizerError::Kind kind, const std::string& message) {
    switch (kind) {
    case DiarizerError::Kind::processingFailed:
        return "Processing failed: " + message;
    case DiarizerError::Kind::notInitialized:
        return "Diarization system not initialized. Call initialize() first.";
    case DiarizerError::Kind::modelDownloadFailed:
        return "Failed to download required models.";
    case DiarizerError::Kind::modelCompilationFailed:
        return "Failed to compile CoreML models.";
    case DiarizerError::Kind::embeddingExtractionFailed:
        return "Failed to extract speaker embedding from audio.";
    case DiarizerError::Kind::invalidAudioData:
        return "Invalid audio data provided.";
    case DiarizerError::Kind::memoryAllocationFailed:
        return "Failed to allocate ANE-aligned memory.";
    case DiarizerError::Kind::invalidArrayBounds:
        return "Array bounds exceeded for zero-copy view.";
    }
    // Satisfies the return type when kind holds a value outside the enumerators.
    return {};
}

} // namespace

// The base text is made before message is moved into message_, as base classes are initialised
// ahead of members.
DiarizerError::DiarizerError(Kind kind, std::string message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

} // namespace corvandeli

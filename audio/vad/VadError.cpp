/*
 * Builds the detector's exception, whose what() text is composed from the kind and, for two kinds,
 * the message.
 */
#include "audio/vad/VadError.hpp"

#include <utility>

namespace corvandeli {

namespace {

std::string describe(VadError::Kind kind, const std::string& message) {
    switch (kind) {
    case VadError::Kind::modelProcessingFailed:
        return "Model processing failed: " + message;
    case VadError::Kind::notInitialized:
        return "VAD system not initialized";
    case VadError::Kind::modelLoadingFailed:
        return "Failed to load VAD model";
    case VadError::Kind::invalidConfiguration:
        return "Invalid VAD configuration: " + message;
    }
    // Reached only by a value outside the enumeration.
    return {};
}

} // namespace

// The base is initialised before the members, so describe reads `message` before it is moved away.
VadError::VadError(Kind kind, std::string message)
    : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

} // namespace corvandeli

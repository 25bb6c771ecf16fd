/*
 * Supplies the shared wording that TtsEngineError's constructor passes to std::runtime_error,
 * before the message is moved into the error's own member.
 */
#include "audio/tts/common/TtsEngineError.hpp"

namespace corvandeli {

std::string TtsErrorWording::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::downloadFailed:
        return "Download failed: " + message;
    case Kind::corruptedModel:
        return "Model " + message + " is corrupted";
    case Kind::modelNotFound:
        return "Model " + message + " not found";
    case Kind::processingFailed:
        return "Processing failed: " + message;
    }
    // Reached only by a value outside the enumerators; the message then stands alone.
    return message;
}

} // namespace corvandeli

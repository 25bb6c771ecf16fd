#include "audio/tts/styletts2/StyleTTS2Error.hpp"

namespace corvandeli {

std::string StyleTTS2ErrorWording::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::downloadFailed:
        return "StyleTTS2 download failed: " + message;
    case Kind::corruptedModel:
        return "StyleTTS2 model " + message + " is corrupted";
    case Kind::modelNotFound:
        // The manager's not-initialised message starts with "StyleTTS2 model " itself, so its
        // description repeats that prefix; callers match on the description as it stands.
        return "StyleTTS2 model " + message + " not found";
    case Kind::processingFailed:
        return "StyleTTS2 processing failed: " + message;
    case Kind::invalidConfiguration:
        return "StyleTTS2 invalid configuration: " + message;
    }
    return message;
}

} // namespace corvandeli

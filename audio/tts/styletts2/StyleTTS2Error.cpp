#include "audio/tts/styletts2/StyleTTS2Error.hpp"

#include <utility>

namespace corvandeli {

StyleTTS2Error::StyleTTS2Error(Kind kind, const std::string& description, std::string message)
    : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string message) {
    return {Kind::downloadFailed, "StyleTTS2 download failed: " + message, std::move(message)};
}
StyleTTS2Error StyleTTS2Error::corruptedModel(std::string message) {
    return {Kind::corruptedModel, "StyleTTS2 model " + message + " is corrupted", std::move(message)};
}
StyleTTS2Error StyleTTS2Error::modelNotFound(std::string message) {
    // The manager's not-initialised message starts with "StyleTTS2 model " itself, so its description
    // repeats that prefix; callers match on the description as it stands.
    return {Kind::modelNotFound, "StyleTTS2 model " + message + " not found", std::move(message)};
}
StyleTTS2Error StyleTTS2Error::processingFailed(std::string message) {
    return {Kind::processingFailed, "StyleTTS2 processing failed: " + message, std::move(message)};
}
StyleTTS2Error StyleTTS2Error::invalidConfiguration(std::string message) {
    return {Kind::invalidConfiguration, "StyleTTS2 invalid configuration: " + message, std::move(message)};
}

} // namespace corvandeli

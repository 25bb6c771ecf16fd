/*
 * Builds the engine's errors through one factory per kind. Each factory wraps the caller's message
 * in a fixed sentence, which becomes the what() text, while the kind and the bare message are kept
 * beside it.
 */
#include "audio/tts/pockettts/PocketTTSError.hpp"

#include <utility>

namespace corvandeli {

PocketTTSError::PocketTTSError(Kind kind, std::string message, const std::string& text)
    : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}

PocketTTSError PocketTTSError::downloadFailed(std::string message) {
    // The sentence is built before the return, because the message is moved away there.
    const std::string text = "Download failed: " + message;
    return {Kind::downloadFailed, std::move(message), text};
}
PocketTTSError PocketTTSError::corruptedModel(std::string message) {
    const std::string text = "Model " + message + " is corrupted";
    return {Kind::corruptedModel, std::move(message), text};
}
PocketTTSError PocketTTSError::modelNotFound(std::string message) {
    const std::string text = "Model " + message + " not found";
    return {Kind::modelNotFound, std::move(message), text};
}
PocketTTSError PocketTTSError::processingFailed(std::string message) {
    const std::string text = "Processing failed: " + message;
    return {Kind::processingFailed, std::move(message), text};
}

} // namespace corvandeli

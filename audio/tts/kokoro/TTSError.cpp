/*
 * Builds Kokoro errors through one factory per kind, each passing on the bare message and a full
 * sentence; the sentence becomes the runtime_error text.
 */
#include "audio/tts/kokoro/TTSError.hpp"

#include <utility>

namespace corvandeli {

TTSError::TTSError(Kind kind, std::string message, const std::string& text)
    : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}

TTSError TTSError::downloadFailed(std::string message) {
    // The sentence is composed before the message is moved into the result; afterwards the string
    // could no longer be relied on.
    const std::string text = "Download failed: " + message;
    return {Kind::downloadFailed, std::move(message), text};
}

TTSError TTSError::corruptedModel(std::string message) {
    const std::string text = "Model " + message + " is corrupted";
    return {Kind::corruptedModel, std::move(message), text};
}

TTSError TTSError::modelNotFound(std::string message) {
    const std::string text = "Model " + message + " not found";
    return {Kind::modelNotFound, std::move(message), text};
}

TTSError TTSError::processingFailed(std::string message) {
    const std::string text = "Processing failed: " + message;
    return {Kind::processingFailed, std::move(message), text};
}

} // namespace corvandeli

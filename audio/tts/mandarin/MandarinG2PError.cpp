/*
 * Builds the front end's error, which keeps the bare message beside the prefixed text that what()
 * returns.
 */
#include "audio/tts/mandarin/MandarinG2PError.hpp"

#include <utility>

namespace corvandeli {

MandarinG2PError::MandarinG2PError(Kind kind, std::string message, const std::string& text)
    : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}

MandarinG2PError MandarinG2PError::inputProcessingFailed(std::string message) {
    // Built before the move below empties `message`.
    const std::string text = "Mandarin input processing failed: " + message;
    return {Kind::inputProcessingFailed, std::move(message), text};
}

} // namespace corvandeli

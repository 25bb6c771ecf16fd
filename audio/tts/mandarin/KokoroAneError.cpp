/*
 * Builds the error with two strings: the caller's bare message and the prefixed text that what()
 * returns.
 */
#include "audio/tts/mandarin/KokoroAneError.hpp"

namespace corvandeli {

KokoroAneError::KokoroAneError(Kind kind, std::string message, const std::string& text)
    : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
    // The prefixed text is built first, because the message is moved from in the return.
    const std::string text = "KokoroAne input processing failed: " + message;
    return {Kind::inputProcessingFailed, std::move(message), text};
}

} // namespace corvandeli

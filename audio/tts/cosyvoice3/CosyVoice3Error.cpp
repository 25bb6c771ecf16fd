/*
 * Builds the engine's errors, with one factory for each kind. Each factory hands the private
 * constructor the kind, a full sentence for what() and a payload, which is a text or a length.
 * Callers can therefore branch on kind() and read message() or length() without parsing the
 * sentence.
 */
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"

#include <utility>

namespace corvandeli {

// The base class keeps its own copy of the sentence; message_ holds only the payload.
CosyVoice3Error::CosyVoice3Error(Kind kind, const std::string& text, std::string message, int64_t length)
    : std::runtime_error(text), kind_(kind), message_(std::move(message)), length_(length) {}

CosyVoice3Error CosyVoice3Error::modelFileNotFound(std::string path) {
    // Braced initialisers are evaluated from left to right, so the sentence is joined before path
    // is moved from. The payload must stay after the sentence, here and in the other factories
    // that move their argument.
    return {Kind::modelFileNotFound, "CosyVoice3 model file not found at: " + path, std::move(path), 0};
}
CosyVoice3Error CosyVoice3Error::invalidFixture(std::string message) {
    return {Kind::invalidFixture, "Invalid CosyVoice3 fixture: " + message, std::move(message), 0};
}
CosyVoice3Error CosyVoice3Error::invalidSafetensors(std::string message) {
    return {Kind::invalidSafetensors, "Invalid safetensors file: " + message, std::move(message), 0};
}
CosyVoice3Error CosyVoice3Error::prefillTooLong(int64_t length) {
    // The limit is part of the text, not of the payload.
    return {Kind::prefillTooLong,
            "Prefill sequence length " + std::to_string(length) + " exceeds max 256",
            {},
            length};
}
CosyVoice3Error CosyVoice3Error::sequenceTooLong(int64_t length) {
    return {
        Kind::sequenceTooLong, "KV cache length " + std::to_string(length) + " exceeds max 768", {}, length};
}
CosyVoice3Error CosyVoice3Error::predictionFailed(std::string stage) {
    return {Kind::predictionFailed, "CosyVoice3 prediction failed at stage: " + stage, std::move(stage), 0};
}
CosyVoice3Error CosyVoice3Error::embeddingTableMissing(std::string name) {
    return {Kind::embeddingTableMissing, "CosyVoice3 embedding table missing: " + name, std::move(name), 0};
}
CosyVoice3Error CosyVoice3Error::invalidShape(std::string message) {
    return {Kind::invalidShape, "CosyVoice3 shape mismatch: " + message, std::move(message), 0};
}
CosyVoice3Error CosyVoice3Error::invalidInput(std::string message) {
    return {Kind::invalidInput, "CosyVoice3 invalid input: " + message, std::move(message), 0};
}
CosyVoice3Error CosyVoice3Error::notInitialized() {
    return {
        Kind::notInitialized, "CosyVoice3 pipeline not initialized \u2014 call loadIfNeeded() first.", {}, 0};
}

} // namespace corvandeli

/*
 * Builds each error case through a factory that pairs a kind and a short payload with the full
 * sentence for what(). Callers can then branch on the kind and read the payload without parsing
 * text. Where the payload is moved into the error, the sentence is built first, because it still
 * needs the string.
 */
#include "audio/tts/kokoroane/KokoroAneError.hpp"

namespace corvandeli {

// The base class keeps the full sentence, message_ only the payload. The constructor must stay
// non-explicit, since the factories return braced lists.
KokoroAneError::KokoroAneError(Kind kind, std::string message, const std::string& text)
    : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}

KokoroAneError KokoroAneError::modelNotLoaded(std::string name) {
    // Must come before the return: the braced list moves `name` away before it reaches `text`.
    const std::string text = "KokoroAne model '" + name + "' not loaded. Call initialize() first.";
    return {Kind::modelNotLoaded, std::move(name), text};
}

KokoroAneError KokoroAneError::downloadFailed(std::string message) {
    const std::string text = "KokoroAne download failed: " + message;
    return {Kind::downloadFailed, std::move(message), text};
}

// The payload is the path itself, so message() returns it without the sentence around it.
KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& file) {
    return {Kind::vocabMissing, file.string(), "KokoroAne vocab.json not found at " + file.string() + "."};
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& file, std::string reason) {
    const std::string text = "KokoroAne vocab.json at " + file.string() + " is malformed: " + reason;
    return {Kind::vocabParseFailed, std::move(reason), text};
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& file) {
    return {Kind::voicePackMissing, file.string(),
            "KokoroAne voice pack not found at " + file.string() + "."};
}

KokoroAneError KokoroAneError::invalidVoicePack(std::string reason) {
    const std::string text = "KokoroAne voice pack is invalid: " + reason;
    return {Kind::invalidVoicePack, std::move(reason), text};
}

// Doesn't check the count; the caller decides. The limit in the text is a literal and must follow
// any change to the real one. A count of 511 gives the payload "511".
KokoroAneError KokoroAneError::phonemeSequenceTooLong(int64_t count) {
    return {Kind::phonemeSequenceTooLong, std::to_string(count),
            "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max 510)."};
}

KokoroAneError KokoroAneError::inputProcessingFailed(std::string message) {
    const std::string text = "KokoroAne input processing failed: " + message;
    return {Kind::inputProcessingFailed, std::move(message), text};
}

// Only the frame count becomes the payload; the cap can be read from the sentence alone.
KokoroAneError KokoroAneError::acousticFramesExceedCap(int64_t frames, int64_t cap) {
    return {Kind::acousticFramesExceedCap, std::to_string(frames),
            "KokoroAne PostAlbert produced T_a=" + std::to_string(frames) +
                " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input."};
}

// The payload is the stage name, so message() tells which stage failed; the cause is found in
// what().
KokoroAneError KokoroAneError::predictionFailed(std::string stage, const std::string& underlying) {
    const std::string text = "KokoroAne stage '" + stage + "' failed: " + underlying;
    return {Kind::predictionFailed, std::move(stage), text};
}

// Both shapes arrive as ready text and go into the sentence only; the payload is again the stage.
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, const std::string& expected,
                                                     const std::string& got) {
    const std::string text = "KokoroAne stage '" + stage + "' returned unexpected shape (expected " +
                             expected + ", got " + got + ").";
    return {Kind::unexpectedOutputShape, std::move(stage), text};
}

KokoroAneError KokoroAneError::audioConversionFailed(std::string message) {
    const std::string text = "KokoroAne audio conversion failed: " + message;
    return {Kind::audioConversionFailed, std::move(message), text};
}

} // namespace corvandeli

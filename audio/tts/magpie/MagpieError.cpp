/*
 * Composes the engine's errors: each factory joins fixed wording with its arguments into the
 * description and passes the same arguments on as payload, so a handler can read the parts without
 * parsing the message. Slots a case does not use stay empty or 0. The factories return a braced
 * list, whose elements are evaluated left to right; the description is therefore finished before
 * the strings it reads are moved.
 */
#include "audio/tts/magpie/MagpieError.hpp"

#include <utility>

namespace corvandeli {

// The base class keeps its own copy of the description, so what() does not depend on the payload
// strings.
MagpieError::MagpieError(Kind kind, const std::string& description, std::string text, std::string secondText,
                         int64_t number, int64_t secondNumber)
    : std::runtime_error(description), kind_(kind), text_(std::move(text)),
      secondText_(std::move(secondText)), number_(number), secondNumber_(secondNumber) {}

// The name is read for the description, then moved. Putting the move first would leave the message
// without a reliable name.
MagpieError MagpieError::modelFileNotFound(std::string name) {
    return {Kind::modelFileNotFound, "Magpie model file not found: " + name, std::move(name), {}, 0, 0};
}
MagpieError MagpieError::corruptedModel(std::string name, std::string underlying) {
    return {Kind::corruptedModel,
            "Magpie model appears corrupted: " + name + " (" + underlying + ")",
            std::move(name),
            std::move(underlying),
            0,
            0};
}
MagpieError MagpieError::downloadFailed(std::string message) {
    return {Kind::downloadFailed, "Magpie download failed: " + message, std::move(message), {}, 0, 0};
}
// The message should already say where the fault lies, as in "constants.json: <reason>"; only the
// general prefix is added here.
MagpieError MagpieError::invalidConstants(std::string message) {
    return {Kind::invalidConstants, "Magpie constants invalid: " + message, std::move(message), {}, 0, 0};
}
MagpieError MagpieError::unsupportedLanguage(std::string code) {
    return {Kind::unsupportedLanguage,
            "Magpie does not support language code: " + code,
            std::move(code),
            {},
            0,
            0};
}
// "zh" and "pinyin.json" give "Tokenizer data missing for zh: pinyin.json", with the language as
// first text and the file as second.
MagpieError MagpieError::tokenizerDataMissing(std::string language, std::string file) {
    return {Kind::tokenizerDataMissing,
            "Tokenizer data missing for " + language + ": " + file,
            std::move(language),
            std::move(file),
            0,
            0};
}
// Only reports: the comparison with the maximum is the caller's. Both numbers are also kept as
// integers, the count first.
MagpieError MagpieError::textTooLong(int64_t tokenCount, int64_t maxLength) {
    return {Kind::textTooLong,
            "Text produced " + std::to_string(tokenCount) + " tokens; Magpie accepts at most " +
                std::to_string(maxLength) + ".",
            {},
            {},
            tokenCount,
            maxLength};
}
MagpieError MagpieError::invalidNpyFile(std::string path, std::string reason) {
    return {Kind::invalidNpyFile,
            "Invalid .npy file at " + path + ": " + reason,
            std::move(path),
            std::move(reason),
            0,
            0};
}
// The stage lands in mid-sentence, so it should be a short name: "decoder_step" reads "Magpie
// decoder_step inference failed: ...".
MagpieError MagpieError::inferenceFailed(std::string stage, std::string underlying) {
    return {Kind::inferenceFailed,
            "Magpie " + stage + " inference failed: " + underlying,
            std::move(stage),
            std::move(underlying),
            0,
            0};
}
// The index is signed and printed as received, so a negative one shows up unchanged.
MagpieError MagpieError::invalidSpeakerIndex(int64_t index) {
    // The range names the fixed speaker count, not a count read at run time.
    return {Kind::invalidSpeakerIndex,
            "Invalid Magpie speaker index " + std::to_string(index) + " (valid range: 0..<5).",
            {},
            {},
            index,
            0};
}
MagpieError MagpieError::notInitialized() {
    return {Kind::notInitialized,
            "Magpie TTS manager has not been initialized. Call initialize() first.",
            {},
            {},
            0,
            0};
}

} // namespace corvandeli

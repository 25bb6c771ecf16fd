/*
 * Builds the errors of the model sets through one factory per kind. Each factory writes the full
 * sentence for what() and keeps the bare name or message as the detail, so callers can branch on
 * the kind without parsing text.
 */
#include "audio/asr/common/AsrModelsError.hpp"

namespace corvandeli {

namespace fs = std::filesystem;

AsrModelsError::AsrModelsError(Kind kind, std::string detail, const std::string& text)
    : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}

AsrModelsError AsrModelsError::modelNotFound(std::string name, const fs::path& location) {
    // The sentence is made before the return statement moves the name into the detail; afterwards
    // the name could be empty.
    const std::string text = "ASR model '" + name + "' not found at: " + location.string();
    return {Kind::modelNotFound, std::move(name), text};
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    const std::string text = "Failed to download ASR models: " + message;
    return {Kind::downloadFailed, std::move(message), text};
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    const std::string text = "Failed to load ASR models: " + message;
    return {Kind::loadingFailed, std::move(message), text};
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    const std::string text =
        "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.";
    return {Kind::modelCompilationFailed, std::move(message), text};
}

} // namespace corvandeli

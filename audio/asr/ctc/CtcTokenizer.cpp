/*
 * Loads the tokenizer from a model folder and reports each failure as a `CtcTokenizerError` with
 * its own kind. A missing file is told apart from one that can't be read as a tokenizer, and
 * loading without a folder first works out the default one.
 */
#include "audio/asr/ctc/CtcTokenizer.hpp"

#include <exception>

#include "platform/system/Files.hpp"

namespace corvandeli {

CtcTokenizerError::CtcTokenizerError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

CtcTokenizerError CtcTokenizerError::tokenizerNotFound(const std::filesystem::path& folder) {
    return {Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string()};
}
CtcTokenizerError CtcTokenizerError::missingFile(const std::string& name,
                                                 const std::filesystem::path& folder) {
    return {Kind::missingFile, "Missing required file '" + name + "' in " + folder.string()};
}
CtcTokenizerError CtcTokenizerError::initializationFailed(const std::string& underlyingDescription) {
    return {Kind::initializationFailed,
            "Failed to initialize HuggingFace tokenizer: " + underlyingDescription};
}
CtcTokenizerError CtcTokenizerError::applicationSupportNotFound() {
    return {Kind::applicationSupportNotFound, "Application Support directory not found"};
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    // With an error code the check doesn't throw; a path that can't be examined counts as not
    // found.
    std::error_code error;
    if (!std::filesystem::exists(folder / "tokenizer.json", error))
        throw CtcTokenizerError::tokenizerNotFound(folder);
    // The constructor is private, which rules out `make_shared`. Any standard exception becomes
    // `initializationFailed` and keeps only its text.
    try {
        return std::shared_ptr<const CtcTokenizer>(new CtcTokenizer(BpeTokenizer::load(folder)));
    } catch (const std::exception& underlying) {
        throw CtcTokenizerError::initializationFailed(underlying.what());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() {
    return load(defaultModelDirectory());
}

std::filesystem::path CtcTokenizer::defaultModelDirectory() {
    const auto support =
        platform::system::standardFolder(platform::system::StandardFolder::applicationSupport);
    // An empty path would otherwise turn the result into one relative to the working directory.
    if (support.empty()) throw CtcTokenizerError::applicationSupportNotFound();
    return support / "Corvandeli" / "Models" / "parakeet-ctc-110m-coreml";
}

} // namespace corvandeli

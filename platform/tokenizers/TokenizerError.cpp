/*
 * Builds the one-line message of a TokenizerError from its kind, file, key and detail, and keeps
 * the first three for callers to inspect; the detail lives on only in the message.
 */
#include "platform/tokenizers/TokenizerError.hpp"

#include <utility>

namespace platform::tokenizers {

namespace {

std::string describe(TokenizerError::Kind kind, const std::string& file, const std::string& key,
                     const std::string& detail) {
    // An empty key means the file's outermost value, so the message shows "(top level)" instead of
    // an empty pair of quotes.
    const std::string at = "\"" + (key.empty() ? std::string("(top level)") : key) + "\"";
    switch (kind) {
    case TokenizerError::Kind::unreadableFile:
        return "Cannot read tokenizer file " + file + ": " + detail;
    case TokenizerError::Kind::invalidJson:
        return file + " is not valid JSON: " + detail;
    case TokenizerError::Kind::missingKey:
        return file + ": missing key " + at;
    case TokenizerError::Kind::invalidValue:
        return file + ": invalid value at " + at + ": " + detail;
    case TokenizerError::Kind::unsupported:
        return file + ": unsupported value at " + at + ": " + detail;
    case TokenizerError::Kind::unsupportedTokenizer:
        return file + ": unsupported tokenizer class \"" + detail + "\"";
    }
    return file + ": " + detail;
}

} // namespace

// The base class is initialized first, so describe still reads file and key before they are moved
// into the members.
TokenizerError::TokenizerError(Kind kind, std::string file, std::string key, std::string detail)
    : std::runtime_error(describe(kind, file, key, detail)), kind_(kind), file_(std::move(file)),
      key_(std::move(key)) {}

} // namespace platform::tokenizers

#pragma once

// The one error of platform::tokenizers: tokenizer files that cannot be read or used. Every
// description names the file and, where there is one, the key path inside it
// ("model.merges[3]").

#include <stdexcept>
#include <string>

namespace platform::tokenizers {

class TokenizerError : public std::runtime_error {
public:
    enum class Kind {
        unreadableFile,       // "Cannot read tokenizer file <file>: <detail>"
        invalidJson,          // "<file> is not valid JSON: <detail>"
        missingKey,           // "<file>: missing key \"<key>\""
        invalidValue,         // "<file>: invalid value at \"<key>\": <detail>"
        unsupported,          // "<file>: unsupported value at \"<key>\": <detail>"
        unsupportedTokenizer, // "<file>: unsupported tokenizer class \"<detail>\"" (strict mode)
    };

    TokenizerError(Kind kind, std::string file, std::string key, std::string detail);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& file() const noexcept { return file_; }
    [[nodiscard]] const std::string& key() const noexcept { return key_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
    std::string file_;
    std::string key_;
};

} // namespace platform::tokenizers

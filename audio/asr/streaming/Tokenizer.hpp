#pragma once

// The token vocabulary of the cache-aware streaming engines: a JSON object mapping decimal
// token ids to token texts, and the one rule that turns token ids into transcript text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvandeli {

class Tokenizer {
public:
    // Reads the vocabulary file. File and JSON errors are passed on; a document that is not an
    // object of text values throws ASRError processingFailed "Invalid vocabulary file: " + path.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // The same from the document's text.
    [[nodiscard]] static Tokenizer fromJson(std::string_view json, const std::string& origin = "<memory>");

    // Texts of the known ids joined (unknown ids add nothing), each U+2581 turned into a space,
    // spaces and tabs trimmed from both ends (line breaks and inner runs stay).
    [[nodiscard]] std::string decode(std::span<const int64_t> ids) const;

    [[nodiscard]] const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
    [[nodiscard]] const std::unordered_map<int64_t, std::string>& idToToken() const noexcept {
        return idToToken_;
    }

private:
    Tokenizer() = default;
    std::map<std::string, std::string> vocab_;
    std::unordered_map<int64_t, std::string> idToToken_;
};

} // namespace corvandeli

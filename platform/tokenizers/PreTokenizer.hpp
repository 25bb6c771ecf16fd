#pragma once

// The pre-tokenizer of a tokenizer file: cuts text into the pieces that BPE merges within.
// Supported: ByteLevel (optional prefix space, the standard word-splitting pattern, the byte
// mapping), Split on a regular expression or a literal text (behaviours "Isolated" and
// "Removed", optionally inverted), and a Sequence of these. Internal to platform::tokenizers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/tokenizers/JsonFields.hpp"

namespace platform::tokenizers::detail {

class PreTokenizer {
public:
    // `description` is the file's "pre_tokenizer" value, or nullptr for none (the whole text
    // is one piece). Throws TokenizerError for what it cannot read or does not support.
    PreTokenizer(const nlohmann::json* description, const JsonWhere& where);
    ~PreTokenizer();
    PreTokenizer(PreTokenizer&&) noexcept;
    PreTokenizer& operator=(PreTokenizer&&) noexcept;
    PreTokenizer(const PreTokenizer&) = delete;
    PreTokenizer& operator=(const PreTokenizer&) = delete;

    // Appends the pieces of `text` (valid UTF-8) to `pieces`, empty pieces left out.
    void split(std::string_view text, std::vector<std::string>& pieces) const;

    // Whether the pieces come out in the byte-level alphabet.
    [[nodiscard]] bool isByteLevel() const noexcept;

    struct Step;

private:
    std::vector<std::unique_ptr<const Step>> steps_;
};

// The pattern ByteLevel splits with: contractions, letter runs, number runs, other runs, each
// with at most one leading space, then white space.
inline constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

} // namespace platform::tokenizers::detail

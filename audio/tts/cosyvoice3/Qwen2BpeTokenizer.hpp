#pragma once

// The byte-level BPE tokenizer of the Qwen2 vocabulary, encoding only. Special tokens written in
// the text ("<|endofprompt|>") become their own ids anywhere, also inside words; the rest is cut
// by the Qwen2 pre-tokenization pattern (ICU dialect), each piece's UTF-8 bytes mapped to the
// byte-level characters and merged by rank. A symbol that neither the vocabulary nor the special
// tokens hold is dropped silently.
//
//   const auto tokenizer = Qwen2BpeTokenizer::load(folder, {{"<|endofprompt|>", 151646}});
//   const std::vector<int32_t> ids = tokenizer.encode("你好<|endofprompt|>");
//
// Immutable after construction; encode() may be called from several threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/tokenizers/BpeMerges.hpp"

namespace platform::text {
class RegularExpression;
}

namespace corvandeli {

// A tokenizer folder that cannot be read: a missing file, malformed JSON, a missing field, or a
// pre-tokenizer pattern that does not compile.
class Qwen2BpeTokenizerError : public std::runtime_error {
public:
    enum class Kind { fileNotFound, invalidJSON, missingField, regexCompileFailed };
    [[nodiscard]] static Qwen2BpeTokenizerError fileNotFound(const std::filesystem::path& url);
    [[nodiscard]] static Qwen2BpeTokenizerError invalidJSON(std::string text);
    [[nodiscard]] static Qwen2BpeTokenizerError missingField(std::string text);
    [[nodiscard]] static Qwen2BpeTokenizerError regexCompileFailed();
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Qwen2BpeTokenizerError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

class Qwen2BpeTokenizer {
public:
    using Vocabulary = std::map<std::string, int32_t, std::less<>>;
    using Merges = std::vector<std::pair<std::string, std::string>>;

    // Merge i has rank i; a pair listed twice keeps its later rank. Throws Qwen2BpeTokenizerError
    // (regexCompileFailed) and platform::text::TextError for a special-token pattern ICU refuses.
    Qwen2BpeTokenizer(const Vocabulary& vocab, const Merges& merges, Vocabulary specialTokens);
    ~Qwen2BpeTokenizer();
    Qwen2BpeTokenizer(Qwen2BpeTokenizer&&) noexcept;
    Qwen2BpeTokenizer& operator=(Qwen2BpeTokenizer&&) noexcept;
    Qwen2BpeTokenizer(const Qwen2BpeTokenizer&) = delete;
    Qwen2BpeTokenizer& operator=(const Qwen2BpeTokenizer&) = delete;

    // Reads "vocab.json" (token -> id) and "merges.txt" (one "first second" pair per line, an
    // optional first "#" line, LF or CR LF line ends) from `directory`. Throws
    // Qwen2BpeTokenizerError (fileNotFound naming the vocabulary first, invalidJSON for a vocabulary
    // that is not {String: Int} or has an id outside 32 bits), platform::system::FileError,
    // nlohmann::json::exception.
    [[nodiscard]] static Qwen2BpeTokenizer load(const std::filesystem::path& directory,
                                                Vocabulary specialTokens);

    // Never fails; invalid UTF-8 is repaired first.
    [[nodiscard]] std::vector<int32_t> encode(std::string_view text) const;

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Table = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

    int32_t intern(const std::string& symbol);
    void encodePlain(std::string_view segment, std::vector<int32_t>& ids) const;
    void encodePiece(std::string_view piece, std::vector<int32_t>& ids) const;

    // Merging works on symbol numbers: every byte's character and every symbol a merge takes or
    // makes is numbered once, so a merge step looks pairs up by two integers, not by text.
    Table symbolNumbers_;
    std::vector<std::optional<int32_t>> symbolTokens_; // symbol number -> token id (vocab, then special)
    std::array<int32_t, 256> byteSymbols_{};
    // (first, second) -> rank and joined symbol; a rank merges wherever it stands before any pair
    // its merges make, as the vocabulary's merge list is written for.
    platform::tokenizers::BpeMerges merges_{platform::tokenizers::BpeMerges::Order::rankByRank};
    Table specialTokens_;
    std::unique_ptr<const platform::text::RegularExpression> specialPattern_; // null without special tokens
    std::unique_ptr<const platform::text::RegularExpression> pretokenizeRegex_;
};

} // namespace corvandeli

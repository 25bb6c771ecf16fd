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

namespace platform::text {
class RegularExpression;
}

namespace corvandeli {

class Qwen2BpeTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, regexCompileFailed };
        [[nodiscard]] static Error fileNotFound(const std::filesystem::path& url);
        [[nodiscard]] static Error invalidJSON(std::string text);
        [[nodiscard]] static Error missingField(std::string text);
        [[nodiscard]] static Error regexCompileFailed();
        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    using Vocabulary = std::map<std::string, int32_t, std::less<>>;
    using Merges = std::vector<std::pair<std::string, std::string>>;

    // Merge i has rank i; a pair listed twice keeps its later rank. Throws Error
    // (regexCompileFailed) and platform::text::TextError for a special-token pattern ICU refuses.
    Qwen2BpeTokenizer(const Vocabulary& vocab, const Merges& merges, Vocabulary specialTokens);
    ~Qwen2BpeTokenizer();
    Qwen2BpeTokenizer(Qwen2BpeTokenizer&&) noexcept;
    Qwen2BpeTokenizer& operator=(Qwen2BpeTokenizer&&) noexcept;
    Qwen2BpeTokenizer(const Qwen2BpeTokenizer&) = delete;
    Qwen2BpeTokenizer& operator=(const Qwen2BpeTokenizer&) = delete;

    // Reads "vocab.json" (token -> id) and "merges.txt" (one "first second" pair per line, an
    // optional first "#" line, LF or CR LF line ends) from `directory`. Throws Error (fileNotFound
    // naming the vocabulary first, invalidJSON for a vocabulary that is not {String: Int} or has an
    // id outside 32 bits), platform::system::FileError, nlohmann::json::exception.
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

    void encodePlain(std::string_view segment, std::vector<int32_t>& ids) const;
    void encodePiece(std::string_view piece, std::vector<int32_t>& ids) const;
    [[nodiscard]] std::optional<int32_t> lookUp(std::string_view symbol) const;

    Table vocab_;
    Table mergeRanks_; // "first second" -> rank
    Table specialTokens_;
    std::unique_ptr<const platform::text::RegularExpression> specialPattern_; // null without special tokens
    std::unique_ptr<const platform::text::RegularExpression> pretokenizeRegex_;
};

} // namespace corvandeli

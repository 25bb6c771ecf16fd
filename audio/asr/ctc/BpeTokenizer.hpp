#pragma once

// The byte-pair-encoding tokenizer of a CTC model folder ("tokenizer.json", model type "BPE"),
// encoding only: text is fully lower-cased and NFKC-normalised, every space becomes "▁" with one
// more in front, the text is cut into user-perceived characters, and merges are applied by rank
// (all non-overlapping occurrences of the best pair per round) until no pair has a rank. A symbol
// that is in neither the added tokens nor the vocabulary becomes "<unk>", or 0 without one.
// Immutable after loading; safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvandeli {

class BpeTokenizerError : public std::runtime_error {
public:
    enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
    [[nodiscard]] static BpeTokenizerError fileNotFound(const std::filesystem::path& file);
    [[nodiscard]] static BpeTokenizerError invalidJSON(const std::string& text);
    [[nodiscard]] static BpeTokenizerError missingField(const std::string& dottedName);
    [[nodiscard]] static BpeTokenizerError unsupportedTokenizerType(const std::string& type);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    BpeTokenizerError(Kind kind, std::string description);
    Kind kind_;
};

class BpeTokenizer {
public:
    // Reads `folder`/"tokenizer.json". Throws BpeTokenizerError, platform::system::FileError and
    // nlohmann::json::parse_error unchanged.
    [[nodiscard]] static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // Never empty. `addSpecialTokens` is kept for the interface and has no effect: this encoding
    // has no special tokens to add.
    [[nodiscard]] std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens = false) const;

    [[nodiscard]] const std::unordered_map<std::string, int64_t>& vocab() const noexcept { return vocab_; }
    [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& merges() const noexcept {
        return merges_;
    }
    [[nodiscard]] const std::unordered_map<std::string, int64_t>& addedTokens() const noexcept {
        return addedTokens_;
    }

private:
    BpeTokenizer() = default;
    [[nodiscard]] int64_t rankOf(const std::string& left, const std::string& right) const;

    std::unordered_map<std::string, int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_; // position = rank
    std::unordered_map<std::string, int64_t> addedTokens_;
    std::unordered_map<std::string, int64_t> rankByPair_; // "left\x1Fright" -> first position
};

} // namespace corvandeli

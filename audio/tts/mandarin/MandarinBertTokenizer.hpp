#pragma once

// Character tokens for the polyphone model: "[CLS]", one id per character (its exact text in
// the vocabulary, else "[UNK]"), "[SEP]", then "[PAD]" up to the model's length.
// The vocabulary file holds one token per line; line i (from 0) is id i.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvandeli {

class MandarinBertTokenizer {
public:
    class LoadError : public std::runtime_error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        [[nodiscard]] static LoadError missingSpecialToken(const std::string& token);
        [[nodiscard]] static LoadError emptyVocab(const std::filesystem::path& path);
        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        LoadError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    struct Encoded {
        std::vector<int32_t> inputIds;             // maxLength entries
        std::vector<int32_t> attentionMask;        // 1 for real tokens, 0 for padding
        std::vector<int32_t> tokenTypeIds;         // zeros
        std::vector<int64_t> tokenPositionForChar; // token index of each encoded character
        bool operator==(const Encoded&) const = default;
    };

    // Throws LoadError (missingSpecialToken) unless [CLS], [SEP], [PAD], [UNK] are present.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab);
    // Reads the vocabulary file; throws the file system's error or LoadError.
    [[nodiscard]] static MandarinBertTokenizer fromVocabFile(const std::filesystem::path& path);

    // `maxLength` ≥ 2; characters past maxLength − 2 are not encoded.
    [[nodiscard]] Encoded encode(const std::vector<std::string>& characters, int64_t maxLength) const;

    [[nodiscard]] const std::unordered_map<std::string, int32_t>& vocab() const noexcept { return vocab_; }
    [[nodiscard]] int32_t clsId() const noexcept { return clsId_; }
    [[nodiscard]] int32_t sepId() const noexcept { return sepId_; }
    [[nodiscard]] int32_t padId() const noexcept { return padId_; }
    [[nodiscard]] int32_t unkId() const noexcept { return unkId_; }

private:
    std::unordered_map<std::string, int32_t> vocab_;
    int32_t clsId_ = 0;
    int32_t sepId_ = 0;
    int32_t padId_ = 0;
    int32_t unkId_ = 0;
};

} // namespace corvandeli

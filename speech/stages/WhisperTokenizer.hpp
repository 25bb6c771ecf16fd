#pragma once

// The speech package's view of a tokenizer: text <-> token ids, the Whisper special tokens looked
// up once, the language tokens of the vocabulary, and the split of a token list into words.
//
// WhisperTokenizerWrapper is immutable after construction and may be shared by any number of
// threads.

#include "platform/tokenizers/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velonskrit {

struct SpecialTokens {
    int64_t endToken = 50257;
    int64_t englishToken = 50259;
    int64_t noSpeechToken = 50362;
    int64_t noTimestampsToken = 50363;
    int64_t specialTokenBegin = 50257;
    int64_t startOfPreviousToken = 50361;
    int64_t startOfTranscriptToken = 50258;
    int64_t timeTokenBegin = 50364;
    int64_t transcribeToken = 50359;
    int64_t translateToken = 50358;
    int64_t whitespaceToken = 220;
    bool operator==(const SpecialTokens&) const = default;
    // A token of the vocabulary's text, below every special one; ids below 0 are no tokens (a
    // model would read them from the end of its vocabulary).
    [[nodiscard]] bool isTextToken(int64_t token) const noexcept {
        return token >= 0 && token < specialTokenBegin;
    }
};

struct WordTokens {
    std::vector<std::string> words;
    std::vector<std::vector<int64_t>> wordTokens; // one list per word
};

class WhisperTokenizer {
public:
    virtual ~WhisperTokenizer() = default;
    [[nodiscard]] virtual std::vector<int64_t> encode(std::string_view text) const = 0;
    // Special tokens stay in the text.
    [[nodiscard]] virtual std::string decode(std::span<const int64_t> tokens) const = 0;
    [[nodiscard]] virtual std::optional<int64_t> convertTokenToId(std::string_view token) const = 0;
    [[nodiscard]] virtual std::optional<std::string> convertIdToToken(int64_t id) const = 0;
    [[nodiscard]] virtual const SpecialTokens& specialTokens() const = 0;
    [[nodiscard]] virtual const std::set<int64_t>& allLanguageTokens() const = 0;
    // Words and their tokens, two lists of equal length.
    [[nodiscard]] virtual WordTokens splitToWordTokens(std::span<const int64_t> tokenIds) const = 0;
};

class WhisperTokenizerWrapper final : public WhisperTokenizer {
public:
    // Looks up the special and language tokens once; never fails.
    WhisperTokenizerWrapper(platform::tokenizers::Tokenizer tokenizer,
                            std::optional<std::filesystem::path> tokenizerFolder);

    [[nodiscard]] std::vector<int64_t> encode(std::string_view text) const override;
    [[nodiscard]] std::string decode(std::span<const int64_t> tokens) const override;
    [[nodiscard]] std::optional<int64_t> convertTokenToId(std::string_view token) const override;
    [[nodiscard]] std::optional<std::string> convertIdToToken(int64_t id) const override;
    [[nodiscard]] const SpecialTokens& specialTokens() const override { return specialTokens_; }
    [[nodiscard]] const std::set<int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }
    [[nodiscard]] WordTokens splitToWordTokens(std::span<const int64_t> tokenIds) const override;

    [[nodiscard]] const std::optional<std::filesystem::path>& tokenizerFolder() const noexcept {
        return tokenizerFolder_;
    }
    [[nodiscard]] const platform::tokenizers::Tokenizer& tokenizer() const noexcept { return tokenizer_; }

private:
    [[nodiscard]] WordTokens splitTokensOnUnicode(std::span<const int64_t> tokens) const;
    [[nodiscard]] WordTokens splitTokensOnSpaces(std::span<const int64_t> tokens) const;

    platform::tokenizers::Tokenizer tokenizer_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    SpecialTokens specialTokens_;
    std::set<int64_t> allLanguageTokens_;
};

// The text without the characters "<", "|" and ">" at either end: "<|en|>" becomes "en".
[[nodiscard]] std::string trimmingSpecialTokenCharacters(std::string_view text);

// The dominant script of the text as a language code, when it is one written without spaces
// between words: "ja" (kana present), "zh" (Han without kana), "th", "lo", "my"; nothing for
// other texts. A majority of the letters decides; ties and texts without letters give nothing.
[[nodiscard]] std::optional<std::string> dominantUnspacedLanguage(std::string_view text);

} // namespace velonskrit

#pragma once

// The Mandarin tokenizer: longest-match phrases and single characters to pinyin syllables, each
// syllable to its phoneme tokens and its tone token, other characters through the letter map, and
// every token to its id. Immutable once loaded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/tts/magpie/MagpieLanguageTokenizer.hpp"

namespace corvandeli {

class MagpieMandarinTokenizer final : public MagpieLanguageTokenizer {
public:
    using SyllableMap = std::unordered_map<std::string, std::vector<std::string>>;

    // The phrase and character maps are optional (empty when missing or unusable); the pinyin,
    // tone and letter maps are required (MagpieError tokenizerDataMissing "mandarin", <file>),
    // read and JSON errors pass through; then the token2id file.
    explicit MagpieMandarinTokenizer(const std::filesystem::path& tokenizerDirectory);

    [[nodiscard]] MagpieLanguage language() const noexcept override { return MagpieLanguage::mandarin; }
    [[nodiscard]] std::vector<int32_t> tokenize(std::string_view text) const override {
        return tokenizeText(text);
    }
    [[nodiscard]] std::vector<int32_t> tokenizeIpa(const std::vector<std::string>& tokens) const override {
        return tokenizeIpaTokens(tokens);
    }

    [[nodiscard]] std::vector<int32_t> tokenizeText(std::string_view text) const;
    // MagpieError invalidConstants "IPA override token '<t>' is not in mandarin token2id map".
    [[nodiscard]] std::vector<int32_t> tokenizeIpaTokens(const std::vector<std::string>& tokens) const;
    // Each syllable's phoneme ids, then its tone's id when it ends in a number.
    void appendPinyinIds(const std::vector<std::string>& syllables, std::vector<int32_t>& ids) const;

    [[nodiscard]] int64_t maxPhraseLength() const noexcept { return maxPhraseLength_; }

private:
    SyllableMap phraseDict_;
    SyllableMap charDict_;
    SyllableMap pinyinDict_;
    std::unordered_map<std::string, std::string> toneDict_;
    std::unordered_map<std::string, std::string> asciiLetterDict_;
    MagpieToken2Id token2id_;
    int64_t maxPhraseLength_ = 1;
};

} // namespace corvandeli

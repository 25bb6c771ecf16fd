#pragma once

// The phoneme-dictionary tokenizer of English, Spanish, German, Italian and Vietnamese: words
// (runs of letters) become their dictionary phonemes, or are spelled out letter by letter when the
// dictionary lacks them or, in German, when they are listed heteronyms; every other character is
// a separator of its own, white space as " ". English and Spanish are upper-cased first.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "audio/tts/magpie/MagpieLanguageTokenizer.hpp"

namespace corvandeli {

class MagpiePhonemeTokenizer final : public MagpieLanguageTokenizer {
public:
    struct Piece {
        enum class Kind { word, separator };
        Kind kind;
        std::string text;
        bool operator==(const Piece&) const = default;
    };

    // Reads "<prefix>_token2id.json", "<prefix>_phoneme_dict.json" and, for German only, the
    // optional "<prefix>_heteronyms.json". Throws as loadToken2Id does; a missing dictionary throws
    // MagpieError tokenizerDataMissing; dictionary read and JSON errors pass through.
    MagpiePhonemeTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDirectory);

    [[nodiscard]] MagpieLanguage language() const noexcept override { return language_; }
    [[nodiscard]] std::vector<int32_t> tokenize(std::string_view text) const override {
        return tokenizeText(text);
    }
    [[nodiscard]] std::vector<int32_t> tokenizeIpa(const std::vector<std::string>& tokens) const override {
        return tokenizeIpaTokens(tokens);
    }

    [[nodiscard]] std::vector<int32_t> tokenizeText(std::string_view text) const;
    // The id of " " first (when the vocabulary has it), then one id per token; throws
    // invalidConstants for a token outside the vocabulary.
    [[nodiscard]] std::vector<int32_t> tokenizeIpaTokens(const std::vector<std::string>& tokens) const;
    [[nodiscard]] static std::vector<Piece> splitPieces(std::string_view text);

private:
    void spellOut(const std::string& word, std::vector<int32_t>& ids) const;

    MagpieLanguage language_;
    // Keys in NFC.
    std::unordered_map<std::string, std::vector<std::string>> phonemeDict_;
    std::unordered_set<std::string> heteronyms_;
    MagpieToken2Id token2id_;
};

} // namespace corvandeli

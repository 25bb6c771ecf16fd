#pragma once

// The character tokenizer of French and Hindi: one id per user-perceived character, characters
// outside the vocabulary dropped, case kept.

#include <filesystem>

#include "audio/tts/magpie/MagpieLanguageTokenizer.hpp"

namespace corvandeli {

class MagpieCharTokenizer final : public MagpieLanguageTokenizer {
public:
    // Reads "<prefix>_token2id.json" in `tokenizerDirectory` (see loadToken2Id for errors).
    MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDirectory);

    [[nodiscard]] MagpieLanguage language() const noexcept override { return language_; }
    [[nodiscard]] std::vector<int32_t> tokenize(std::string_view text) const override {
        return tokenizeText(text);
    }
    [[nodiscard]] std::vector<int32_t> tokenizeIpa(const std::vector<std::string>& tokens) const override {
        return tokenizeIpaTokens(tokens);
    }

    [[nodiscard]] std::vector<int32_t> tokenizeText(std::string_view text) const;
    [[nodiscard]] std::vector<int32_t> tokenizeIpaTokens(const std::vector<std::string>& tokens) const;
    [[nodiscard]] const MagpieToken2Id& token2id() const noexcept { return token2id_; }

private:
    MagpieLanguage language_;
    MagpieToken2Id token2id_;
};

} // namespace corvandeli

/*
 * Turns free text or ready-made IPA tokens into ids through one vocabulary map, which the
 * constructor loads and the const methods only read. Free text skips characters missing from the
 * map, while IPA input stops at the first missing token.
 */
#include "audio/tts/magpie/MagpieCharTokenizer.hpp"

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/text/Characters.hpp"

namespace corvandeli {

MagpieCharTokenizer::MagpieCharTokenizer(MagpieLanguage language,
                                         const std::filesystem::path& tokenizerDirectory)
    : language_(language),
      token2id_(loadToken2Id(tokenizerDirectory / (std::string(filePrefix(language)) + "_token2id.json"))) {}

std::vector<int32_t> MagpieCharTokenizer::tokenizeText(std::string_view text) const {
    std::vector<int32_t> ids;
    for (const auto& character : platform::text::characters(text)) {
        if (const auto* id = findToken(token2id_, character)) ids.push_back(*id);
    }
    return ids;
}

std::vector<int32_t> MagpieCharTokenizer::tokenizeIpaTokens(const std::vector<std::string>& tokens) const {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) {
        const auto* id = findToken(token2id_, token);
        // Throwing discards the ids gathered so far, so a caller gets one id per token or none at
        // all.
        if (id == nullptr)
            throw MagpieError::invalidConstants(unknownIpaTokenMessage(token, toRaw(language_)));
        ids.push_back(*id);
    }
    return ids;
}

} // namespace corvandeli

/*
 * Picks the tokenizer kind and vocabulary file prefix for a language, and loads token2id files
 * into maps. loadToken2Id reads its file through parseTokenizerFile and stores keys in NFC;
 * findToken normalizes the text it looks up in the same way, so composed and decomposed spellings
 * meet at one entry. Changing the form on one side only would make such lookups miss.
 */
#include "audio/tts/magpie/MagpieLanguageTokenizer.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Normalization.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
using platform::text::NormalizationForm;

// Languages without a case of their own count as phoneme languages, including any added to the
// enum later.
MagpieLanguageTokenizer::Kind MagpieLanguageTokenizer::kind(MagpieLanguage language) noexcept {
    switch (language) {
    case MagpieLanguage::french:
    case MagpieLanguage::hindi:
        return Kind::character;
    case MagpieLanguage::mandarin:
        return Kind::mandarin;
    default:
        return Kind::phoneme;
    }
}

std::string_view MagpieLanguageTokenizer::filePrefix(MagpieLanguage language) noexcept {
    switch (language) {
    case MagpieLanguage::english:
        return "english_phoneme";
    case MagpieLanguage::spanish:
        return "spanish_phoneme";
    case MagpieLanguage::german:
        return "german_phoneme";
    case MagpieLanguage::french:
        return "french_chartokenizer";
    case MagpieLanguage::italian:
        return "italian_phoneme";
    case MagpieLanguage::vietnamese:
        return "vietnamese_phoneme";
    case MagpieLanguage::mandarin:
        return "mandarin_phoneme";
    case MagpieLanguage::hindi:
        return "hindi_chartokenizer";
    }
    // Reached only by a value that has no case above; the result is then an empty view.
    return {};
}

nlohmann::json parseTokenizerFile(const fs::path& path) {
    const std::string text = platform::system::readFile(path);
    // Depth is checked on the raw text, so a file nested too deeply is refused before the parser
    // builds anything from it.
    if (jsonNestsTooDeep(text))
        throw MagpieError::invalidConstants(path.filename().string() + ": " + jsonNestingReason());
    return nlohmann::json::parse(text);
}

MagpieToken2Id loadToken2Id(const fs::path& path) {
    if (!fs::exists(path)) {
        throw MagpieError::tokenizerDataMissing(path.stem().string(), path.filename().string());
    }
    const auto object = parseTokenizerFile(path);
    if (!object.is_object()) {
        throw MagpieError::invalidConstants(path.filename().string() + ": expected a JSON object");
    }
    MagpieToken2Id token2id;
    for (const auto& [token, value] : object.items()) {
        // Unsigned values are compared as uint64_t first. Read as int64_t, 18446744073709551615
        // would wrap to -1 and pass the range check. A number written as 1.0 is a float to the
        // parser and is refused.
        const bool fits =
            value.is_number_integer() &&
            (value.is_number_unsigned()
                 ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                 : value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                       value.get<int64_t>() <= std::numeric_limits<int32_t>::max());
        if (!fits) {
            throw MagpieError::invalidConstants(path.filename().string() + ": the id of '" + token +
                                                "' is not a 32-bit integer");
        }
        // Keys that are canonically equivalent collapse into one entry, and the one visited last
        // keeps its id.
        token2id[platform::text::normalized(token, NormalizationForm::nfc)] =
            static_cast<int32_t>(value.get<int64_t>());
    }
    return token2id;
}

const int32_t* findToken(const MagpieToken2Id& token2id, std::string_view token) {
    const auto it = token2id.find(platform::text::normalized(token, NormalizationForm::nfc));
    // The pointer refers into the caller's map, so it must not outlive the map or the entry.
    return it == token2id.end() ? nullptr : &it->second;
}

std::string unknownIpaTokenMessage(std::string_view token, std::string_view code) {
    return "IPA override token '" + std::string(token) + "' is not in " + std::string(code) + " token2id map";
}

} // namespace corvandeli

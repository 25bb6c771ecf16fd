/*
 * Turns a JSON file into a map from single characters to ids, then uses that map to turn phoneme
 * text into a framed id sequence. Loading refuses a file that is absent, too deeply nested or not
 * an object, but silently skips single members it cannot use. Encoding changes no state, so a
 * loaded vocabulary can be reused.
 */
#include "audio/tts/kokoroane/KokoroAneVocab.hpp"

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/KokoroAneVariant.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"

namespace corvandeli {

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& file) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link passes this check and is left to
    // readFile.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        throw KokoroAneError::vocabMissing(file);
    const std::string text = platform::system::readFile(file);
    // Has to precede the parse, which would otherwise process the nesting first.
    if (jsonNestsTooDeep(text)) throw KokoroAneError::vocabParseFailed(file, jsonNestingReason());
    const auto json = nlohmann::json::parse(text);
    if (!json.is_object()) throw KokoroAneError::vocabParseFailed(file, "expected top-level JSON object");
    KokoroAneVocab vocab;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_number_integer() || platform::text::characters(key).size() != 1) continue;
        // Compared as unsigned because a value such as 2^64 - 1 would turn into -1 if read as
        // int64_t and pass the range check.
        if (value.is_number_unsigned()) {
            const auto v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) continue;
            vocab.map[key] = static_cast<int32_t>(v);
            continue;
        }
        const auto v = value.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) continue;
        vocab.map[key] = static_cast<int32_t>(v);
    }
    return vocab;
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const auto characters = platform::text::characters(phonemes);
    const auto count = std::ssize(characters);
    // Counts characters before unknown ones are dropped, so 511 unknown characters still throw.
    if (count > KokoroAneConstants::maxPhonemeLength) throw KokoroAneError::phonemeSequenceTooLong(count);
    std::vector<int32_t> ids{KokoroAneConstants::startTokenId};
    ids.reserve(characters.size() + 2);
    for (const auto& c : characters)
        if (const auto it = map.find(c); it != map.end()) ids.push_back(it->second);
    ids.push_back(KokoroAneConstants::endTokenId);
    return ids;
}

} // namespace corvandeli

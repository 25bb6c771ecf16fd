/*
 * Turns Mandarin text into token ids by way of pinyin syllables. The constructor loads the
 * dictionaries; tokenizeText() then tries the longest known phrase at each place, falls back to
 * single characters, and hands any syllables to appendPinyinIds(), which splits off the tone. Text
 * without a matching entry is dropped silently, whereas tokenizeIpaTokens() takes ready-made
 * tokens and throws for one it does not know.
 */
#include "audio/tts/magpie/MagpieMandarinTokenizer.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

// Gives composed and decomposed spellings one form: an e followed by a combining acute accent
// equals the single accented letter. Keys are normalized when stored and again when looked up, and
// both sides are needed for a match.
std::string nfc(std::string_view value) {
    return text::normalized(value, text::NormalizationForm::nfc);
}

template <typename Value>
std::unordered_map<std::string, Value> readMap(const fs::path& path) {
    const auto object = parseTokenizerFile(path);
    std::unordered_map<std::string, Value> map;
    // Keys that become equal after normalization share one entry, and the later one overwrites the
    // earlier.
    for (const auto& [key, value] : object.items()) map[nfc(key)] = value.template get<Value>();
    return map;
}

template <typename Value>
std::unordered_map<std::string, Value> requiredMap(const fs::path& folder, const char* name) {
    const auto path = folder / name;
    // Only absence is turned into this error; a file that exists but cannot be read as the map
    // fails with its own exception.
    if (!fs::exists(path)) throw MagpieError::tokenizerDataMissing("mandarin", name);
    return readMap<Value>(path);
}

MagpieMandarinTokenizer::SyllableMap optionalMap(const fs::path& path) {
    // A failure partway discards the entries read so far, since readMap() returns only a complete
    // map.
    try {
        if (fs::exists(path)) return readMap<std::vector<std::string>>(path);
    } catch (const std::exception&) {
        // An unusable optional map reads as an empty one.
    }
    return {};
}

template <typename Map>
const typename Map::mapped_type* lookup(const Map& map, const std::string& key) {
    // The pointer returned refers into the map and is null for an absent key.
    const auto it = map.find(nfc(key));
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

MagpieMandarinTokenizer::MagpieMandarinTokenizer(const fs::path& folder) {
    phraseDict_ = optionalMap(folder / "mandarin_pypinyin_phrase_dict.json");
    charDict_ = optionalMap(folder / "mandarin_pypinyin_char_dict.json");
    pinyinDict_ = requiredMap<std::vector<std::string>>(folder, "mandarin_phoneme_pinyin_dict.json");
    toneDict_ = requiredMap<std::string>(folder, "mandarin_phoneme_tone_dict.json");
    asciiLetterDict_ = requiredMap<std::string>(folder, "mandarin_phoneme_ascii_letter_dict.json");
    token2id_ = loadToken2Id(folder / "mandarin_phoneme_token2id.json");
    // Bounds the phrase search in tokenizeText(). It counts characters, not bytes, because the
    // search window is measured in characters.
    for (const auto& [phrase, syllables] : phraseDict_)
        maxPhraseLength_ = std::max(maxPhraseLength_, text::characterCount(phrase));
}

// Appends the phoneme ids of each syllable and then its tone id: "hao3" is looked up as base "hao"
// and tone "3". Phonemes and tones without an id are skipped.
void MagpieMandarinTokenizer::appendPinyinIds(const std::vector<std::string>& syllables,
                                              std::vector<int32_t>& ids) const {
    for (const auto& syllable : syllables) {
        std::string base = syllable;
        std::string tone;
        const auto last = text::suffixCharacters(syllable, 1);
        if (!last.empty() && text::isNumericCharacter(last)) {
            tone = last;
            // last.size() is a byte count, which is what substr() needs even if the digit takes
            // several bytes.
            base = syllable.substr(0, syllable.size() - last.size());
        }
        // The direct token is tried only when the dictionary lacks the base; an entry whose
        // phonemes have no ids adds nothing and does not fall through.
        if (const auto* phonemes = lookup(pinyinDict_, base)) {
            for (const auto& phoneme : *phonemes)
                if (const auto* id = findToken(token2id_, phoneme)) ids.push_back(*id);
        } else if (const auto* id = findToken(token2id_, base)) {
            ids.push_back(*id);
        }
        if (tone.empty()) continue;
        if (const auto* toneToken = lookup(toneDict_, tone))
            if (const auto* id = findToken(token2id_, *toneToken)) ids.push_back(*id);
    }
}

std::vector<int32_t> MagpieMandarinTokenizer::tokenizeText(std::string_view value) const {
    const auto characters = text::characters(value);
    const auto n = static_cast<int64_t>(characters.size());
    std::vector<int32_t> ids;
    int64_t i = 0;
    while (i < n) {
        const int64_t longest = std::min(n - i, maxPhraseLength_);
        bool matched = false;
        // Longest first, so a three-character phrase wins over a two-character one that begins it.
        // Single characters are left to charDict_ below. With 2 characters remaining and a maximum
        // of 5, the search starts at 2.
        for (int64_t length = longest; length >= 2 && !matched; --length) {
            std::string phrase;
            for (int64_t k = i; k < i + length; ++k) phrase += characters[static_cast<std::size_t>(k)];
            if (const auto* syllables = lookup(phraseDict_, phrase)) {
                appendPinyinIds(*syllables, ids);
                i += length;
                matched = true;
            }
        }
        if (matched) continue;
        // Advancing here, before any lookup, guarantees that the loop moves on even when nothing
        // matches.
        const auto& character = characters[static_cast<std::size_t>(i++)];
        if (const auto* syllables = lookup(charDict_, character)) {
            appendPinyinIds(*syllables, ids);
            continue;
        }
        if (const auto* letter = lookup(asciiLetterDict_, character)) {
            // A letter whose mapped token has no id falls through to the lookup of the character
            // itself.
            if (const auto* id = findToken(token2id_, *letter)) {
                ids.push_back(*id);
                continue;
            }
        }
        if (const auto* id = findToken(token2id_, character)) ids.push_back(*id);
    }
    return ids;
}

std::vector<int32_t>
MagpieMandarinTokenizer::tokenizeIpaTokens(const std::vector<std::string>& tokens) const {
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) {
        const auto* id = findToken(token2id_, token);
        // Throwing keeps the result at exactly one id per input token, in order.
        if (id == nullptr)
            throw MagpieError::invalidConstants("IPA override token '" + token +
                                                "' is not in mandarin token2id map");
        ids.push_back(*id);
    }
    return ids;
}

} // namespace corvandeli

/*
 * Turns text into token ids with a vocabulary and a pronunciation dictionary that the constructor
 * loads from JSON files. Text is upper-cased for some languages, cut into words and separators,
 * and each word is then replaced by its phonemes or spelled out. Dictionary keys, heteronyms and
 * looked-up words all go through the same normalisation, so they compare equal byte for byte.
 * Symbols without an id are dropped on the text path, whereas the path for ready-made IPA tokens
 * throws.
 */
#include "audio/tts/magpie/MagpiePhonemeTokenizer.hpp"

#include <nlohmann/json.hpp>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
using platform::text::NormalizationForm;

namespace {

// Brings different encodings of one letter to the same bytes: "e" followed by U+0301 becomes
// U+00E9. Leaving it out on either the loading or the lookup side would make accented words miss
// their entries.
std::string nfc(std::string_view text) {
    return platform::text::normalized(text, NormalizationForm::nfc);
}

} // namespace

MagpiePhonemeTokenizer::MagpiePhonemeTokenizer(MagpieLanguage language, const fs::path& tokenizerDirectory)
    : language_(language) {
    const std::string prefix(filePrefix(language));
    // Loaded before the dictionary, so a folder lacking both files reports the vocabulary.
    token2id_ = loadToken2Id(tokenizerDirectory / (prefix + "_token2id.json"));

    const auto dictionaryPath = tokenizerDirectory / (prefix + "_phoneme_dict.json");
    if (!fs::exists(dictionaryPath)) {
        throw MagpieError::tokenizerDataMissing(dictionaryPath.stem().string(),
                                                dictionaryPath.filename().string());
    }
    const auto dictionary = parseTokenizerFile(dictionaryPath);
    for (const auto& [word, phonemes] : dictionary.items()) {
        // If two spellings in the file normalise to the same key, the one met later replaces the
        // earlier.
        phonemeDict_[nfc(word)] = phonemes.get<std::vector<std::string>>();
    }
    if (language == MagpieLanguage::german) {
        // Optional: without a usable file no word is a heteronym.
        try {
            const auto path = tokenizerDirectory / (prefix + "_heteronyms.json");
            if (fs::exists(path)) {
                for (const auto& word : parseTokenizerFile(path).get<std::vector<std::string>>()) {
                    heteronyms_.insert(nfc(word));
                }
            }
        } catch (const std::exception&) {
            // Drops words inserted before the failure, so the list is used whole or not at all.
            heteronyms_.clear();
        }
    }
}

std::vector<MagpiePhonemeTokenizer::Piece> MagpiePhonemeTokenizer::splitPieces(std::string_view text) {
    std::vector<Piece> pieces;
    std::string word;
    for (const auto& character : platform::text::characters(text)) {
        // The first scalar decides for the whole character, so a letter followed by a combining
        // mark still extends the word. A character without a scalar counts as U+0000 and becomes a
        // separator.
        const char32_t first = platform::text::firstScalar(character).value_or(U'\0');
        if (platform::text::isAlphabetic(first)) {
            word += character;
            continue;
        }
        if (!word.empty()) pieces.push_back({Piece::Kind::word, std::move(word)});
        // A moved-from string has an unspecified value, so it is emptied before the next word is
        // gathered.
        word.clear();
        pieces.push_back({Piece::Kind::separator,
                          platform::text::hasWhiteSpaceProperty(first) ? std::string(" ") : character});
    }
    if (!word.empty()) pieces.push_back({Piece::Kind::word, std::move(word)});
    return pieces;
}

void MagpiePhonemeTokenizer::spellOut(const std::string& word, std::vector<int32_t>& ids) const {
    for (const auto& character : platform::text::characters(word)) {
        if (const auto* id = findToken(token2id_, character)) ids.push_back(*id);
    }
}

std::vector<int32_t> MagpiePhonemeTokenizer::tokenizeText(std::string_view text) const {
    // Dictionary keys are not upper-cased on loading, so for these two languages they must already
    // be upper case in the file to match.
    const bool upperCase = language_ == MagpieLanguage::english || language_ == MagpieLanguage::spanish;
    const std::string prepared = upperCase ? platform::text::uppercased(text) : std::string(text);
    std::vector<int32_t> ids;
    for (const auto& piece : splitPieces(prepared)) {
        if (piece.kind == Piece::Kind::separator) {
            if (const auto* id = findToken(token2id_, piece.text)) ids.push_back(*id);
            continue;
        }
        const auto key = nfc(piece.text);
        const auto entry = phonemeDict_.find(key);
        // The heteronym test overrides an existing dictionary entry: a listed word is spelled out
        // even though its phonemes are known.
        if (heteronyms_.contains(key) || entry == phonemeDict_.end()) {
            spellOut(piece.text, ids);
            continue;
        }
        for (const auto& phoneme : entry->second) {
            if (const auto* id = findToken(token2id_, phoneme)) ids.push_back(*id);
        }
    }
    return ids;
}

std::vector<int32_t> MagpiePhonemeTokenizer::tokenizeIpaTokens(const std::vector<std::string>& tokens) const {
    std::vector<int32_t> ids;
    if (const auto* space = findToken(token2id_, " ")) ids.push_back(*space);
    for (const auto& token : tokens) {
        const auto* id = findToken(token2id_, token);
        // Skipping an unknown token here would silently alter a pronunciation the caller chose
        // explicitly.
        if (id == nullptr)
            throw MagpieError::invalidConstants(unknownIpaTokenMessage(token, toRaw(language_)));
        ids.push_back(*id);
    }
    return ids;
}

} // namespace corvandeli

/*
 * Turns a word in one of nine languages into phoneme characters, with an encoder and decoder that
 * work on bytes and need no vocabulary file. phonemize puts a language tag before the word, shifts
 * each UTF-8 byte by kByteOffset to get its id, runs the encoder once and the decoder once per
 * token, then shifts the tokens back into bytes and splits those into characters. The free
 * functions convert between languages, their tags and voice ids. One mutex guards the two models
 * and is held for a whole call.
 */
#include "audio/tts/g2p/MultilingualG2PModel.hpp"

#include <algorithm>
#include <filesystem>

#include "audio/tts/common/CacheRootDirectory.hpp"
#include "audio/tts/g2p/G2PDecoding.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;

namespace {

constexpr const char* kEncoderFolder = "MultilingualG2PEncoder.mlmodelc";
constexpr const char* kDecoderFolder = "MultilingualG2PDecoder.mlmodelc";

// Spaces (Zs) and the tab; a line break is kept.
bool isOnlySpaces(std::string_view character) {
    return platform::text::containsOnlyScalars(character, platform::text::CharacterSet::whitespaces());
}

} // namespace

// These texts are both the lookup keys of multilingualG2PLanguageFromRaw and the tags fed to the
// encoder, so changing one changes the model's input too.
std::string_view toRaw(MultilingualG2PLanguage language) noexcept {
    switch (language) {
    case MultilingualG2PLanguage::americanEnglish:
        return "eng-us";
    case MultilingualG2PLanguage::britishEnglish:
        return "eng-uk";
    case MultilingualG2PLanguage::spanish:
        return "spa";
    case MultilingualG2PLanguage::french:
        return "fra";
    case MultilingualG2PLanguage::hindi:
        return "hin";
    case MultilingualG2PLanguage::italian:
        return "ita";
    case MultilingualG2PLanguage::japanese:
        return "jpn";
    case MultilingualG2PLanguage::brazilianPortuguese:
        return "por-bz";
    case MultilingualG2PLanguage::mandarinChinese:
        return "cmn";
    }
    // Reached only by a value outside the enumeration, for instance from a cast.
    return "eng-us";
}

// Searches through toRaw instead of a second table, so the two directions cannot disagree. The
// match is exact: "spa" is found, "SPA" is not. A language has to be listed in
// kAllMultilingualG2PLanguages to be found.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRaw(std::string_view raw) noexcept {
    for (const auto language : kAllMultilingualG2PLanguages) {
        if (toRaw(language) == raw) return language;
    }
    return std::nullopt;
}

// Only the first two characters count: "bm_x" and "bm" both give British English, while "b" is too
// short and "BM" matches no row.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromVoiceId(std::string_view voiceId) {
    const auto characters = platform::text::characters(voiceId);
    if (characters.size() < 2) return std::nullopt;
    const auto prefix = characters[0] + characters[1];
    const struct {
        const char* female;
        const char* male;
        MultilingualG2PLanguage language;
    } table[] = {
        {"af", "am", MultilingualG2PLanguage::americanEnglish},
        {"bf", "bm", MultilingualG2PLanguage::britishEnglish},
        {"ef", "em", MultilingualG2PLanguage::spanish},
        {"ff", "fm", MultilingualG2PLanguage::french},
        {"hf", "hm", MultilingualG2PLanguage::hindi},
        {"if", "im", MultilingualG2PLanguage::italian},
        {"jf", "jm", MultilingualG2PLanguage::japanese},
        {"pf", "pm", MultilingualG2PLanguage::brazilianPortuguese},
        {"zf", "zm", MultilingualG2PLanguage::mandarinChinese},
    };
    for (const auto& row : table) {
        if (prefix == row.female || prefix == row.male) return row.language;
    }
    return std::nullopt;
}

// The trailing space belongs to the prefix: Spanish gives "<spa>: ", seven bytes, and American
// English "<eng-us>: ", ten. These bytes count towards the encoder's limit.
std::string promptPrefix(MultilingualG2PLanguage language) {
    return "<" + std::string(toRaw(language)) + ">: ";
}

MultilingualG2PError::MultilingualG2PError(Kind kind, const std::string& text)
    : std::runtime_error(text), kind_(kind) {}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(const std::string& message) {
    return {Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + message};
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
}

// Both numbers are bytes, not characters: "é" as one code point counts as two.
MultilingualG2PError MultilingualG2PError::wordTooLong(int64_t bytes, int64_t most) {
    return {Kind::wordTooLong, "Multilingual G2P cannot phonemize a word of " + std::to_string(bytes) +
                                   " bytes: the encoder takes at most " + std::to_string(most)};
}

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

// The locking entry point. loadIfNeeded itself takes no lock, unlike the G2PModel method of that
// name.
void MultilingualG2PModel::ensureLoaded() {
    const std::lock_guard lock(mutex_);
    loadIfNeeded();
}

// Needs mutex_ held; ensureLoaded and phonemize both take it first.
void MultilingualG2PModel::loadIfNeeded() {
    // If only the encoder was loaded before a failure, the next call loads both again.
    if (encoder_ && decoder_) return;
    const fs::path folder = ensureCacheRootDirectory() / "Models" / "kokoro";
    // Both folders are looked for before either model is loaded, so a missing one is reported with
    // its path.
    for (const char* name : {kEncoderFolder, kDecoderFolder}) {
        if (!fs::exists(folder / name)) {
            throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " +
                                                        (folder / name).string());
        }
    }
    const platform::ml::MLModelConfiguration configuration{.computeUnits =
                                                               platform::ml::MLComputeUnits::cpuOnly};
    encoder_ = platform::ml::MLModel::load(folder / kEncoderFolder, configuration);
    decoder_ = platform::ml::MLModel::load(folder / kDecoderFolder, configuration);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

// The result has one entry per decoded character, in order and without spaces. Nothing is returned
// when loading fails under CI, or when the decoded bytes are empty or not valid UTF-8.
std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    const std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (const std::exception&) {
        // Outside CI the original exception goes on to the caller with its type intact.
        if (!detail::runningInCI()) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string prompt = promptPrefix(language) + std::string(word);
    std::vector<int64_t> inputIds;
    // Where char is signed, byte 0xC3 would read as -61; the cast makes it 195 before the offset
    // is added.
    for (const char byte : prompt) inputIds.push_back(static_cast<unsigned char>(byte) + kByteOffset);
    // The runtime's refusal of a longer row would only read as a failed prediction.
    if (const auto longest = detail::longestInputRow(*encoder_, "input_ids");
        longest && std::ssize(inputIds) > *longest) {
        // The tag takes part of the row, so the limit for the word depends on the language: a row
        // of 100 ids leaves 93 bytes for Spanish and 90 for American English. It is never reported
        // below zero.
        const auto prefix = std::ssize(promptPrefix(language));
        throw MultilingualG2PError::wordTooLong(std::ssize(word), std::max<int64_t>(*longest - prefix, 0));
    }
    const MLMultiArray inputArray = detail::int32Row(inputIds);
    // All ones, since the row has no padding. The decoder gets the same mask at each step, because
    // it must cover the same positions as the encoder's states.
    const MLMultiArray attentionMask = detail::int32Row(std::vector<int64_t>(inputIds.size(), 1));

    // An exception, an absent output and an output without an array all leave this empty and are
    // reported alike.
    std::optional<MLMultiArray> hiddenState;
    try {
        const MLDictionaryFeatureProvider input(
            {{"input_ids", MLFeatureValue(inputArray)}, {"attention_mask", MLFeatureValue(attentionMask)}});
        const auto output = encoder_->prediction(input);
        if (const auto value = output.featureValue("last_hidden_state"))
            hiddenState = value->multiArrayValue();
    } catch (const std::exception&) {
        // The runtime's own error is not passed on: the caller learns which half failed.
    }
    if (!hiddenState) throw MultilingualG2PError::encoderPredictionFailed();

    std::vector<int64_t> generated;
    for (int64_t step = 0; step < kMaxDecodeSteps; ++step) {
        // The decoder's input starts with kPadTokenId, which is kept out of generated so that it
        // never reaches the output bytes. After two tokens the sequence has three ids, and the
        // logits at index 2 give the next.
        std::vector<int64_t> sequence{kPadTokenId};
        sequence.insert(sequence.end(), generated.begin(), generated.end());
        std::optional<int64_t> token;
        try {
            const MLDictionaryFeatureProvider input({
                {"decoder_input_ids", MLFeatureValue(detail::int32Row(sequence))},
                {"encoder_hidden_states", MLFeatureValue(*hiddenState)},
                {"encoder_attention_mask", MLFeatureValue(attentionMask)},
            });
            const auto output = decoder_->prediction(input);
            if (const auto value = output.featureValue("logits")) {
                if (const auto logits = value->multiArrayValue()) {
                    token = detail::greedyToken(*logits, static_cast<int64_t>(sequence.size()) - 1);
                }
            }
        } catch (const std::exception&) {
            // As for the encoder: reported as the decoder's failure.
        }
        // A failure part-way discards the tokens already generated; no partial word is returned.
        if (!token) throw MultilingualG2PError::decoderPredictionFailed();
        // The end token is not stored. Running into kMaxDecodeSteps ends the loop as well, without
        // an error.
        if (*token == kEosTokenId) break;
        generated.push_back(*token);
    }

    // Bytes are collected before any splitting because one character can span several tokens: "ə"
    // is two bytes in UTF-8 and so takes two.
    std::string bytes;
    for (const int64_t token : generated) {
        const int64_t byte = token - kByteOffset;
        // Tokens that stand for no byte are dropped: only ids from kByteOffset to kByteOffset +
        // 255 pass.
        if (byte >= 0 && byte <= 255) bytes.push_back(static_cast<char>(byte));
    }
    // One malformed sequence rejects the whole word. That includes output stopped by the step
    // limit in the middle of a character.
    if (bytes.empty() || !platform::text::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> phonemes;
    for (auto& character : platform::text::characters(bytes)) {
        // Output made only of spaces therefore gives an empty list, not nullopt.
        if (!isOnlySpaces(character)) phonemes.push_back(std::move(character));
    }
    return phonemes;
}

} // namespace corvandeli

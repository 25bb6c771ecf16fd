/*
 * Turns text into phoneme text in one pass over the normalized characters. Letters and apostrophes
 * gather in a word buffer, and the first character that belongs to no word flushes this buffer
 * through the language's model before being appended itself. The English path sends its phonemes
 * through a small expansion table, the multilingual path appends them unchanged. Both write to the
 * same output string, so the order of words and separators survives. The American English rewrites
 * wait until the output is complete, because the symbols they join may come from two neighbouring
 * phonemes.
 */
#include "audio/tts/styletts2/StyleTTS2Phonemizer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/g2p/G2PModel.hpp"
#include "audio/tts/g2p/TtsTextPreprocessor.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::StyleTTS2Phonemizer {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2Phonemizer");
    return instance;
}

// The English model's single-letter diphthongs and raised schwa, in the symbol table's forms.
std::string_view expansion(std::string_view phoneme) {
    // A phoneme has to equal a key as a whole; a longer one that merely contains "A" comes back
    // unchanged. The returned view points at a literal or at the argument's own characters, so it
    // must be used while the argument lives.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> table = {{
        {"A", "e\u026A"},
        {"I", "a\u026A"},
        {"O", "o\u028A"},
        {"W", "a\u028A"},
        {"Y", "\u0254\u026A"},
        {"\u1D4A", "\u0259"},
    }};
    for (const auto& [from, to] : table)
        if (from == phoneme) return to;
    return phoneme;
}

// Every occurrence from the left, the text put together anew rather than moved along at each.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; at != std::string::npos; at = text.find(from, copied)) {
        out.append(text, copied, at - copied);
        out += to;
        copied = at + from.size();
    }
    out.append(text, copied);
    text = std::move(out);
}

// The American English symbols the table spells differently, in this order.
void rewriteAmericanEnglish(std::string& text) {
    // These run over the whole output, words copied verbatim included.
    replaceAll(text, "\u02A7", "t\u0283");
    replaceAll(text, "\u02A4", "d\u0292");
    replaceAll(text, "\u025C\u0279", "\u025D");
    replaceAll(text, "\u0259\u0279", "\u025A");
}

std::string_view caseName(MultilingualG2PLanguage language) {
    switch (language) {
    case MultilingualG2PLanguage::americanEnglish:
        return "americanEnglish";
    case MultilingualG2PLanguage::britishEnglish:
        return "britishEnglish";
    case MultilingualG2PLanguage::spanish:
        return "spanish";
    case MultilingualG2PLanguage::french:
        return "french";
    case MultilingualG2PLanguage::hindi:
        return "hindi";
    case MultilingualG2PLanguage::italian:
        return "italian";
    case MultilingualG2PLanguage::japanese:
        return "japanese";
    case MultilingualG2PLanguage::brazilianPortuguese:
        return "brazilianPortuguese";
    case MultilingualG2PLanguage::mandarinChinese:
        return "mandarinChinese";
    }
    return "unknown";
}

// Compares the raw code, not the enumerator. Both the choice of model and the final rewrites hang
// on this one answer.
bool isAmericanEnglish(MultilingualG2PLanguage language) {
    return toRaw(language) == "eng-us";
}

// The model gets the lowercased word, while the fallback appends the word as written.
void englishWord(const std::string& word, std::string& output) {
    auto& model = G2PModel::shared();
    model.loadIfNeeded();
    const auto phonemes = model.phonemize(platform::text::lowercased(word));
    if (!phonemes) {
        logger().warning("G2P unavailable for English word \"" + word + "\"; passing through verbatim");
        output += word;
        return;
    }
    for (const auto& phoneme : *phonemes) output += expansion(phoneme);
}

void multilingualWord(const std::string& word, MultilingualG2PLanguage language, std::string& output) {
    auto& model = MultilingualG2PModel::shared();
    model.ensureLoaded();
    const auto phonemes = model.phonemize(word, language);
    if (!phonemes) {
        logger().warning("G2P unavailable for word \"" + word + "\" (" + std::string(caseName(language)) +
                         "); passing through verbatim");
        output += word;
        return;
    }
    for (const auto& phoneme : *phonemes) output += phoneme;
}

void flush(std::string& buffer, MultilingualG2PLanguage language, std::string& output) {
    // Apostrophes count as word characters so that "don't" stays one word; they are removed here,
    // before the model sees it.
    std::erase(buffer, '\'');
    if (buffer.empty()) return;
    if (isAmericanEnglish(language))
        englishWord(buffer, output);
    else
        multilingualWord(buffer, language, output);
    buffer.clear(); // keeps its capacity for the next word
}

// The first scalar alone decides, so a letter with further scalars in the same character counts as
// a letter.
bool isWordCharacter(const std::string& character) {
    if (character == "'") return true;
    const auto first = platform::text::firstScalar(character);
    return first && platform::text::isAlphabetic(*first);
}

} // namespace

std::string phonemize(std::string_view text, MultilingualG2PLanguage language) {
    const std::string normalized = TtsTextPreprocessor::preprocess(text).text;
    const auto characters = platform::text::characters(normalized);
    std::string output;
    output.reserve(2 * characters.size());
    std::string word;
    word.reserve(64);
    for (const auto& character : characters) {
        if (isWordCharacter(character)) {
            word += character;
            continue;
        }
        // The word's phonemes must reach the output before the character that ended it.
        if (!word.empty()) flush(word, language, output);
        word.clear();
        output += character;
    }
    // Text that ends in a letter leaves its last word in the buffer.
    if (!word.empty()) flush(word, language, output);
    if (isAmericanEnglish(language)) rewriteAmericanEnglish(output);
    return output;
}

} // namespace corvandeli::StyleTTS2Phonemizer

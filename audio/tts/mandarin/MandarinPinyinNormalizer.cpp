/*
 * Converts pinyin syllables into a plain base spelling plus a tone number. The tone-marked form is
 * looked up letter by letter in a table built once and accepts whatever it is given, keeping
 * unknown characters. The numbered form takes its tone from the last character and rejects the
 * whole text if anything before it is not a letter. Both write "ü" as "v", so the two spellings of
 * a lower-case syllable compare equal.
 */
#include "audio/tts/mandarin/MandarinPinyinNormalizer.hpp"

#include <unordered_map>

#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli {

namespace {

struct MarkedLetter {
    const char* base;
    int64_t tone; // 0: the letter carries no tone
};

using ToneMarkMap = std::unordered_map<std::string, MarkedLetter>;

// Keyed by NFC text, so a base letter with a combining mark finds its precomposed entry.
const ToneMarkMap& pinyinToneMarks() {
    // Built on the first call, with initialisation that the language makes thread-safe, and only
    // read afterwards.
    static const ToneMarkMap table = [] {
        ToneMarkMap map;
        const struct {
            const char* letters[4];
            const char* base;
        } vowels[] = {
            {{"ā", "á", "ǎ", "à"}, "a"}, {{"ē", "é", "ě", "è"}, "e"}, {{"ī", "í", "ǐ", "ì"}, "i"},
            {{"ō", "ó", "ǒ", "ò"}, "o"}, {{"ū", "ú", "ǔ", "ù"}, "u"}, {{"ǖ", "ǘ", "ǚ", "ǜ"}, "v"},
        };
        // A letter's column plus one is its tone: "ǎ" stands at index 2 and gets tone 3. The last
        // row folds marked "ü" into "v".
        for (const auto& vowel : vowels) {
            for (int tone = 0; tone < 4; ++tone)
                map.emplace(vowel.letters[tone], MarkedLetter{vowel.base, tone + 1});
        }
        map.emplace("ü", MarkedLetter{"v", 0});
        map.emplace("ń", MarkedLetter{"n", 2});
        map.emplace("ň", MarkedLetter{"n", 3});
        map.emplace("ǹ", MarkedLetter{"n", 4});
        map.emplace("ḿ", MarkedLetter{"m", 2});
        return map;
    }();
    return table;
}

} // namespace

// "lüè" runs as follows: "l" is copied, "ü" adds "v" and leaves the tone at 5, "è" adds "e" and
// sets 4, giving {"lve", 4}.
MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::parseMarked(std::string_view text) {
    Syllable syllable;
    const auto& marks = pinyinToneMarks();
    for (const auto& character : platform::text::characters(text)) {
        // Plain ASCII letters are the common case and never tone-marked.
        if (character.size() == 1) {
            syllable.base += character;
            continue;
        }
        const auto found =
            marks.find(platform::text::normalized(character, platform::text::NormalizationForm::nfc));
        if (found == marks.end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.base;
        // Tone 0 must not be stored, or "ü" would wipe out a tone already found and leave a value
        // outside 1 to 5.
        if (found->second.tone != 0) syllable.tone = found->second.tone;
    }
    return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable>
MandarinPinyinNormalizer::parseNumbered(std::string_view text) {
    auto characters = platform::text::characters(text);
    if (characters.empty()) return std::nullopt;
    const auto& last = characters.back();
    // The size is tested first, so that a multi-byte character is never judged by its first byte.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    // The tone is copied out before pop_back, which destroys the element that `last` refers to.
    const int64_t tone = last[0] - '0';
    characters.pop_back();
    // A digit on its own, such as "1", has no letters to carry the tone.
    if (characters.empty()) return std::nullopt;
    std::string rest;
    for (const auto& character : characters) rest += character;
    std::string base;
    // Lower-casing comes before the range test, so "ZHONG" passes it.
    for (const auto& character : platform::text::characters(platform::text::lowercased(rest))) {
        // Canonical comparison also accepts "u" followed by a combining diaeresis.
        if (platform::text::canonicallyEqual(character, "ü")) {
            base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            base += character;
        } else {
            // One bad character rejects the whole text, so "zhōng1", with both a mark and a digit,
            // gives nothing.
            return std::nullopt;
        }
    }
    return Syllable{base, tone, false};
}

} // namespace corvandeli

/*
 * Rewrites a phoneme sequence into tokens of a given vocabulary in one pass from left to right.
 * mapTokensToVocabulary tests the vocabulary directly, while knownTarget consults the fixed IPA
 * table and lets a target through only if the vocabulary has it. So the output holds vocabulary
 * tokens only, in input order, and is never longer than the input. The table is the only shared
 * state and does not change once built.
 */
#include "audio/tts/kokoro/PhonemeTokenMapping.hpp"

#include <string_view>
#include <unordered_map>

namespace corvandeli {

namespace {

const std::unordered_map<std::string, std::string>& ipaTokenMap() {
    // Tie-bar keys are written with escapes because the combining U+0361 is hard to see in an
    // editor. Both spellings of an affricate need their own key, since the lookup compares bytes.
    static const std::unordered_map<std::string, std::string> map = {{"t\u0361\u0283", "ʧ"},
                                                                     {"tʃ", "ʧ"},
                                                                     {"d\u0361\u0292", "ʤ"},
                                                                     {"dʒ", "ʤ"},
                                                                     {"ʃ", "ʃ"},
                                                                     {"ʒ", "ʒ"},
                                                                     {"θ", "θ"},
                                                                     {"ð", "ð"},
                                                                     {"ɹ", "r"},
                                                                     {"ɾ", "t"},
                                                                     {"ɫ", "l"},
                                                                     {"ŋ", "ŋ"},
                                                                     {"æ", "æ"},
                                                                     {"ɑ", "ɑ"},
                                                                     {"ɒ", "ɑ"},
                                                                     {"ɪ", "ɪ"},
                                                                     {"ʊ", "ʊ"},
                                                                     {"u", "u"},
                                                                     {"ə", "ə"},
                                                                     {"ɚ", "ɚ"},
                                                                     {"ɝ", "ɝ"},
                                                                     {"ɛ", "ɛ"},
                                                                     {"e", "e"},
                                                                     {"o", "o"},
                                                                     {"ɔ", "ɔ"},
                                                                     {"eɪ", "e"},
                                                                     {"oʊ", "o"},
                                                                     {"aɪ", "a"},
                                                                     {"aʊ", "a"},
                                                                     {"ɔɪ", "ɔ"},
                                                                     {"ʌ", "ʌ"},
                                                                     {"i", "i"}};
    return map;
}

// Null means either that the table has no entry or that its target is not in the vocabulary;
// callers treat both alike. A non-null result points into the static table, so it outlives the
// call.
const std::string* knownTarget(const std::string& source, const PhonemeSet& vocabulary) {
    const auto& map = ipaTokenMap();
    const auto it = map.find(source);
    if (it == map.end() || !vocabulary.contains(it->second)) return nullptr;
    return &it->second;
}

} // namespace

std::vector<std::string> mapTokensToVocabulary(const std::vector<std::string>& tokens,
                                               const PhonemeSet& vocabulary) {
    std::vector<std::string> out;
    if (vocabulary.empty()) return out;
    std::size_t i = 0;
    while (i < tokens.size()) {
        const std::string& token = tokens[i];
        // Testing the single token first means a pair is joined only when its first half is
        // unknown. With the vocabulary {"t", "ʧ"}, the input {"t", "ʃ"} gives {"t"}: "t" is kept
        // at once and "ʃ" is then dropped.
        if (vocabulary.contains(token)) {
            out.push_back(token);
            ++i;
            continue;
        }
        // The last token has no partner, so it goes straight to the single-token lookup.
        if (i + 1 < tokens.size()) {
            const std::string joined = token + tokens[i + 1];
            if (vocabulary.contains(joined)) {
                out.push_back(joined);
                i += 2;
                continue;
            }
            if (const std::string* target = knownTarget(joined, vocabulary)) {
                out.push_back(*target);
                i += 2;
                continue;
            }
        }
        if (const std::string* target = knownTarget(token, vocabulary)) out.push_back(*target);
        // Advances by one even when nothing was emitted, so a dropped token does not take its
        // neighbour with it.
        ++i;
    }
    return out;
}

} // namespace corvandeli

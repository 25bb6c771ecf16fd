#pragma once

// Words to Kokoro phoneme tokens: the atoms a text is cut into, the cascade that finds a word's
// tokens (lexicons, plural / past / "ing" forms of lexicon stems, a grapheme-to-phoneme model,
// number words, letter names), and the token estimate the segment planner measures texts with.
//
//   tokenizeAtoms("Hello, world")  // word "Hello", punctuation ",", word "world"
//
// Stateless; the G2P models are reached through KokoroG2P so tests can stand in for them.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tts/g2p/MultilingualG2PModel.hpp"
#include "audio/tts/kokoro/PhonemeTokenMapping.hpp"
#include "audio/tts/kokoro/TtsCustomLexicon.hpp"

namespace corvandeli {

// The grapheme-to-phoneme models the cascade falls back to.
struct KokoroG2P {
    std::function<std::optional<std::vector<std::string>>(std::string_view word)> english;
    std::function<std::optional<std::vector<std::string>>(std::string_view word,
                                                          MultilingualG2PLanguage language)>
        multilingual;
    // The process-wide models (G2PModel, MultilingualG2PModel).
    [[nodiscard]] static const KokoroG2P& shared();
};

namespace KokoroChunker {

enum class AtomKind { word, punctuation };

struct AtomToken {
    std::string text;
    AtomKind kind = AtomKind::word;
    bool operator==(const AtomToken&) const = default;
};

// The read-only inputs every word lookup of one request shares.
struct PhonemizerInputs {
    const PhonemeLexicon& lowerLexicon;         // wordToPhonemes
    const PhonemeLexicon& caseSensitiveLexicon; // caseSensitiveWordToPhonemes
    const TtsCustomLexicon* customLexicon;      // nullptr: none
    const PhonemeSet& vocabulary;
    std::optional<MultilingualG2PLanguage> language; // nothing: English
    const KokoroG2P& g2p = KokoroG2P::shared();
};

// Letters and numbers, apostrophe look-alikes, and emoji.
[[nodiscard]] bool isWordCharacter(std::string_view character);
// Words (apostrophe look-alikes written "'") and single punctuation characters; white space
// separates and is dropped.
[[nodiscard]] std::vector<AtomToken> tokenizeAtoms(std::string_view text);
// Lower-cased, then only letters, marks, decimal digits and "'"; may be empty.
[[nodiscard]] std::string normalizedWord(std::string_view word);

// The tokens of one word, or nothing (then `normalized` is added to `missingWords`). Throws only
// what a G2P model throws.
[[nodiscard]] std::optional<std::vector<std::string>>
resolveWordPhonemes(std::string_view word, std::string_view normalized, const PhonemizerInputs& inputs,
                    std::set<std::string>& missingWords);

// The tokens the chunk builder would lay out for `text` without overrides; stops as soon as the
// count exceeds `limit` and returns that count.
[[nodiscard]] int64_t estimateTokenCount(std::string_view text, const PhonemizerInputs& inputs,
                                         int64_t limit);

// "42" forty, two; nothing for anything but decimal digits that fit 64 bits.
[[nodiscard]] std::optional<std::vector<std::string>> spellOutNumberWords(std::string_view word);

} // namespace KokoroChunker
} // namespace corvandeli

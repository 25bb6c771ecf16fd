/*
 * Decides which characters belong to a spoken word and maps byte offsets in a text to word
 * indices. Both index functions walk the text character by character with the same two values, the
 * number of words closed so far and whether a word is open, and ask isTtsWordCharacter about each
 * character. The single-offset form scans a prefix afresh; the batch form carries its state from
 * one offset to the next and must give the same answers.
 */
#include "audio/tts/g2p/TtsWordRule.hpp"

#include <algorithm>
#include <string>

#include "platform/text/Characters.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

bool containsEmojiScalar(std::string_view text) {
    const auto scalars = platform::text::unicodeScalars(text);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t scalar) {
        return platform::text::isEmoji(scalar) || platform::text::isEmojiPresentation(scalar);
    });
}

// Letters and numbers are judged by the first scalar, so combining marks after it don't matter. An
// apostrophe counts only when it is the whole character, whereas an emoji scalar counts anywhere
// in it. Empty input is no word character.
bool isTtsWordCharacter(std::string_view character) {
    const auto first = platform::text::firstScalar(character);
    if (!first) return false;
    if (platform::text::isAlphabetic(*first) || platform::text::hasNumericType(*first)) return true;
    if (std::find(apostropheLikeCharacters.begin(), apostropheLikeCharacters.end(), *first) !=
            apostropheLikeCharacters.end() &&
        platform::text::unicodeScalars(character).size() == 1) {
        return true;
    }
    return containsEmojiScalar(character);
}

// A word is counted once a non-word character follows it within the prefix: in "Hi you", offset 2
// gives 0, offsets 3 and 6 give 1. Offsets outside the text are clamped.
int64_t ttsWordIndex(std::string_view text, int64_t offsetBytes) {
    const auto end = std::clamp<int64_t>(offsetBytes, 0, static_cast<int64_t>(text.size()));
    const auto prefix = text.substr(0, static_cast<std::size_t>(end));
    int64_t closed = 0;
    bool inWord = false;
    for (const auto& character : platform::text::characters(prefix)) {
        if (isTtsWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++closed;
            inWord = false;
        }
    }
    return closed;
}

// Offsets must be in ascending order, because `next` and `closed` never go back.
std::vector<int64_t> ttsWordIndices(std::string_view text, std::span<const int64_t> offsetsBytes) {
    const auto boundaries = platform::text::characterBoundaries(text);
    const auto size = static_cast<int64_t>(text.size());
    const auto character = [&](int64_t from, int64_t to) {
        return text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
    std::vector<int64_t> indices;
    indices.reserve(offsetsBytes.size());
    int64_t closed = 0;
    bool inWord = false;
    std::size_t next = 0; // the first character not yet counted
    for (const int64_t offset : offsetsBytes) {
        const int64_t end = std::clamp<int64_t>(offset, 0, size);
        for (; next + 1 < boundaries.size() && boundaries[next + 1] <= end; ++next) {
            if (isTtsWordCharacter(character(boundaries[next], boundaries[next + 1]))) {
                inWord = true;
            } else if (inWord) {
                ++closed;
                inWord = false;
            }
        }
        // An offset inside a character cuts it: the text before it ends with the piece before the
        // offset, as ttsWordIndex sees it.
        const bool cutCloses =
            boundaries[next] < end && inWord && !isTtsWordCharacter(character(boundaries[next], end));
        // The cut is added to this result only; `closed` and `inWord` stay as they are because a
        // later offset may take in the whole character.
        indices.push_back(closed + (cutCloses ? 1 : 0));
    }
    return indices;
}

} // namespace corvandeli

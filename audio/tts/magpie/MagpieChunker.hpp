#pragma once

// Cuts text into chunks the synthesizer speaks one at a time, each estimated at no more than 220
// codec frames wherever the text allows a cut: sentences (ICU's sentence rules for the language),
// merged while short, then cut at clause punctuation, at a conjunction and at last between words.
// The estimate is the character count times a per-language ratio, rounded up. Each chunk carries
// the pause to insert after it, chosen from its last character. Stateless and thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tts/magpie/MagpieTypes.hpp"

namespace corvandeli {

struct MagpieTextChunk {
    std::string text;
    int64_t estimatedCodes = 0;
    int64_t pauseAfterMs = 0;
    bool operator==(const MagpieTextChunk&) const = default;
};

namespace MagpieChunker {

inline constexpr int64_t maxChunkCodes = 220;
inline constexpr int64_t shortChunkCodes = 30;
inline constexpr int64_t pairedMergeCodes = 165;
inline constexpr int64_t sentencePauseMs = 250;
inline constexpr int64_t clausePauseMs = 80;
inline constexpr int64_t defaultPauseMs = 100;
inline constexpr int64_t streamingFirstChunkMaxCodes = 50;

// Codes per character: 3.0 Vietnamese, 7.0 Mandarin and Hindi, 2.3 the others.
[[nodiscard]] double codesPerCharacter(MagpieLanguage language) noexcept;
// ceil(ratio x characters).
[[nodiscard]] int64_t estimate(std::string_view text, MagpieLanguage language);

[[nodiscard]] std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language);
// As chunk(), but a first sentence estimated above `firstChunkMaxCodes` gives up its head (whole
// clauses, else whole words, within the budget) as a short first chunk with an 80 ms pause.
[[nodiscard]] std::vector<MagpieTextChunk> chunkForStreaming(std::string_view text, MagpieLanguage language,
                                                             int64_t firstChunkMaxCodes);

// The steps, usable on their own.
[[nodiscard]] std::vector<std::string> splitSentences(std::string_view text, MagpieLanguage language);
[[nodiscard]] std::vector<std::string> mergeSentences(const std::vector<std::string>& sentences,
                                                      MagpieLanguage language);
[[nodiscard]] std::vector<MagpieTextChunk> refineChunk(std::string_view text, MagpieLanguage language);
// At most one cut, at the conjunction nearest the middle. The conjunction starts the right-hand
// piece, so no word is lost.
[[nodiscard]] std::vector<std::string> splitAtConjunction(std::string_view text);
[[nodiscard]] std::vector<std::string> splitByWords(std::string_view text, double ratio);
[[nodiscard]] MagpieTextChunk makeChunk(std::string text, int64_t estimatedCodes);
// The ICU locale of the sentence rules: "en", "es", "de", "fr", "it", "vi", "zh-Hans", "hi".
[[nodiscard]] std::string_view sentenceLocale(MagpieLanguage language) noexcept;

} // namespace MagpieChunker
} // namespace corvandeli

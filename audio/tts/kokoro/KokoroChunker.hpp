#pragma once

// Preprocessed text to the chunks the Kokoro model reads, each within the token budget of the
// model: segments (sentences, short ones merged, long ones cut at clause punctuation) laid out
// word by word into phoneme tokens, with pronunciation overrides matched by word index.
//
//   auto chunks = KokoroChunker::chunk("Hello, world.", lower, cased, nullptr, 124, false, vocab, {}, {});
//
// Stateless; several calls may run at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/g2p/MultilingualG2PModel.hpp"
#include "audio/tts/g2p/TtsPhoneticOverride.hpp"
#include "audio/tts/kokoro/KokoroWordPhonemizer.hpp"

namespace corvandeli {

struct TextChunk {
    std::vector<std::string> words;    // the words whose phonemes are in the chunk
    std::vector<std::string> atoms;    // words and punctuation, in order
    std::vector<std::string> phonemes; // one model token each, " " between words included
    float totalFrames = 0;
    int64_t pauseAfterMs = 0;
    std::string text; // built from `atoms`
    bool operator==(const TextChunk&) const = default;
};

namespace KokoroChunker {

[[nodiscard]] const AppLogger& logger();

// capacity - 2 - 12 (- 3 - 12 with the extra special token), at least 1 and at most
// TtsConstants::maxTokensPerChunk.
[[nodiscard]] int64_t tokenTarget(int64_t capacity, bool extraSpecialToken);

// Throws only what a G2P model throws; everything else is logged and degrades the result.
[[nodiscard]] std::vector<TextChunk>
chunk(std::string_view text, const PhonemeLexicon& lowerLexicon, const PhonemeLexicon& caseSensitiveLexicon,
      const TtsCustomLexicon* customLexicon, int64_t capacity, bool extraSpecialToken,
      const PhonemeSet& vocabulary, std::vector<TtsPhoneticOverride> overrides,
      std::optional<MultilingualG2PLanguage> language, const KokoroG2P& g2p = KokoroG2P::shared());

// The tokens an override gives: its tokens known to the vocabulary, else its tokens mapped,
// else its scalar tokens mapped.
[[nodiscard]] std::vector<std::string> overrideTokens(const TtsPhoneticOverride& override_,
                                                      const PhonemeSet& vocabulary);

// Segment planning, exposed for tests.
[[nodiscard]] std::string collapseLineBreaks(std::string_view text);
[[nodiscard]] std::vector<std::string> splitSentences(std::string_view text);
[[nodiscard]] std::vector<std::string> splitClauses(std::string_view text);
[[nodiscard]] std::string joinSegmentText(std::string_view first, std::string_view second);
// Whether a piece starting with `character` joins the text before it without a space.
[[nodiscard]] bool isAttachedPunctuation(std::string_view character);
[[nodiscard]] std::vector<std::string> planSegments(std::string_view text, int64_t target,
                                                    const PhonemizerInputs& inputs);

} // namespace KokoroChunker
} // namespace corvandeli

#pragma once

// Text preparation of PocketTTS synthesis: cutting a text into chunks that fit the model's token
// budget, and for each chunk its prepared text, end-of-speech margin, embeddings and frame
// budget. Pure functions of their inputs.
//
//   for (const std::string& chunk : PocketTtsSynthesizer::chunkText(text, tokenizer, 50)) {
//       const auto [prepared, eosMargin] = PocketTtsSynthesizer::prepareText(chunk);
//       ...
//   }

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio/tts/pockettts/SentencePieceTokenizer.hpp"

namespace corvandeli::PocketTtsSynthesizer {

// Lower-case words after which "." does not end a sentence.
[[nodiscard]] const std::unordered_set<std::string_view>& sentenceAbbreviations();

// The number of ids the tokenizer gives for `text` (0 for the empty text).
[[nodiscard]] int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer);

// Chunks of at most `maxTokens` tokens where the text allows a cut (sentences, then clauses,
// then words); never empty: an empty text gives one empty chunk.
[[nodiscard]] std::vector<std::string> chunkText(std::string_view text,
                                                 const SentencePieceTokenizer& tokenizer, int64_t maxTokens);
[[nodiscard]] std::vector<std::string> splitSentences(std::string_view text);
[[nodiscard]] std::vector<std::string> splitClauses(std::string_view sentence);
[[nodiscard]] std::vector<std::string>
chunkClauses(std::string_view sentence, const SentencePieceTokenizer& tokenizer, int64_t maxTokens);
[[nodiscard]] std::vector<std::string> chunkWords(std::string_view clause,
                                                  const SentencePieceTokenizer& tokenizer, int64_t maxTokens);

// The chunk's text as the model reads it and its end-of-speech margin: white space collapsed,
// trailing clause marks dropped, first letter upper-cased, a final "." when no sentence end is
// there; a chunk of fewer than five words is led by eight spaces and has margin 3, others 1.
[[nodiscard]] std::pair<std::string, int64_t> prepareText(std::string_view chunk);

// One row of `embeddingDim` floats per id from the flat table (rows of 1024 floats); an id
// outside the table is clamped to its nearest row with a warning. Throws PocketTTSError
// (processingFailed) for a table of fewer than 1024 floats, which has no row to clamp to.
[[nodiscard]] std::vector<std::vector<float>> embedTokens(std::span<const int32_t> ids,
                                                          std::span<const float> table);

// The frame budget of a raw chunk text: (words + 2) x 12.5, truncated.
[[nodiscard]] int64_t maxFrames(std::string_view chunk);

} // namespace corvandeli::PocketTtsSynthesizer

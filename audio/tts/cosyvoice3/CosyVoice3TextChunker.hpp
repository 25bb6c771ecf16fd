#pragma once

// Cuts long text into pieces whose speech fits the Flow model's 250-token input: the number of
// speech tokens is estimated from the characters alone (7.5 per Han, kana or Hangul syllable,
// 1.5 per other ASCII scalar, 2.5 per other scalar), every sentence end closes a piece, clause
// marks close one once it reaches the budget, and a piece without marks is cut at its last space
// (or anywhere) at the budget plus 30. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvandeli::CosyVoice3TextChunker {

inline constexpr int64_t defaultMaxTokens = 110;

// The sum of the scalars' weights, rounded half away from zero; 0 for the empty text.
[[nodiscard]] int64_t estimateSpeechTokens(std::string_view text);
// The trimmed, non-empty pieces in text order; none for empty or all-white text.
[[nodiscard]] std::vector<std::string> chunk(std::string_view text, int64_t maxTokens = defaultMaxTokens);

} // namespace corvandeli::CosyVoice3TextChunker

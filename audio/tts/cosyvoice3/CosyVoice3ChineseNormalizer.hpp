#pragma once

// Rewrites Chinese input into the form the CosyVoice3 language model reads best: digits become
// numerals one by one ("2024" -> "二零二四"; a point between two digits is read "点"), "²"/"³"
// become words, "." and " - " become Chinese punctuation, spaces next to Chinese characters go,
// brackets are dropped and a trailing comma run becomes "。". Pure functions; any thread.

#include <string>
#include <string_view>

namespace corvandeli::CosyVoice3ChineseNormalizer {

// Whether some scalar lies in U+4E00...U+9FFF.
[[nodiscard]] bool containsCJK(std::string_view text);
[[nodiscard]] std::string normalize(std::string_view text);
// True for the empty text and for text made only of punctuation, symbols and spaces or tabs (a
// line break makes it false).
[[nodiscard]] bool isPunctuationOnly(std::string_view text);

} // namespace corvandeli::CosyVoice3ChineseNormalizer

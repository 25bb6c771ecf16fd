#pragma once

// What makes a word in a synthesis text, shared by every pass that numbers words, so that a
// pronunciation override lands on the word it was written for.
//
// A character (extended grapheme cluster) is a word character when its first scalar is
// Alphabetic or has a numeric type, when it is one of the apostrophe-like characters, or when
// one of its scalars is an emoji. A non-word character after word characters closes a word.
//
//   ttsWordIndex("don't <x", 6) == 1

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvandeli {

// U+0027, U+02BC, U+201B, U+2035, U+2032.
inline constexpr std::array<char32_t, 5> apostropheLikeCharacters{U'\u0027', U'\u02BC', U'\u201B', U'\u2035',
                                                                  U'\u2032'};

// Whether some scalar of `text` has the Emoji or the Emoji_Presentation property.
[[nodiscard]] bool containsEmojiScalar(std::string_view text);

// Whether one character (a grapheme cluster, UTF-8) is a word character.
[[nodiscard]] bool isTtsWordCharacter(std::string_view character);

// The number of words that text[0, offsetBytes) closes; a word still open at the offset is not
// counted. `offsetBytes` is clamped to the text and must lie on a character boundary.
[[nodiscard]] int64_t ttsWordIndex(std::string_view text, int64_t offsetBytes);

// ttsWordIndex of every offset, in one pass over the text. `offsetsBytes` must be ascending;
// `text` must be valid UTF-8 (throws platform::text::TextError otherwise).
[[nodiscard]] std::vector<int64_t> ttsWordIndices(std::string_view text,
                                                  std::span<const int64_t> offsetsBytes);

} // namespace corvandeli

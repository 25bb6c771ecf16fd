#pragma once

// Properties of user-perceived characters (Characters.hpp), each taken from the character's first
// scalar, so "e" with a combining acute is a letter and a digit with a keycap mark is numeric.
//
//   isWhiteSpaceCharacter("\u3000") == true
//   isNumericCharacter("五")        == true
//
// Thread-safe. Input is repaired first (see Utf8.hpp); the empty text has none of them.

#include <string_view>

namespace platform::text {

// The first scalar has the White_Space property (line breaks included).
[[nodiscard]] bool isWhiteSpaceCharacter(std::string_view character);
// The first scalar has a numeric type (digits, numerals such as "½" or "Ⅻ", and CJK numerals).
[[nodiscard]] bool isNumericCharacter(std::string_view character);
// The first scalar is a letter (general category L*).
[[nodiscard]] bool isLetterCharacter(std::string_view character);

} // namespace platform::text

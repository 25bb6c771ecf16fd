#pragma once

// Cutting text at separators and line breaks. Two kinds of line splitting exist, because
// callers rely on each:
//
//   componentsSeparatedByNewlines("a\r\nb") == {"a", "", "b"}   every newline scalar cuts
//   splitLines("a\r\nb")                     == {"a", "b"}       CR LF is one line break
//
// Newline scalars are U+000A to U+000D (LF, VT, FF, CR), U+0085, U+2028 and U+2029. Both keep
// empty pieces, so a text ending in a line break ends with an empty piece and the empty text
// gives one empty piece. Input is repaired first (see Utf8.hpp).

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/CharacterSet.hpp"

namespace platform::text {

// The pieces between scalars of `separators`; each separator scalar cuts on its own.
[[nodiscard]] std::vector<std::string> componentsSeparatedBy(std::string_view text,
                                                             const CharacterSet& separators);

[[nodiscard]] std::vector<std::string> componentsSeparatedByNewlines(std::string_view text);

// The pieces between line breaks, a CR directly followed by LF being one break.
[[nodiscard]] std::vector<std::string> splitLines(std::string_view text);

} // namespace platform::text

#pragma once

// Small text helpers shared by the transcript readers and writers. Texts are UTF-8; bytes that
// are not UTF-8 are kept as they are wherever a helper can (transcripts are written back).

#include <string>
#include <string_view>
#include <vector>

namespace sorabeni {

// Without spaces (Unicode space separators) and tabs at both ends. Invalid UTF-8 is kept: only
// ASCII blanks are trimmed from such a text.
[[nodiscard]] std::string trimSpacesAndTabs(std::string_view text);
// Without Unicode white space and line breaks at both ends (ASCII ones for invalid UTF-8).
[[nodiscard]] std::string trimWhitespaceAndNewlines(std::string_view text);
// The pieces between line feeds; a text ending with one gives an empty last piece.
[[nodiscard]] std::vector<std::string_view> splitAtLineFeeds(std::string_view text);
// Every occurrence of `from`, left to right without overlap, replaced by `to`.
[[nodiscard]] std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);
// The text on one line: each line break (CR LF, CR, LF, VT, FF, U+0085, U+2028, U+2029) becomes
// one space. A transcript line's text and label pass through this before they are written.
[[nodiscard]] std::string withLineBreaksAsSpaces(std::string_view text);
// The byte order mark some editors save before a file's first line.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A front-matter fence: "---", with any blanks an editor left after it.
[[nodiscard]] bool isFrontmatterFence(std::string_view line);
// Whether the text holds U+0085, U+2028 or U+2029.
[[nodiscard]] bool containsLineSeparator(std::string_view text);

} // namespace sorabeni

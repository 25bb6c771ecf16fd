#pragma once

// The nesting limit of every JSON document the package reads from outside: model metadata,
// vocabularies, voices, lexicons, configurations, hub listings. Such documents nest a few levels;
// copying, comparing or writing a parsed document recurses once per level, so a file of a few
// megabytes of brackets would exhaust the stack. Readers check the text before parsing and refuse
// it with their own error, carrying jsonNestingReason():
//
//   const auto text = platform::system::readFile(path);
//   if (jsonNestsTooDeep(text)) throw ReaderError(path.filename().string() + ": " + jsonNestingReason());

#include <string>
#include <string_view>

namespace corvandeli {

inline constexpr int kMaximumJsonNesting = 64;

// Whether the arrays and objects of `text` nest deeper than kMaximumJsonNesting (brackets inside
// strings do not count). Malformed text is left to the parser.
[[nodiscard]] bool jsonNestsTooDeep(std::string_view text);

// "JSON nested deeper than 64 levels".
[[nodiscard]] std::string jsonNestingReason();

} // namespace corvandeli

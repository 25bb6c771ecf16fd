#pragma once

// User-perceived characters: Unicode extended grapheme clusters. "e" with a combining acute,
// a flag, an emoji joined with ZWJ and the pair CR LF are each one character.
//
//   characterCount("👨‍👩‍👧")            == 1
//   prefixCharacters("今日は晴れ", 2)   == "今日"
//
// Thread-safe. Functions returning text or counts repair invalid UTF-8 first; those returning
// byte offsets throw TextError for it (see Utf8.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Byte offsets of every character start, followed by text.size(): {0} for the empty text,
// {0, 3, 6} for "日本". Throws TextError (invalidUtf8).
[[nodiscard]] std::vector<int64_t> characterBoundaries(std::string_view text);

// Byte offset of the start of character `index`; text.size() when `index` equals the count;
// nullopt when `index` is negative or above the count. Throws TextError (invalidUtf8).
[[nodiscard]] std::optional<int64_t> characterOffset(std::string_view text, int64_t index);

[[nodiscard]] int64_t characterCount(std::string_view text);

// Every character as its own text, in order.
[[nodiscard]] std::vector<std::string> characters(std::string_view text);

// Character `index`, or nullopt when `index` is negative or not below the count.
[[nodiscard]] std::optional<std::string> characterAt(std::string_view text, int64_t index);

// The first / last `count` characters; the whole text when it has fewer; empty for count <= 0.
[[nodiscard]] std::string prefixCharacters(std::string_view text, int64_t count);
[[nodiscard]] std::string suffixCharacters(std::string_view text, int64_t count);

} // namespace platform::text

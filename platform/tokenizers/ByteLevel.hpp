#pragma once

// The byte-to-character mapping of byte-level BPE: every byte stands for one printable Unicode
// character, so that any byte string becomes a text without spaces or control characters.
// Bytes that are printable Latin-1 ('!'..'~', U+00A1..U+00AC, U+00AE..U+00FF) stand for
// themselves; the other 68 bytes take U+0100 onwards in byte order (space 0x20 is U+0120 'Ġ',
// line feed 0x0A is U+010A 'Ċ').

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::tokenizers {

// The character that stands for `byte`.
[[nodiscard]] char32_t byteLevelCharacter(std::uint8_t byte) noexcept;

// The byte that `character` stands for; nullopt for characters outside the mapping.
[[nodiscard]] std::optional<std::uint8_t> byteLevelByte(char32_t character) noexcept;

// Every byte of `bytes` as its character, in UTF-8.
[[nodiscard]] std::string byteLevelEncode(std::string_view bytes);

// Appends the bytes that the characters of `token` (UTF-8) stand for. A token holding any
// character outside the mapping is appended unchanged. Returns false in that case.
bool appendByteLevelDecoded(std::string& out, std::string_view token);

} // namespace platform::tokenizers

#pragma once

// UTF-8 checks and Unicode scalars. Texts in the project are UTF-8 std::string.
//
// Invalid UTF-8 policy of platform::text: functions that return text repair their input first
// (each maximal ill-formed subsequence becomes one U+FFFD, as the platform's decoding does);
// functions that return byte offsets into their input throw TextError::Kind::invalidUtf8,
// because offsets into a repaired copy would point at the wrong bytes of the caller's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// The byte offset where the first ill-formed sequence starts; nullopt for valid UTF-8.
[[nodiscard]] std::optional<int64_t> firstInvalidUtf8Offset(std::string_view text) noexcept;

// Throws TextError (invalidUtf8, with the offset) unless `text` is valid UTF-8.
void requireValidUtf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD; valid text is unchanged.
[[nodiscard]] std::string repairingUtf8(std::string_view text);

// The Unicode scalars of `text` (repaired first).
[[nodiscard]] std::u32string unicodeScalars(std::string_view text);

// The first scalar of `text` (repaired first); nullopt for the empty text.
[[nodiscard]] std::optional<char32_t> firstScalar(std::string_view text);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUtf8(std::string& out, char32_t scalar);

[[nodiscard]] std::string utf8FromScalars(std::u32string_view scalars);

namespace detail {

// `text` itself when it is valid UTF-8, otherwise its repaired form stored in `storage`.
[[nodiscard]] std::string_view validUtf8View(std::string_view text, std::string& storage);

struct DecodedScalar {
    char32_t scalar = 0; // U+FFFD for an ill-formed sequence
    int length = 0;      // bytes consumed, at least 1
    bool valid = false;
};

// Decodes the sequence starting at `offset` (< text.size()); an ill-formed sequence consumes
// its maximal subpart.
[[nodiscard]] DecodedScalar decodeUtf8(std::string_view text, std::size_t offset) noexcept;

} // namespace detail

} // namespace platform::text

#pragma once

// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet ("-", "_")
// without padding, as used in URLs and OAuth parameters.
//
//   auto state = platform::system::base64UrlEncode(platform::system::secureRandomBytes(32));
//   auto bytes = platform::system::base64Decode("Zm9vYg==");   // "foob"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {

enum class Base64Decoding {
    strict,                  // any character outside the alphabet makes the text invalid
    ignoreUnknownCharacters, // characters outside the alphabet (line breaks, spaces...) are skipped
};

// Standard alphabet, padded to a multiple of four characters.
[[nodiscard]] std::string base64Encode(std::span<const std::byte> bytes);
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// URL-safe alphabet, no padding.
[[nodiscard]] std::string base64UrlEncode(std::span<const std::byte> bytes);
[[nodiscard]] std::string base64UrlEncode(std::string_view bytes);

// Standard alphabet; the padding is required (a length that is a multiple of four). Returns
// nullopt for invalid text: a foreign character (unless skipped), misplaced or missing padding,
// or non-zero bits left over in the last character.
[[nodiscard]] std::optional<std::vector<std::byte>>
base64Decode(std::string_view text, Base64Decoding mode = Base64Decoding::strict);

// URL-safe alphabet; the padding may be present (then it must be right) or left out.
// Returns nullopt for invalid text, as base64Decode does in strict mode.
[[nodiscard]] std::optional<std::vector<std::byte>> base64UrlDecode(std::string_view text);

} // namespace platform::system

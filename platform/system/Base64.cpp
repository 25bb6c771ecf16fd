/*
 * Converts between bytes and Base64 text for two alphabets with one shared encoder and one shared
 * decoder. The public functions only choose the alphabet, the padding rule and how foreign
 * characters are treated. Encoding reads three bytes as 24 bits and writes them as four digits of
 * six bits; decoding reverses this through lookup tables built at compile time.
 */
#include "platform/system/Base64.hpp"

#include <array>
#include <cstdint>

namespace platform::system {

namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kNotInAlphabet = -1;

// Inverts the alphabet: the entry for a character holds its digit value, 0 to 63, and every other
// entry holds kNotInAlphabet.
constexpr std::array<std::int8_t, 256> makeDecodeTable(std::string_view alphabet) {
    std::array<std::int8_t, 256> table{};
    table.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast matters where char is signed: a byte above 127 would otherwise give a negative
        // index.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kStandardTable = makeDecodeTable(kStandardAlphabet);
constexpr auto kUrlTable = makeDecodeTable(kUrlAlphabet);

std::string encode(std::span<const std::byte> bytes, std::string_view alphabet, bool pad) {
    std::string text;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. Without padding this
    // can be slightly more than is used.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto group = std::to_integer<std::uint32_t>(bytes[i]) << 16 |
                           std::to_integer<std::uint32_t>(bytes[i + 1]) << 8 |
                           std::to_integer<std::uint32_t>(bytes[i + 2]);
        text += alphabet[group >> 18 & 0x3F];
        text += alphabet[group >> 12 & 0x3F];
        text += alphabet[group >> 6 & 0x3F];
        text += alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return text;
    // One or two bytes are left, placed at the top of the group with zeros below. A single 'b'
    // (0x62) gives the digits 24 and 32, "Yg", and with padding "Yg==".
    std::uint32_t group = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) group |= std::to_integer<std::uint32_t>(bytes[i + 1]) << 8;
    text += alphabet[group >> 18 & 0x3F];
    text += alphabet[group >> 12 & 0x3F];
    if (rest == 2) text += alphabet[group >> 6 & 0x3F];
    if (pad) text.append(3 - rest, '=');
    return text;
}

enum class Padding { required, optional };

std::optional<std::vector<std::byte>> decode(std::string_view input,
                                             const std::array<std::int8_t, 256>& table, Padding padding,
                                             Base64Decoding mode) {
    // Declared outside the block because input is pointed at it and is read until the end of the
    // function.
    std::string filtered;
    if (mode == Base64Decoding::ignoreUnknownCharacters) {
        filtered.reserve(input.size());
        for (const char c : input) {
            // Keeps '=' although it is not in the alphabet, so that the padding can still be
            // checked.
            if (c == '=' || table[static_cast<unsigned char>(c)] != kNotInAlphabet) filtered += c;
        }
        input = filtered;
    }

    std::size_t padCount = 0;
    while (padCount < input.size() && input[input.size() - 1 - padCount] == '=') ++padCount;
    // Only '=' at the end counts as padding. One in the middle stays among the digits and is
    // refused there, as it is not in the table.
    const std::string_view digits = input.substr(0, input.size() - padCount);
    const std::size_t tail = digits.size() % 4;
    // A single leftover digit has six bits, too few for a byte, and no group needs more than two
    // padding characters.
    if (tail == 1 || padCount > 2) return std::nullopt;
    if (padCount > 0 || padding == Padding::required) {
        // With padding, the text is whole groups of four and the padding fills exactly the last.
        if (input.size() % 4 != 0 || padCount != (4 - tail) % 4) return std::nullopt;
    }

    std::vector<std::byte> bytes;
    bytes.reserve(digits.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const std::int8_t value = table[static_cast<unsigned char>(digits[i])];
        if (value == kNotInAlphabet) return std::nullopt;
        // Each digit pushes the earlier ones up by six bits, so after four digits the group holds
        // 24 bits, which are three bytes.
        group = group << 6 | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            bytes.push_back(static_cast<std::byte>(group >> 16));
            bytes.push_back(static_cast<std::byte>(group >> 8 & 0xFF));
            bytes.push_back(static_cast<std::byte>(group & 0xFF));
            group = 0;
        }
    }
    // A last group of two or three digits carries one or two bytes; its spare low bits must be
    // zero, so that every byte sequence has exactly one encoding.
    if (tail == 2) {
        // Two digits are 12 bits, one byte and four spare bits. "Yg" gives 0x620, whose low four
        // bits are zero, and so the byte 0x62; "Yh" gives 0x621 and is refused.
        if ((group & 0xF) != 0) return std::nullopt;
        bytes.push_back(static_cast<std::byte>(group >> 4));
    } else if (tail == 3) {
        // Three digits are 18 bits, two bytes and two spare bits.
        if ((group & 0x3) != 0) return std::nullopt;
        bytes.push_back(static_cast<std::byte>(group >> 10));
        bytes.push_back(static_cast<std::byte>(group >> 2 & 0xFF));
    }
    return bytes;
}

std::span<const std::byte> asBytes(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

} // namespace

std::string base64Encode(std::span<const std::byte> bytes) {
    return encode(bytes, kStandardAlphabet, true);
}
std::string base64Encode(std::string_view bytes) {
    return base64Encode(asBytes(bytes));
}

std::string base64UrlEncode(std::span<const std::byte> bytes) {
    return encode(bytes, kUrlAlphabet, false);
}
std::string base64UrlEncode(std::string_view bytes) {
    return base64UrlEncode(asBytes(bytes));
}

// Empty text is valid and gives an empty vector, not nullopt.
std::optional<std::vector<std::byte>> base64Decode(std::string_view text, Base64Decoding mode) {
    return decode(text, kStandardTable, Padding::required, mode);
}

std::optional<std::vector<std::byte>> base64UrlDecode(std::string_view text) {
    return decode(text, kUrlTable, Padding::optional, Base64Decoding::strict);
}

} // namespace platform::system

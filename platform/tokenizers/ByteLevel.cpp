/*
 * Translates between raw bytes and the printable characters that stand for them, using tables
 * built once on first use and read in both directions. Encoding looks up ready-made UTF-8 for each
 * byte; decoding reads UTF-8 characters and maps them back, undoing its output if one has no byte.
 * makeTables fills both directions in one pass, so they stay inverse to each other.
 */
#include "platform/tokenizers/ByteLevel.hpp"

#include <array>

#include "platform/text/Utf8.hpp"

namespace platform::tokenizers {

namespace {

constexpr bool standsForItself(unsigned byte) noexcept {
    return (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || (byte >= 0xAE && byte <= 0xFF);
}

struct Tables {
    std::array<char32_t, 256> characterOfByte{};
    std::array<std::string, 256> utf8OfByte{};
    // Characters of the mapping are all below U+0144.
    std::array<int16_t, 0x144> byteOfCharacter{};
};

Tables makeTables() {
    Tables tables;
    tables.byteOfCharacter.fill(-1);
    // Counts up only for bytes without a character of their own: 0x00 takes U+0100, 0x20 takes
    // U+0120, 0x7F takes U+0121, and the last, 0xAD, takes U+0143.
    char32_t next = 0x100;
    for (unsigned byte = 0; byte < 256; ++byte) {
        const char32_t character = standsForItself(byte) ? static_cast<char32_t>(byte) : next++;
        tables.characterOfByte[byte] = character;
        platform::text::appendUtf8(tables.utf8OfByte[byte], character);
        tables.byteOfCharacter[character] = static_cast<int16_t>(byte);
    }
    return tables;
}

const Tables& tables() {
    static const Tables instance = makeTables();
    return instance;
}

} // namespace

char32_t byteLevelCharacter(std::uint8_t byte) noexcept {
    return tables().characterOfByte[byte];
}

std::optional<std::uint8_t> byteLevelByte(char32_t character) noexcept {
    if (character >= tables().byteOfCharacter.size()) return std::nullopt;
    const int16_t byte = tables().byteOfCharacter[character];
    if (byte < 0) return std::nullopt;
    return static_cast<std::uint8_t>(byte);
}

std::string byteLevelEncode(std::string_view bytes) {
    const Tables& t = tables();
    std::string out;
    // The characters are all below U+0800, so each takes at most two UTF-8 bytes.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) out += t.utf8OfByte[static_cast<unsigned char>(c)];
    return out;
}

bool appendByteLevelDecoded(std::string& out, std::string_view token) {
    const std::size_t start = out.size();
    std::size_t offset = 0;
    while (offset < token.size()) {
        const auto decoded = platform::text::detail::decodeUtf8(token, offset);
        const auto byte = decoded.valid ? byteLevelByte(decoded.scalar) : std::nullopt;
        if (!byte) {
            // Drops the bytes this token has already added, but keeps what the caller had in
            // `out`.
            out.resize(start);
            out.append(token);
            return false;
        }
        out.push_back(static_cast<char>(*byte));
        offset += static_cast<std::size_t>(decoded.length);
    }
    return true;
}

} // namespace platform::tokenizers

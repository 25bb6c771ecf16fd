/*
 * Converts identifiers between 16 raw bytes and their hyphenated text, makes random ones and
 * hashes them for unordered containers. Parsing and printing both walk the bytes from first to
 * last, high hex digit first, so printing a parsed text gives it back in upper case.
 */
#include "platform/system/Uuid.hpp"

#include <cstring>
#include <span>

#include "platform/system/SecureRandom.hpp"

namespace platform::system {

namespace {

// Offsets of the hyphens in the 36-character text form.
constexpr bool isHyphenPosition(std::size_t index) {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

Uuid Uuid::random() {
    Bytes bytes{};
    fillSecureRandom(std::as_writable_bytes(std::span(bytes)));
    // Only the high half is replaced: 0xFF becomes 0x4F here, and 0xBF in byte 8 below.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // variant 10xx (RFC 4122)
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0) return std::nullopt;
        // `nibble` counts hex digits without hyphens. 36 characters less 4 hyphens leave 32
        // digits, so the index stays within 0 to 15. For "E6", the first digit stores 0xE0 and the
        // second makes it 0xE6.
        auto& byte = bytes[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::uuidString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Byte counts here match text positions 8, 13, 18 and 23 in isHyphenPosition().
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes_[i] >> 4];
        text += kDigits[bytes_[i] & 0xF];
    }
    return text;
}

} // namespace platform::system

std::size_t std::hash<platform::system::Uuid>::operator()(const platform::system::Uuid& uuid) const noexcept {
    // Random UUIDs are uniformly distributed already: folding the two halves is a good hash.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes().data(), sizeof high);
    std::memcpy(&low, uuid.bytes().data() + sizeof high, sizeof low);
    // Multiplying one half keeps identifiers with two equal halves from all hashing to 0, as a
    // plain XOR would make them.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}

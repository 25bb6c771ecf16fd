/*
 * Decodes, checks, repairs and writes UTF-8. Reading rests on detail::decodeUtf8, which takes one
 * sequence at an offset and reports its scalar, its length and whether it was well formed; the
 * loops step forward by that length, which is at least 1, so they end on any input. Checking stops
 * at the first ill-formed sequence, while repairing and scalar extraction put U+FFFD in its place
 * and carry on. Writing rests on appendUtf8, which also produces the U+FFFD of a repair.
 */
#include "platform/text/Utf8.hpp"

#include "platform/text/TextError.hpp"

namespace platform::text {

namespace detail {

DecodedScalar decodeUtf8(std::string_view text, std::size_t offset) noexcept {
    // Goes through unsigned char because plain char may be signed, and then bytes from 0x80 up
    // would compare as negative numbers.
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(offset);
    if (lead < 0x80) return {lead, 1, true};

    int trailing = 0;
    char32_t value = 0;
    // The allowed range of the first continuation byte, which rules out overlong forms,
    // surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2;
        value = lead & 0x0F;
        // E0 A0 80 is U+0800, the first scalar that needs three bytes; a smaller second byte would
        // be an overlong form.
        if (lead == 0xE0) low = 0xA0;
        // ED 9F BF is U+D7FF, the last scalar before the surrogates.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        // F4 8F BF BF is U+10FFFF, the largest scalar.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }

    std::size_t i = offset + 1;
    for (int k = 0; k < trailing; ++k, ++i) {
        if (i >= text.size()) return {kReplacementCharacter, static_cast<int>(i - offset), false};
        const unsigned char byte = byteAt(i);
        // The offending byte is not consumed, since it may start a sequence of its own: in E3 81
        // 'z' the length is 2 and 'z' is decoded next.
        if (byte < low || byte > high) return {kReplacementCharacter, static_cast<int>(i - offset), false};
        // Only the first continuation byte has a narrowed range; later ones take the full 80 to
        // BF.
        low = 0x80;
        high = 0xBF;
        // Each continuation byte adds six bits. For E3 81 82 the value goes from 0x3 to 0xC1 to
        // 0x3042, which is あ.
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, trailing + 1, true};
}

// Copies only when a repair is needed. The result points into either `text` or `storage`, so both
// must outlive it and stay unchanged while it is used.
std::string_view validUtf8View(std::string_view text, std::string& storage) {
    if (isValidUtf8(text)) return text;
    storage = repairingUtf8(text);
    return storage;
}

} // namespace detail

std::optional<int64_t> firstInvalidUtf8Offset(std::string_view text) noexcept {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // ASCII bytes are valid by themselves, so they skip the decoder.
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            ++offset;
            continue;
        }
        const auto decoded = detail::decodeUtf8(text, offset);
        if (!decoded.valid) return static_cast<int64_t>(offset);
        offset += static_cast<std::size_t>(decoded.length);
    }
    return std::nullopt;
}

bool isValidUtf8(std::string_view text) noexcept {
    return !firstInvalidUtf8Offset(text).has_value();
}

void requireValidUtf8(std::string_view text) {
    if (const auto offset = firstInvalidUtf8Offset(text)) throw TextError::invalidUtf8(*offset);
}

std::string repairingUtf8(std::string_view text) {
    std::string out;
    // A starting size only: a repair can grow the text, as one bad byte becomes the three bytes of
    // U+FFFD.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto decoded = detail::decodeUtf8(text, offset);
        if (decoded.valid) {
            out.append(text.substr(offset, static_cast<std::size_t>(decoded.length)));
        } else {
            appendUtf8(out, kReplacementCharacter);
        }
        offset += static_cast<std::size_t>(decoded.length);
    }
    return out;
}

std::u32string unicodeScalars(std::string_view text) {
    std::u32string scalars;
    // Enough for any input, because each scalar consumes at least one byte.
    scalars.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto decoded = detail::decodeUtf8(text, offset);
        // The decoder already gives U+FFFD for an ill-formed sequence, so no repaired copy is
        // needed first.
        scalars.push_back(decoded.scalar);
        offset += static_cast<std::size_t>(decoded.length);
    }
    return scalars;
}

std::optional<char32_t> firstScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return detail::decodeUtf8(text, 0).scalar;
}

void appendUtf8(std::string& out, char32_t scalar) {
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = kReplacementCharacter;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        // U+00E9 becomes C3 A9: the top bits give 0xC0 | 0x03, the low six bits 0x80 | 0x29.
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string utf8FromScalars(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (const char32_t scalar : scalars) appendUtf8(out, scalar);
    return out;
}

} // namespace platform::text

/*
 * Cuts text into owned pieces with one loop, `cut`, shared by the public functions. They differ
 * only in the callback that measures a break at a given offset. Repair happens once inside `cut`,
 * so callbacks work on the repaired text and its offsets.
 */
#include "platform/text/Lines.hpp"

#include "platform/text/Utf8.hpp"

namespace platform::text {

namespace {

// `breakLength(valid, offset, decoded)` gives the byte length of the line break that starts at
// `offset`, or 0 when none does; the text is cut around every break.
template <typename BreakLength>
std::vector<std::string> cut(std::string_view text, BreakLength breakLength) {
    std::string storage;
    const std::string_view valid = detail::validUtf8View(text, storage);
    std::vector<std::string> pieces;
    std::size_t pieceStart = 0;
    std::size_t offset = 0;
    while (offset < valid.size()) {
        const auto decoded = detail::decodeUtf8(valid, offset);
        const std::size_t length = breakLength(valid, offset, decoded);
        if (length == 0) {
            offset += static_cast<std::size_t>(decoded.length);
            continue;
        }
        // For "a\r\nb" in splitLines, the break at offset 1 has length 2: "a" is stored, and the
        // next piece starts at 3.
        pieces.emplace_back(valid.substr(pieceStart, offset - pieceStart));
        offset += length;
        pieceStart = offset;
    }
    // Added even when empty, so "" gives one empty piece and "a\n" gives "a" and "".
    pieces.emplace_back(valid.substr(pieceStart));
    return pieces;
}

} // namespace

std::vector<std::string> componentsSeparatedBy(std::string_view text, const CharacterSet& separators) {
    return cut(text, [&](std::string_view, std::size_t, const detail::DecodedScalar& decoded) -> std::size_t {
        return separators.contains(decoded.scalar) ? static_cast<std::size_t>(decoded.length) : 0;
    });
}

std::vector<std::string> componentsSeparatedByNewlines(std::string_view text) {
    return componentsSeparatedBy(text, CharacterSet::newlines());
}

std::vector<std::string> splitLines(std::string_view text) {
    const CharacterSet newlines = CharacterSet::newlines();
    return cut(
        text,
        [&](std::string_view valid, std::size_t offset, const detail::DecodedScalar& decoded) -> std::size_t {
            if (!newlines.contains(decoded.scalar)) return 0;
            // The bound is tested before the next byte is read. Returning 2 skips the LF, which
            // would otherwise cut again; a CR at the very end falls through and counts alone.
            if (decoded.scalar == U'\r' && offset + 1 < valid.size() && valid[offset + 1] == '\n') return 2;
            return static_cast<std::size_t>(decoded.length);
        });
}

} // namespace platform::text

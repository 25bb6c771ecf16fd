/*
 * Walks the protobuf wire format by hand and collects the text and score of each vocabulary piece.
 * parse runs over the top-level fields and hands the bytes of each field 1 to parsePiece, which
 * runs the same kind of loop inside those bounds. Both move a position forward through readVarint,
 * skip and fieldEnd, which throw a ParseError before going past the given end. An error leaves
 * through parse, so a caller gets the whole list or none of it.
 */
#include "audio/tts/pockettts/SentencePieceProto.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/text/Utf8.hpp"

namespace corvandeli::SentencePieceProto {

namespace {

const char* describe(ParseError::Kind kind) {
    switch (kind) {
    case ParseError::Kind::invalidData:
        return "Invalid SentencePiece model data";
    case ParseError::Kind::unexpectedEnd:
        return "Unexpected end of SentencePiece model data";
    case ParseError::Kind::invalidUtf8:
        return "Invalid UTF-8 in SentencePiece model piece";
    }
    return "SentencePiece model parse error";
}

// Advances past `count` bytes, which must lie before `end`.
void skip(std::size_t count, std::size_t end, std::size_t& position) {
    // Needs position <= end, or the subtraction wraps. Written this way because position + count
    // could overflow for a large count.
    if (count > end - position) {
        throw ParseError(ParseError::Kind::unexpectedEnd);
    }
    position += count;
}

// Reads a length prefix and returns the end of the field it introduces, which must not pass `end`.
std::size_t fieldEnd(std::span<const std::byte> data, std::size_t end, std::size_t& position) {
    const std::uint64_t length = readVarint(data, end, position);
    // The length is compared as 64 bits before the cast below, so a huge value cannot be cut down
    // to a small one that seems to fit.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        length > end - position) {
        throw ParseError(ParseError::Kind::unexpectedEnd);
    }
    return position + static_cast<std::size_t>(length);
}

} // namespace

ParseError::ParseError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

std::uint64_t readVarint(std::span<const std::byte> data, std::size_t end, std::size_t& position) {
    std::uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
        if (position >= end) {
            position = end;
            throw ParseError(ParseError::Kind::unexpectedEnd);
        }
        const auto byte = static_cast<std::uint8_t>(data[position]);
        ++position;
        if (k == 9) {
            // The tenth byte has room for bit 63 only.
            if ((byte & 0x80U) != 0) {
                throw ParseError(ParseError::Kind::invalidData);
            }
            return value | (static_cast<std::uint64_t>(byte & 1U) << 63);
        }
        // Each byte adds seven bits, lowest group first. For 0x96 0x01 the first gives 0x16 = 22
        // and the second 1 << 7 = 128, together 150.
        value |= static_cast<std::uint64_t>(byte & 0x7FU) << (7 * k);
        if ((byte & 0x80U) == 0) {
            return value;
        }
    }
    return value; // not reached
}

Piece parsePiece(std::span<const std::byte> data, std::size_t start, std::size_t end) {
    Piece piece;
    std::size_t position = start;
    while (position < end) {
        const std::uint64_t tag = readVarint(data, end, position);
        const std::uint64_t field = tag >> 3;
        switch (tag & 7U) {
        case 0:
            (void)readVarint(data, end, position);
            break;
        case 1:
            skip(8, end, position);
            break;
        case 2: {
            const std::size_t stop = fieldEnd(data, end, position);
            // Field 1 is the text. A later occurrence replaces an earlier one, and other
            // length-delimited fields are passed over by the jump to stop.
            if (field == 1) {
                std::string text(reinterpret_cast<const char*>(data.data()) + position, stop - position);
                if (!platform::text::isValidUtf8(text)) {
                    throw ParseError(ParseError::Kind::invalidUtf8);
                }
                piece.piece = std::move(text);
            }
            position = stop;
            break;
        }
        case 5: {
            // The start is kept because skip moves the position. Skipping first also proves that
            // all four bytes exist before they are read.
            const std::size_t at = position;
            skip(4, end, position);
            if (field == 2) {
                // Little-endian on the wire.
                std::uint32_t bits = 0;
                for (int i = 3; i >= 0; --i) {
                    bits = (bits << 8) | static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(i)]);
                }
                piece.score = std::bit_cast<float>(bits);
            }
            break;
        }
        // The remaining wire types give no length to skip by, so parsing cannot go on behind them.
        default:
            throw ParseError(ParseError::Kind::invalidData);
        }
    }
    return piece;
}

std::vector<Piece> parse(std::span<const std::byte> data) {
    std::vector<Piece> pieces;
    const std::size_t end = data.size();
    std::size_t position = 0;
    while (position < end) {
        const std::uint64_t tag = readVarint(data, end, position);
        switch (tag & 7U) {
        case 0:
            (void)readVarint(data, end, position);
            break;
        case 1:
            skip(8, end, position);
            break;
        case 2: {
            const std::size_t stop = fieldEnd(data, end, position);
            // The tag is 0x0A for such a field. The piece is bounded by its own stop, so a bad
            // length inside it cannot reach into the next field.
            if ((tag >> 3) == 1) {
                pieces.push_back(parsePiece(data, position, stop));
            }
            // parsePiece works on its own copy of the position, so this one must be moved past the
            // field here, kept or not.
            position = stop;
            break;
        }
        case 5:
            skip(4, end, position);
            break;
        default:
            throw ParseError(ParseError::Kind::invalidData);
        }
    }
    return pieces;
}

} // namespace corvandeli::SentencePieceProto

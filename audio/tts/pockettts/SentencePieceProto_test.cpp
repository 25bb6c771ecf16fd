/*
 * Builds small models byte by byte and checks what the reader keeps, skips and refuses. The
 * helpers mirror the wire format: appendVarint writes numbers, lengthDelimited wraps a payload
 * with tag and length, score writes a 32-bit field, and nesting the calls gives a piece inside a
 * model. The refusal table then pairs each kind of damage with the error kind it must raise, and
 * the last test calls readVarint directly to check its bound and position.
 */
#include "audio/tts/pockettts/SentencePieceProto.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;
using Kind = SentencePieceProto::ParseError::Kind;
using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (const int v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Writes seven bits a byte, lowest first, with the top bit set on all but the last. 150 becomes
// 0x96 0x01, and 0 still gives one byte.
void appendVarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::byte>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::byte>(value));
}

// The tag is the field number shifted by three, plus wire type 2: field 1 gives 0x0A, field 2
// gives 0x12. The length counts the payload alone.
Bytes lengthDelimited(int field, const Bytes& payload) {
    Bytes out;
    appendVarint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
    appendVarint(out, payload.size());
    append(out, payload);
    return out;
}

Bytes text(const std::string& s) {
    Bytes out;
    for (const char c : s) {
        out.push_back(static_cast<std::byte>(c));
    }
    return out;
}

Bytes score(float value) {
    Bytes out = bytes({0x15}); // field 2, wire type 5
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Lowest byte first, whatever the host's order: -1.0F has the bits 0xBF800000 and is written
    // as 00 00 80 BF.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
    }
    return out;
}

TEST(SentencePieceProto, KeepsPiecesAndSkipsEveryOtherField) {
    // Text and score both occur twice in this piece, with unrelated fields between them, so the
    // checks below show that the last value wins and that skipping keeps the position in step.
    Bytes first = lengthDelimited(1, text("old"));
    append(first, score(-1.0F));
    append(first, bytes({0x18, 0x96, 0x01}));                         // field 3 (type), varint
    append(first, lengthDelimited(1, text("\xE2\x96\x81h\xC3\xA9"))); // a repeated field keeps its last value
    append(first, bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8}));             // field 4, 64-bit
    append(first, bytes({0x2D, 1, 2, 3, 4}));                         // field 5, 32-bit
    append(first, score(-2.5F));

    Bytes model = lengthDelimited(2, text("trainer settings"));
    append(model, lengthDelimited(1, first));
    append(model, bytes({0x28, 0x01}));                   // top-level varint
    append(model, bytes({0x31, 0, 0, 0, 0, 0, 0, 0, 0})); // top-level 64-bit
    append(model, bytes({0x3D, 0, 0, 0, 0}));             // top-level 32-bit
    // Written as 0x0A 0x00. It must still take a place in the list, because ids are list positions
    // and dropping it would shift later ones.
    append(model, lengthDelimited(1, {}));                // a piece without text or score

    const auto pieces = SentencePieceProto::parse(model);
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_EQ(pieces[0].piece, "\xE2\x96\x81h\xC3\xA9");
    EXPECT_EQ(pieces[0].score, -2.5F);
    EXPECT_EQ(pieces[1].piece, "");
    EXPECT_EQ(pieces[1].score, 0.0F);
    EXPECT_TRUE(SentencePieceProto::parse({}).empty());
}

TEST(SentencePieceProto, RefusesMalformedModels) {
    // The tenth byte still has its continuation bit set, so the varint is refused there. Bytes
    // remain after it, which is why the kind is invalidData and not unexpectedEnd.
    Bytes elevenContinuations(11, std::byte{0x80});
    Bytes hugeLength = bytes({0x0A});
    appendVarint(hugeLength, std::numeric_limits<std::uint64_t>::max());
    // The text claims five bytes where the piece has one left.
    Bytes pieceFieldPastPiece = lengthDelimited(1, bytes({0x0A, 0x05, 'a'}));
    Bytes scorePastPiece = lengthDelimited(1, bytes({0x15, 0, 0}));
    struct Case {
        const char* name;
        Bytes model;
        Kind kind;
    };
    // Single-byte rows are tags for field 1 with the wire type in the low three bits: 0x0B is 1 <<
    // 3 | 3. Their type is refused before any payload is looked for.
    const std::vector<Case> cases = {
        {"wire type 3", bytes({0x0B}), Kind::invalidData},
        {"wire type 4", bytes({0x0C}), Kind::invalidData},
        {"wire type 6 in a piece", lengthDelimited(1, bytes({0x0E})), Kind::invalidData},
        {"wire type 7", bytes({0x0F}), Kind::invalidData},
        {"eleven-byte varint", elevenContinuations, Kind::invalidData},
        {"tag ends inside a varint", bytes({0x80}), Kind::unexpectedEnd},
        {"ends inside a length-delimited field", bytes({0x0A, 0x05, 0x0A}), Kind::unexpectedEnd},
        {"length above the signed 64-bit range", hugeLength, Kind::unexpectedEnd},
        {"64-bit field past the end", bytes({0x09, 1, 2, 3}), Kind::unexpectedEnd},
        {"32-bit field past the end", bytes({0x0D, 1, 2, 3}), Kind::unexpectedEnd},
        {"text field passes the piece's end", pieceFieldPastPiece, Kind::unexpectedEnd},
        {"score passes the piece's end", scorePastPiece, Kind::unexpectedEnd},
        {"piece text 0xFF", lengthDelimited(1, lengthDelimited(1, bytes({0xFF}))), Kind::invalidUtf8},
        {"piece text with a lone surrogate",
         lengthDelimited(1, lengthDelimited(1, bytes({0xED, 0xA0, 0x80}))), Kind::invalidUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error =
            thrown<SentencePieceProto::ParseError>([&] { (void)SentencePieceProto::parse(c.model); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
    }
}

TEST(SentencePieceProto, ReadsTenByteVarintsAndStopsAtTheBound) {
    Bytes max;
    appendVarint(max, std::numeric_limits<std::uint64_t>::max());
    // Nine bytes carry 63 bits, so the last of the 64 needs a tenth byte.
    ASSERT_EQ(max.size(), 10U);
    std::size_t position = 0;
    EXPECT_EQ(SentencePieceProto::readVarint(max, max.size(), position),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(position, 10U);

    // The bound, not the buffer's size, ends the varint; the position is left at the bound.
    const Bytes two = bytes({0x96, 0x01});
    // With a bound of 1 only 0x96 may be read. It announces another byte, so the read fails
    // although the buffer holds one.
    position = 0;
    const auto error = thrown<SentencePieceProto::ParseError>(
        [&] { (void)SentencePieceProto::readVarint(two, 1, position); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), Kind::unexpectedEnd);
    EXPECT_EQ(position, 1U);
    position = 0;
    EXPECT_EQ(SentencePieceProto::readVarint(two, 2, position), 150U);
}

} // namespace
} // namespace corvandeli

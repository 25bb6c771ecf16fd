#pragma once

// A minimal reader of a SentencePiece model file: only the vocabulary (each piece's text and
// score) is kept; trainer and normalizer settings and piece types are skipped.
//
//   std::vector<SentencePieceProto::Piece> pieces = SentencePieceProto::parse(bytes);

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvandeli::SentencePieceProto {

struct Piece {
    std::string piece; // UTF-8
    float score = 0.0F;
};

class ParseError : public std::runtime_error {
public:
    // Declaration order is the order of the cases.
    enum class Kind {
        invalidData,   // wire type 3, 4, 6 or 7, or a varint longer than ten bytes
        unexpectedEnd, // the bytes (or the enclosing message) end inside a field
        invalidUtf8,   // a piece text is not valid UTF-8
    };

    explicit ParseError(Kind kind);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }
    friend bool operator==(const ParseError& a, const ParseError& b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// The vocabulary in file order (a piece's id is its index); empty input gives an empty list.
// Throws ParseError.
[[nodiscard]] std::vector<Piece> parse(std::span<const std::byte> data);

// Reads one varint at `position` (bounded by `end`), moving `position` past it. Throws
// ParseError: unexpectedEnd (position set to `end`) or invalidData for a tenth byte that
// continues.
[[nodiscard]] std::uint64_t readVarint(std::span<const std::byte> data, std::size_t end,
                                       std::size_t& position);

// One SentencePiece sub-message within [start, end). Throws ParseError.
[[nodiscard]] Piece parsePiece(std::span<const std::byte> data, std::size_t start, std::size_t end);

} // namespace corvandeli::SentencePieceProto

#pragma once

// Unigram SentencePiece encoding: text -> ids by the segmentation of best total score.
// Only encoding exists. Piece lookups treat canonically equivalent texts as equal.
//
//   SentencePieceTokenizer tokenizer(modelBytes);
//   std::vector<int32_t> ids = tokenizer.encode("Hello world");
//
// Immutable after construction; `encode` may run on any number of threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/tts/pockettts/SentencePieceProto.hpp"

namespace corvandeli {

class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError.
    explicit SentencePieceTokenizer(std::span<const std::byte> modelData);

    // Blanks (U+0020 only) become U+2581 and one U+2581 goes in front; no other normalisation.
    // Never fails: text without any known scalar gives no ids. Ill-formed UTF-8 is repaired first.
    [[nodiscard]] std::vector<int32_t> encode(std::string_view text) const;

    [[nodiscard]] const std::vector<SentencePieceProto::Piece>& pieces() const noexcept { return pieces_; }
    [[nodiscard]] int64_t maxPieceLength() const noexcept { return maxPieceLength_; }
    // The id of a piece text (the last one of equal texts), or -1.
    [[nodiscard]] int32_t pieceId(std::string_view text) const;

    // Internal steps, public for tests: the best segmentation of already normalized text, and
    // the scalar-by-scalar fallback used when the end of the text cannot be reached.
    [[nodiscard]] std::vector<int32_t> viterbiEncode(std::string_view normalized) const;
    [[nodiscard]] std::vector<int32_t> fallbackEncode(std::u32string_view scalars) const;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    // Lookup of a text already in NFC form; -1 when absent.
    [[nodiscard]] int32_t nfcPieceId(std::string_view nfcText) const;

    // Follows one byte from a trie node; -1 when no key continues that way.
    [[nodiscard]] int32_t trieChild(int32_t node, unsigned char byte) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    // Keyed by each piece's NFC form, so that canonically equivalent texts meet.
    std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> pieceToId_;
    int64_t maxPieceLength_ = 0;
    // The same keys as a byte trie, so one walk from a start position finds every candidate
    // instead of hashing each candidate text anew. Node 0 is the root.
    std::vector<int32_t> trieIds_;                    // piece id ending at each node, or -1
    std::array<int32_t, 256> rootChildren_{};         // -1 for none
    std::unordered_map<uint64_t, int32_t> trieEdges_; // (node << 8 | byte) -> child
};

} // namespace corvandeli

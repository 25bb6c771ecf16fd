/*
 * Serialises (text, score) pairs into protobuf bytes, one length-prefixed message per pair. Ids
 * are positions in the list, so the order of the pairs matters, and an empty list gives no bytes.
 */
#include "audio/tts/pockettts/testing/SentencePieceModelWriter.hpp"

#include <bit>
#include <cstdint>

namespace corvandeli::testing {

namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02,
// and 0 is a single zero byte.
void appendVarint(std::vector<std::byte>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::byte>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::byte>(value));
}

} // namespace

std::vector<std::byte> sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    std::vector<std::byte> out;
    for (const auto& [text, score] : pieces) {
        std::vector<std::byte> piece{std::byte{0x0A}}; // field 1, length-delimited
        appendVarint(piece, text.size());
        for (const char c : text) {
            piece.push_back(static_cast<std::byte>(c));
        }
        piece.push_back(std::byte{0x15}); // field 2, 32-bit
        const auto bits = std::bit_cast<std::uint32_t>(score);
        for (int i = 0; i < 4; ++i) {
            piece.push_back(static_cast<std::byte>((bits >> (8 * i)) & 0xFF));
        }
        // The length precedes the message, so the piece is built first. {"a", -1} takes 8 bytes
        // and is written as 0A 08 0A 01 61 15 00 00 80 BF.
        out.push_back(std::byte{0x0A});
        appendVarint(out, piece.size());
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

std::vector<std::byte> characterModel() {
    std::vector<std::pair<std::string, float>> pieces = {{"\xE2\x96\x81", -1.0F}};
    for (char c = '!'; c <= '~'; ++c) {
        pieces.emplace_back(std::string(1, c), -1.0F);
    }
    return sentencePieceModel(pieces);
}

} // namespace corvandeli::testing

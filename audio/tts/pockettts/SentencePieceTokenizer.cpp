/*
 * Turns text into piece ids by finding the split with the highest total score. The constructor
 * parses the model, maps each NFC piece text to its id and builds a byte trie from that map.
 * encode marks word boundaries and passes the text to viterbiEncode, which walks the trie for NFC
 * text and looks candidates up in the map otherwise. If no split covers the whole text,
 * fallbackEncode maps it scalar by scalar. Encoding changes no member, and -1 stands for no piece
 * or no node throughout.
 */
#include "audio/tts/pockettts/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/text/Normalization.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

constexpr std::string_view kWordBoundary = "\u2581";

int64_t scalarCount(std::string_view utf8) {
    // Valid UTF-8: every scalar has exactly one byte that is not a continuation byte.
    return std::count_if(utf8.begin(), utf8.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; });
}

} // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::byte> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    pieceToId_.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        // Pieces whose texts are equal after NFC share one key, and the last one's id wins.
        pieceToId_.insert_or_assign(
            platform::text::normalized(pieces_[i].piece, platform::text::NormalizationForm::nfc),
            static_cast<int32_t>(i));
        // Counts the scalars of the text as stored, before NFC. An e with a separate accent counts
        // 2, though its key may hold one scalar, so an unnormalized candidate of that length is
        // still tried.
        maxPieceLength_ = std::max(maxPieceLength_, scalarCount(pieces_[i].piece));
    }
    rootChildren_.fill(-1);
    // Node 0 is the root, and the size of this list is the next free node number. A node keeps -1
    // when its path is only the beginning of longer pieces.
    trieIds_.push_back(-1);
    for (const auto& [key, id] : pieceToId_) {
        int32_t node = 0;
        for (const char c : key) {
            const auto byte = static_cast<unsigned char>(c);
            int32_t child = trieChild(node, byte);
            if (child < 0) {
                child = static_cast<int32_t>(trieIds_.size());
                trieIds_.push_back(-1);
                if (node == 0) {
                    rootChildren_[byte] = child;
                } else {
                    // The key packs node and byte: node 5 with byte 0x61 gives 0x561. The root's
                    // edges live in the array instead and must not be looked up here.
                    trieEdges_.emplace((static_cast<uint64_t>(node) << 8) | byte, child);
                }
            }
            node = child;
        }
        trieIds_[static_cast<std::size_t>(node)] = id;
    }
}

int32_t SentencePieceTokenizer::trieChild(int32_t node, unsigned char byte) const {
    if (node == 0) {
        return rootChildren_[byte];
    }
    const auto found = trieEdges_.find((static_cast<uint64_t>(node) << 8) | byte);
    return found == trieEdges_.end() ? -1 : found->second;
}

int32_t SentencePieceTokenizer::nfcPieceId(std::string_view nfcText) const {
    const auto found = pieceToId_.find(nfcText);
    return found == pieceToId_.end() ? -1 : found->second;
}

int32_t SentencePieceTokenizer::pieceId(std::string_view text) const {
    return nfcPieceId(platform::text::normalized(text, platform::text::NormalizationForm::nfc));
}

std::vector<int32_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) {
        return {};
    }
    std::string storage;
    const std::string_view valid = platform::text::detail::validUtf8View(text, storage);
    // The text always starts with a boundary mark and each space becomes another, so "a b" is
    // encoded as "▁a▁b", and a leading space gives two marks.
    std::string normalized(kWordBoundary);
    normalized.reserve(valid.size() + valid.size() / 2 + kWordBoundary.size());
    for (const char c : valid) {
        if (c == ' ') {
            normalized += kWordBoundary;
        } else {
            normalized += c;
        }
    }
    return viterbiEncode(normalized);
}

std::vector<int32_t> SentencePieceTokenizer::viterbiEncode(std::string_view normalized) const {
    std::string storage;
    const std::string_view text = platform::text::detail::validUtf8View(normalized, storage);
    // Byte offset of every scalar, plus the end.
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            offsets.push_back(i);
        }
    }
    const std::size_t n = offsets.size();
    // The extra end offset lets offsets[b + len] be read when a candidate reaches the end of the
    // text.
    offsets.push_back(text.size());

    // A substring of NFC text is itself NFC, so when the whole text is NFC the candidates can be
    // looked up as they stand; otherwise each candidate is normalized before the lookup.
    // Scalars below U+0300 (lead bytes below 0xCC) neither compose nor decompose.
    const bool belowCombining =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0xCC; });
    const bool isNfc =
        belowCombining || platform::text::normalized(text, platform::text::NormalizationForm::nfc) == text;

    constexpr float kUnreached = -std::numeric_limits<float>::infinity();
    struct Back {
        int32_t id = 0;
        std::size_t start = 0;
    };
    // best[i] is the highest score of any split of the first i scalars, and back[i] holds the last
    // piece of that split with its start. Starts are visited left to right, so best[b] is final
    // when it is used.
    std::vector<float> best(n + 1, kUnreached);
    std::vector<Back> back(n + 1);
    best[0] = 0.0F;
    const auto maxLength = static_cast<std::size_t>(std::max<int64_t>(maxPieceLength_, 0));
    if (!pieceToId_.empty()) {
        std::string candidate;
        for (std::size_t b = 0; b < n; ++b) {
            if (std::isnan(best[b]) || best[b] == kUnreached) {
                continue;
            }
            const std::size_t lengths = std::min(n - b, maxLength);
            // The node is kept from one length to the next, so each longer candidate only walks
            // its added scalar.
            int32_t node = 0;
            for (std::size_t len = 1; len <= lengths; ++len) {
                int32_t id = -1;
                if (isNfc) {
                    // Walk the trie by this candidate's last scalar; no key goes on once a byte fails.
                    for (std::size_t i = offsets[b + len - 1]; i < offsets[b + len] && node >= 0; ++i) {
                        node = trieChild(node, static_cast<unsigned char>(text[i]));
                    }
                    if (node < 0) {
                        break;
                    }
                    id = trieIds_[static_cast<std::size_t>(node)];
                } else {
                    const std::string_view t = text.substr(offsets[b], offsets[b + len] - offsets[b]);
                    candidate = platform::text::normalized(t, platform::text::NormalizationForm::nfc);
                    id = nfcPieceId(candidate);
                }
                if (id < 0) {
                    // Longer candidates must still be tried: a stretch that is no piece itself can
                    // begin one.
                    continue;
                }
                const float v = pieces_[static_cast<std::size_t>(id)].score + best[b];
                // Scores add up along a split: pieces of -1 and -1.5 total -2.5 and beat a single
                // piece of -3. On a tie the earlier start stays, which means the longer last
                // piece.
                if (best[b + len] < v) {
                    best[b + len] = v;
                    back[b + len] = {id, b};
                }
            }
        }
    }
    // One stretch that no piece covers sends the entire text to the fallback, not just that
    // stretch.
    if (std::isnan(best[n]) || best[n] == kUnreached) {
        return fallbackEncode(platform::text::unicodeScalars(text));
    }
    std::vector<int32_t> ids;
    // Without this the loop below would run once and emit the default id 0.
    if (n == 0) {
        return ids;
    }
    std::size_t position = n;
    // Follows the pieces from the end back to the start. Each start lies before its position, as
    // candidates have at least one scalar, so the loop ends; the ids come out reversed.
    do {
        const Back step = back[position];
        ids.push_back(step.id);
        position = step.start;
    } while (position > 0);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int32_t> SentencePieceTokenizer::fallbackEncode(std::u32string_view scalars) const {
    std::vector<int32_t> ids;
    std::string one;
    for (const char32_t scalar : scalars) {
        one.clear();
        platform::text::appendUtf8(one, scalar);
        const int32_t id = pieceId(one);
        // Scalars without a piece of their own are dropped and no placeholder id is added, so the
        // result can be shorter than the text or empty.
        if (id >= 0) {
            ids.push_back(id);
        }
    }
    return ids;
}

} // namespace corvandeli

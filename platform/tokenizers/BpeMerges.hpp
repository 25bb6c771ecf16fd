#pragma once

// The merge step of byte-pair encoding, for every tokenizer of the system that merges by rank:
// a table of ranked symbol pairs (each pair names the symbol it becomes) and the merging of one
// word's symbols by it. Symbols are numbers from 0 to 2^32 - 1 that the caller gives its texts.
//
//   BpeMerges merges(BpeMerges::Order::rankByRank);
//   merges.addKeepingLast(h, e, 0, he);              // rank 0: "h" "e" -> "he"
//   std::vector<int64_t> word{h, e, l, l, o};
//   merges.merge(word);                               // {he, l, l, o}
//
// Immutable once filled; merge() may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace platform::tokenizers {

class BpeMerges {
public:
    // The two readings of "the lowest-ranked pair merges first". They part only where merging
    // makes a pair that ranks before pairs of the current rank still waiting, which the merge
    // lists of trained vocabularies never do.
    enum class Order {
        // One pair at a time, the lowest rank and then the leftmost first; a pair a merge makes
        // takes its turn at once (the model hub's "tokenizer.json" files).
        pairByPair,
        // The lowest-ranked pair merges wherever it stands, left to right without overlaps, before
        // any pair those merges make (vocabularies with a "merges.txt" file).
        rankByRank,
    };

    explicit BpeMerges(Order order) : order_(order) {}

    void reserve(std::size_t count) { rules_.reserve(count); }
    // `left` `right` becomes `merged` at `rank`; a pair listed before keeps its earlier rank.
    void addKeepingFirst(int64_t left, int64_t right, int64_t rank, int64_t merged);
    // As addKeepingFirst, but a pair listed again takes the later rank.
    void addKeepingLast(int64_t left, int64_t right, int64_t rank, int64_t merged);

    // Merges the symbols of one word in place until no adjacent pair has a rank. A heap of
    // candidate pairs keeps this O(n log n): a run of text without spaces is one long word.
    void merge(std::vector<int64_t>& symbols) const;

private:
    struct Rule {
        int64_t rank = 0;
        int64_t merged = 0;
    };
    static std::uint64_t key(int64_t left, int64_t right) noexcept {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
               static_cast<std::uint32_t>(right);
    }

    Order order_;
    std::unordered_map<std::uint64_t, Rule> rules_;
};

} // namespace platform::tokenizers

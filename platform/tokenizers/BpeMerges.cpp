/*
 * Applies ranked merge rules to the symbols of one word. merge() links the symbols into a list by
 * index and puts each adjacent pair that has a rule into a heap, lowest rank first and leftmost
 * among equals. Popping a pair merges it and looks up the pairs it forms with its neighbours, at
 * once or after the current rank is finished, depending on order_. At the end the surviving
 * symbols are packed to the front.
 */
#include "platform/tokenizers/BpeMerges.hpp"

#include <functional>
#include <queue>

namespace platform::tokenizers {

// emplace leaves an existing rule untouched, so both the rank and the merged symbol of the first
// listing stay.
void BpeMerges::addKeepingFirst(int64_t left, int64_t right, int64_t rank, int64_t merged) {
    rules_.emplace(key(left, right), Rule{rank, merged});
}

void BpeMerges::addKeepingLast(int64_t left, int64_t right, int64_t rank, int64_t merged) {
    rules_.insert_or_assign(key(left, right), Rule{rank, merged});
}

void BpeMerges::merge(std::vector<int64_t>& symbols) const {
    if (symbols.size() < 2) return;
    struct Candidate {
        int64_t rank;
        std::size_t position; // of the left symbol; positions of live symbols stay in text order
        // The pair as it was when pushed. std::priority_queue cannot drop an entry from its
        // middle, so outdated ones are recognized by comparing these when popped.
        int64_t left;
        int64_t right;
        int64_t merged;
        // With std::greater<> the smallest candidate is on top. The tie on position makes "a a a"
        // with a rule for "a a" become "aa a", not "a aa".
        bool operator>(const Candidate& other) const noexcept {
            return rank != other.rank ? rank > other.rank : position > other.position;
        }
    };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t count = symbols.size();
    std::vector<std::size_t> next(count);
    std::vector<std::size_t> previous(count);
    std::vector<bool> alive(count, true);
    for (std::size_t i = 0; i < count; ++i) {
        next[i] = i + 1 < count ? i + 1 : kNone;
        previous[i] = i == 0 ? kNone : i - 1;
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> candidates;
    const auto consider = [&](std::size_t position) {
        // Accepts kNone and removed positions, so callers can pass a neighbour without checking
        // it.
        if (position == kNone || !alive[position] || next[position] == kNone) return;
        const int64_t left = symbols[position];
        const int64_t right = symbols[next[position]];
        const auto found = rules_.find(key(left, right));
        if (found != rules_.end())
            candidates.push({found->second.rank, position, left, right, found->second.merged});
    };
    for (std::size_t i = 0; i + 1 < count; ++i) consider(i);

    // rankByRank: the positions whose new pairs wait until the current rank is done everywhere.
    std::vector<std::size_t> waiting;
    int64_t currentRank = 0;
    while (!candidates.empty() || !waiting.empty()) {
        // New pairs enter the heap only when no candidate of the current rank is left on top.
        if (!waiting.empty() && (candidates.empty() || candidates.top().rank != currentRank)) {
            for (const std::size_t position : waiting) consider(position);
            waiting.clear();
            // Goes back to the loop condition, since the waiting positions may have added no
            // candidate and the heap may still be empty.
            continue;
        }
        const Candidate best = candidates.top();
        candidates.pop();
        const std::size_t position = best.position;
        // Skip entries made stale by an earlier merge of either symbol.
        if (!alive[position] || next[position] == kNone || symbols[position] != best.left ||
            symbols[next[position]] != best.right) {
            continue;
        }
        const std::size_t removed = next[position];
        symbols[position] = best.merged;
        alive[removed] = false;
        // Unlinks the right symbol; the merged one keeps the left position, so text order holds.
        next[position] = next[removed];
        if (next[removed] != kNone) previous[next[removed]] = position;
        if (order_ == Order::pairByPair) {
            consider(previous[position]);
            consider(position);
        } else {
            currentRank = best.rank;
            waiting.push_back(previous[position]);
            waiting.push_back(position);
        }
    }
    std::size_t kept = 0;
    // Packing in place works because `kept` never runs ahead of `i`.
    for (std::size_t i = 0; i < count; ++i) {
        if (alive[i]) symbols[kept++] = symbols[i];
    }
    symbols.resize(kept);
}

} // namespace platform::tokenizers

#pragma once

// Matched stretches of two token sequences, for the recognizers that join the tokens of
// overlapping windows.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace corvandeli {

struct SequenceMatch {
    int64_t leftStartIndex = 0;
    int64_t rightStartIndex = 0;
    int64_t length = 0;
    bool operator==(const SequenceMatch&) const = default;

    // The pairs of a longest common subsequence under `matches`, each of length 1, ascending.
    // Read back from the table's far corner; where neither neighbour is larger it steps back on
    // the right sequence, which decides between equally long subsequences.
    template <class Token>
    [[nodiscard]] static std::vector<SequenceMatch>
    longestCommonSubsequence(std::span<const Token> left, std::span<const Token> right,
                             const std::function<bool(const Token&, const Token&)>& matches);
};

template <class Token>
std::vector<SequenceMatch>
SequenceMatch::longestCommonSubsequence(std::span<const Token> left, std::span<const Token> right,
                                        const std::function<bool(const Token&, const Token&)>& matches) {
    const auto n = static_cast<int64_t>(left.size());
    const auto m = static_cast<int64_t>(right.size());
    const int64_t width = m + 1;
    std::vector<int64_t> table(static_cast<std::size_t>((n + 1) * width), 0);
    const auto at = [&](int64_t i, int64_t j) -> int64_t& {
        return table[static_cast<std::size_t>(i * width + j)];
    };
    const auto same = [&](int64_t i, int64_t j) {
        return matches(left[static_cast<std::size_t>(i)], right[static_cast<std::size_t>(j)]);
    };
    for (int64_t i = 1; i <= n; ++i)
        for (int64_t j = 1; j <= m; ++j)
            at(i, j) = same(i - 1, j - 1) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    std::vector<SequenceMatch> pairs;
    for (int64_t i = n, j = m; i > 0 && j > 0;) {
        if (same(i - 1, j - 1)) {
            pairs.push_back({i - 1, j - 1, 1});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    return {pairs.rbegin(), pairs.rend()};
}

} // namespace corvandeli

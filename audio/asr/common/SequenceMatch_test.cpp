/*
 * Runs the longest common subsequence search on short integer sequences and compares exact index
 * pairs, so a changed tie rule fails just as a wrong length does.
 */
#include "audio/asr/common/SequenceMatch.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

TEST(SequenceMatch, LongestCommonSubsequencePairs) {
    const std::function<bool(const int&, const int&)> equal = [](const int& a, const int& b) {
        return a == b;
    };
    // Each expected entry is {left index, right index, 1}. In the row with gaps, 9 and 8 find no
    // partner, so token 2 pairs left index 2 with right index 1.
    const struct {
        const char* name;
        std::vector<int> left, right;
        std::vector<SequenceMatch> pairs;
    } cases[] = {
        {"nothing in common", {1, 2}, {3, 4}, {}},
        {"identical", {1, 2, 3}, {1, 2, 3}, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}},
        {"gaps on both sides", {1, 9, 2, 3}, {1, 2, 8, 3}, {{0, 0, 1}, {2, 1, 1}, {3, 3, 1}}},
        // A tie steps back on the right: B is paired, not A.
        {"tie steps back on the right", {1, 2}, {2, 1}, {{1, 0, 1}}},
        {"one token each", {7}, {7}, {{0, 0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token type is spelled out because it cannot be deduced from vectors that must first
        // convert to spans.
        EXPECT_EQ(SequenceMatch::longestCommonSubsequence<int>(c.left, c.right, equal), c.pairs);
    }
}

} // namespace
} // namespace corvandeli

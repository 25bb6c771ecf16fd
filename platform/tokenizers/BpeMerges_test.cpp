#include "platform/tokenizers/BpeMerges.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace platform::tokenizers {
namespace {

using Order = BpeMerges::Order;

// Symbols: single letters b, c, x, and what the merges make.
constexpr int64_t b = 0, c = 1, x = 2, bc = 3, bcb = 4, xbc = 5, bcbc = 6;

struct Rule {
    int64_t left, right, merged;
};

std::vector<int64_t> merged(Order order, const std::vector<Rule>& list, std::vector<int64_t> word) {
    BpeMerges merges(order);
    for (std::size_t rank = 0; rank < list.size(); ++rank)
        merges.addKeepingFirst(list[rank].left, list[rank].right, static_cast<int64_t>(rank),
                               list[rank].merged);
    merges.merge(word);
    return word;
}

TEST(BpeMerges, BothOrdersAgreeOnAListInTheOrderItsSymbolsAreMade) {
    const std::vector<Rule> trained{{b, c, bc}, {x, bc, xbc}, {bc, bc, bcbc}};
    const struct {
        const char* name;
        std::vector<int64_t> word;
        std::vector<int64_t> symbols;
    } cases[] = {
        {"empty", {}, {}},
        {"one symbol", {b}, {b}},
        {"no rule", {c, b}, {c, b}},
        {"twice, then joined", {b, c, b, c}, {bcbc}},
        {"lower rank first", {x, b, c, b, c}, {xbc, bc}},
        {"a pair between symbols without rules", {b, b, c, c}, {b, bc, c}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged(Order::pairByPair, trained, c.word), c.symbols);
        EXPECT_EQ(merged(Order::rankByRank, trained, c.word), c.symbols);
    }
}

// "bc b" ranks before the "b c" that makes its "bc": merging one pair at a time takes the new
// pair at once, merging by rank first finishes every "b c".
TEST(BpeMerges, TheOrdersPartWhereAMergeMakesAPairThatRanksEarlier) {
    const std::vector<Rule> outOfOrder{{bc, b, bcb}, {b, c, bc}};
    EXPECT_EQ(merged(Order::pairByPair, outOfOrder, {b, c, b, c}), (std::vector<int64_t>{bcb, c}));
    EXPECT_EQ(merged(Order::rankByRank, outOfOrder, {b, c, b, c}), (std::vector<int64_t>{bc, bc}));
}

TEST(BpeMerges, APairListedTwiceKeepsTheRankItWasAddedFor) {
    // "x b" at rank 0 and "b c" at 1; "x b" listed again at rank 2 ranks after "b c" only when
    // the later listing counts.
    constexpr int64_t xb = 7;
    for (const bool keepLast : {false, true}) {
        BpeMerges merges(Order::pairByPair);
        const auto add = [&](int64_t left, int64_t right, int64_t rank, int64_t made) {
            if (keepLast)
                merges.addKeepingLast(left, right, rank, made);
            else
                merges.addKeepingFirst(left, right, rank, made);
        };
        add(x, b, 0, xb);
        add(b, c, 1, bc);
        add(x, b, 2, xb);
        std::vector<int64_t> word{x, b, c};
        merges.merge(word);
        EXPECT_EQ(word, keepLast ? (std::vector<int64_t>{x, bc}) : (std::vector<int64_t>{xb, c}));
    }
}

} // namespace
} // namespace platform::tokenizers

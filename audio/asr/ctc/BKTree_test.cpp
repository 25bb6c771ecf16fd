/*
 * Compares the tree's search with a plain scan that measures the distance from the query to every
 * term, over random short words, and then checks the empty tree and an upper-case query. The scan
 * uses a separate distance function, so the test also ties the two distance functions to each
 * other.
 */
#include "audio/asr/ctc/BKTree.hpp"

#include "audio/foundation/text/StringUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace corvandeli {
namespace {

// Search results come in no defined order, so they are reduced to text and distance and sorted
// before comparison. Duplicates stay visible.
std::vector<std::pair<std::string, int64_t>> sorted(const std::vector<BKTree::SearchResult>& results) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& r : results) out.emplace_back(r.term.text, r.distance);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BKTree, AgreesWithALinearScan) {
    // The fixed seed makes every run use the same words.
    std::mt19937 random(3);
    const std::string letters = "abcdé";
    const auto word = [&] {
        std::string w;
        for (int n = 1 + static_cast<int>(random() % 6); n > 0; --n) {
            const auto i = random() % 5;
            // "é" takes two bytes in UTF-8, so it is appended whole; letters[4] would be only its
            // first byte.
            w += i == 4 ? std::string("é") : std::string(1, letters[i]);
        }
        return w;
    };
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 80; ++i) terms.emplace_back(word() + (i % 7 == 0 ? "" : std::to_string(i % 3)));
    terms.emplace_back(terms.front().text); // a duplicate text
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), 81);
    for (int q = 0; q < 40; ++q) {
        const auto query = word();
        // Starts at -1, where the scan finds nothing because no distance is negative, and the tree
        // must agree.
        for (int64_t maxDistance = -1; maxDistance <= 3; ++maxDistance) {
            std::vector<std::pair<std::string, int64_t>> expected;
            for (const auto& term : terms) {
                const auto d = StringUtils::levenshteinDistance(query, term.textLowercased);
                if (d <= maxDistance) expected.emplace_back(term.text, d);
            }
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(sorted(tree.search(query, maxDistance)), expected)
                << query << " within " << maxDistance;
        }
    }
}

TEST(BKTree, EmptyTreeAndCaseOfTheQuery) {
    const BKTree empty({});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("anything", 3).empty());
    const BKTree tree({CustomVocabularyTerm("kubernetes")});
    // At distance 0 the term is found only if the query is lower-cased first.
    const auto found = tree.search("Kubernetes", 0);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].distance, 0);
    EXPECT_EQ(found[0].normalizedText, "kubernetes");
}

} // namespace
} // namespace corvandeli

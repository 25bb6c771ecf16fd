/*
 * Builds a tree of vocabulary terms by edit distance and walks it with an explicit stack for each
 * query. Both halves compare lower-cased texts with the same distance function: the build files a
 * term under its distance to a node, and the search uses that number to rule out whole subtrees.
 */
#include "audio/asr/ctc/BKTree.hpp"

#include "audio/asr/ctc/EditDistance.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli {

// The pointers into the caller's vector serve only during the build; each node stores its own copy
// of its term.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(std::ssize(terms)) {
    std::vector<const CustomVocabularyTerm*> pointers;
    pointers.reserve(terms.size());
    for (const auto& term : terms) pointers.push_back(&term);
    root_ = build(std::move(pointers));
}

std::unique_ptr<BKTree::Node> BKTree::build(std::vector<const CustomVocabularyTerm*> terms) {
    if (terms.empty()) return nullptr;
    // Iterative: a vocabulary of near-identical terms would otherwise recurse once per term.
    auto root = std::make_unique<Node>(Node{*terms.front(), terms.front()->textLowercased, {}});
    // Each entry pairs a node already in the tree with the terms still to be placed below it. The
    // raw pointer stays valid because every node is a separate heap object.
    std::vector<std::pair<Node*, std::vector<const CustomVocabularyTerm*>>> pending;
    pending.emplace_back(root.get(),
                         std::vector<const CustomVocabularyTerm*>(terms.begin() + 1, terms.end()));
    while (!pending.empty()) {
        auto [node, rest] = std::move(pending.back());
        pending.pop_back();
        std::map<int64_t, std::vector<const CustomVocabularyTerm*>> buckets;
        // A text equal to the node's lands in bucket 0, so duplicates become children and are not
        // lost.
        for (const auto* term : rest)
            buckets[editDistance(term->textLowercased, node->normalizedText)].push_back(term);
        for (auto& [distance, bucket] : buckets) {
            auto child = std::make_unique<Node>(Node{*bucket.front(), bucket.front()->textLowercased, {}});
            Node* childPointer = child.get();
            node->children.emplace(distance, std::move(child));
            // The first term is now the child itself. Left in the bucket, it would be filed below
            // itself again without end.
            bucket.erase(bucket.begin());
            if (!bucket.empty()) pending.emplace_back(childPointer, std::move(bucket));
        }
    }
    return root;
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_ || maxDistance < 0) return results;
    const std::string lowered = lowercasedText(query);
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int64_t d = editDistance(lowered, node->normalizedText);
        if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
        // A match below edge k needs |d - k| <= maxDistance. With d = 5 and maxDistance = 2, only
        // edges 3 to 7 are followed.
        const int64_t low = std::max<int64_t>(0, d - maxDistance);
        for (auto child = node->children.lower_bound(low);
             child != node->children.end() && child->first <= d + maxDistance; ++child)
            stack.push_back(child->second.get());
    }
    return results;
}

} // namespace corvandeli

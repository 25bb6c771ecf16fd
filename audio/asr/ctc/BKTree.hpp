#pragma once

// A metric tree over vocabulary terms keyed by the character edit distance of their lower-cased
// texts: a search returns every term within a distance of a query while visiting only the
// subtrees the triangle inequality allows. Built once; immutable afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/asr/ctc/CustomVocabulary.hpp"

namespace corvandeli {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText; // the term's lower-cased text
        int64_t distance = 0;       // to the lower-cased query
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every stored term within `maxDistance`, once per stored term, in no defined order; nothing
    // for a negative distance.
    [[nodiscard]] std::vector<SearchResult> search(std::string_view query, int64_t maxDistance) const;
    [[nodiscard]] bool isEmpty() const noexcept { return root_ == nullptr; }
    [[nodiscard]] int64_t count() const noexcept { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::map<int64_t, std::unique_ptr<Node>> children; // every term below edge k is k from here
    };
    static std::unique_ptr<Node> build(std::vector<const CustomVocabularyTerm*> terms);

    std::shared_ptr<const Node> root_;
    int64_t termCount_ = 0;
};

} // namespace corvandeli

#pragma once

// The BPE model of a tokenizer file: the vocabulary (token text -> id) and the ranked merges.
// Internal to platform::tokenizers. Immutable after construction apart from its word cache,
// which has its own lock, so one model serves several threads at once.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/tokenizers/BpeMerges.hpp"
#include "platform/tokenizers/JsonFields.hpp"

namespace platform::tokenizers::detail {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};
using TokenIds = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;

class BpeModel {
public:
    // `description` is the file's "model" value. Throws TokenizerError.
    BpeModel(const nlohmann::json& description, const JsonWhere& where);

    // Appends the ids of one pre-tokenized piece. Characters missing from the vocabulary become
    // the unknown token when the model has one, and are dropped otherwise.
    void encodePiece(std::string_view piece, std::vector<int64_t>& ids) const;

    [[nodiscard]] std::optional<int64_t> tokenToId(std::string_view token) const;
    // The token text; nullptr when the id is not in the vocabulary.
    [[nodiscard]] const std::string* idToToken(int64_t id) const;
    [[nodiscard]] const std::optional<std::string>& unknownToken() const noexcept { return unknownToken_; }

private:
    void merge(std::string_view piece, std::vector<int64_t>& symbols) const;

    TokenIds vocabulary_;
    std::unordered_map<int64_t, const std::string*> tokensById_; // points into vocabulary_'s keys
    BpeMerges merges_{BpeMerges::Order::pairByPair};
    std::optional<std::string> unknownToken_;
    std::optional<int64_t> unknownId_;
    bool fuseUnknown_ = false;
    bool ignoreMerges_ = false;

    // Merged ids per piece: a word repeats often in speech, and merging is the costly part.
    static constexpr std::size_t kCacheCapacity = 50'000;
    mutable std::mutex cacheMutex_; // guards cache_
    mutable std::unordered_map<std::string, std::vector<int64_t>, StringHash, std::equal_to<>> cache_;
};

} // namespace platform::tokenizers::detail

/*
 * Loads a BPE model from JSON and turns pieces of text into token ids. The constructor refuses
 * settings that encoding does not support, then reads the vocabulary, the merges and the unknown
 * token in that order, because the later two are resolved to ids through the vocabulary.
 * encodePiece answers from the cache when it can; otherwise it maps the characters to ids, lets
 * merges_ join them and stores the result. After construction only the cache changes, under
 * cacheMutex_.
 */
#include "platform/tokenizers/BpeModel.hpp"

#include <nlohmann/json.hpp>

#include "platform/text/Utf8.hpp"

namespace platform::tokenizers::detail {

namespace {

struct MergePair {
    std::string left;
    std::string right;
};

// Reads one merge rule in either of its two notations. A token that itself contains a space can
// only be given in the array form.
MergePair readMerge(const nlohmann::json& entry, const JsonWhere& where) {
    if (entry.is_string()) {
        const auto text = entry.get<std::string>();
        const auto space = text.find(' ');
        // Exactly one space with text on both sides is accepted: "a b" gives "a" and "b", while "
        // b", "a " and "a b c" are refused.
        if (space == std::string::npos || space == 0 || space + 1 >= text.size() ||
            text.find(' ', space + 1) != std::string::npos) {
            where.fail(TokenizerError::Kind::invalidValue,
                       "expected two tokens separated by one space, found \"" + text + "\"");
        }
        return {text.substr(0, space), text.substr(space + 1)};
    }
    if (entry.is_array() && entry.size() == 2) {
        return {requireString(entry[0], where.element(0)), requireString(entry[1], where.element(1))};
    }
    where.fail(TokenizerError::Kind::invalidValue, "expected \"left right\" or [\"left\", \"right\"]");
}

// A refused value as the file writes it, but an array or an object only by its kind: writing out
// a crafted file's nesting would recurse as deep as the nesting goes.
std::string shownValue(const nlohmann::json& value) {
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return value.dump();
}

// An empty string means the same as a missing member. Any other value is refused because merge()
// looks characters up as they stand, without adding a prefix or suffix.
void requireEmptyOrAbsent(const nlohmann::json& description, std::string_view name, const JsonWhere& where) {
    const nlohmann::json* member = optionalMember(description, name);
    if (member == nullptr) return;
    if (member->is_string() && member->get<std::string>().empty()) return;
    where.child(name).fail(TokenizerError::Kind::unsupported, shownValue(*member));
}

} // namespace

BpeModel::BpeModel(const nlohmann::json& description, const JsonWhere& where) {
    requireObject(description, where);
    if (const nlohmann::json* type = optionalMember(description, "type")) {
        const std::string name = requireString(*type, where.child("type"));
        if (name != "BPE")
            where.child("type").fail(TokenizerError::Kind::unsupported, "model type \"" + name + "\"");
    }
    requireEmptyOrAbsent(description, "continuing_subword_prefix", where);
    requireEmptyOrAbsent(description, "end_of_word_suffix", where);
    // A character missing from the vocabulary becomes the unknown token or is dropped, never
    // spelled out as byte tokens, so `true` cannot be honoured.
    if (optionalBool(description, "byte_fallback", where, false)) {
        where.child("byte_fallback").fail(TokenizerError::Kind::unsupported, "true");
    }
    if (const nlohmann::json* dropout = optionalMember(description, "dropout")) {
        // Dropout makes encoding random; it belongs to training, so only "no dropout" is accepted.
        if (!dropout->is_number() || dropout->get<double>() != 0.0) {
            where.child("dropout").fail(TokenizerError::Kind::unsupported, shownValue(*dropout));
        }
    }
    fuseUnknown_ = optionalBool(description, "fuse_unk", where, false);
    ignoreMerges_ = optionalBool(description, "ignore_merges", where, false);

    const JsonWhere vocabularyWhere = where.child("vocab");
    const nlohmann::json& vocabulary = requiredMember(description, "vocab", where);
    requireObject(vocabulary, vocabularyWhere);
    vocabulary_.reserve(vocabulary.size());
    for (const auto& [token, id] : vocabulary.items()) {
        const int64_t value = requireId(id, vocabularyWhere.child(token));
        const auto [entry, inserted] = vocabulary_.emplace(token, value);
        // Points at the key inside vocabulary_. Elements of an unordered_map keep their address
        // when it rehashes, and the mutex member keeps the model from being copied or moved away
        // from its map. When two tokens share an id, the first one visited is the one idToToken
        // returns.
        if (inserted) tokensById_.emplace(value, &entry->first);
    }

    const JsonWhere mergesWhere = where.child("merges");
    const nlohmann::json& merges = requiredMember(description, "merges", where);
    requireArray(merges, mergesWhere);
    merges_.reserve(merges.size());
    // The position in the list is the rank, so earlier entries merge first.
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const JsonWhere entryWhere = mergesWhere.element(rank);
        const MergePair pair = readMerge(merges[rank], entryWhere);
        const auto left = vocabulary_.find(pair.left);
        const auto right = vocabulary_.find(pair.right);
        // A rule names only its two parts; the result is the token with their joined text. "l" and
        // "o" therefore need "lo" in the vocabulary too.
        const auto merged = vocabulary_.find(pair.left + pair.right);
        if (left == vocabulary_.end() || right == vocabulary_.end() || merged == vocabulary_.end()) {
            // The mixed branches yield a temporary string, which this const reference keeps alive
            // until the end of the block.
            const std::string& missing = left == vocabulary_.end()    ? pair.left
                                         : right == vocabulary_.end() ? pair.right
                                                                      : pair.left + pair.right;
            // Must not return, because the iterators are dereferenced right after this check.
            entryWhere.fail(TokenizerError::Kind::invalidValue,
                            "token \"" + missing + "\" is not in the vocabulary");
        }
        // The first listing of a pair ranks it; a repeated pair keeps its earlier rank.
        merges_.addKeepingFirst(left->second, right->second, static_cast<int64_t>(rank), merged->second);
    }

    if (const nlohmann::json* unknown = optionalMember(description, "unk_token")) {
        unknownToken_ = requireString(*unknown, where.child("unk_token"));
        // Stays empty when the vocabulary lacks the token; missing characters are then dropped,
        // though unknownToken() still returns the text.
        unknownId_ = tokenToId(*unknownToken_);
    }
}

std::optional<int64_t> BpeModel::tokenToId(std::string_view token) const {
    // StringHash and std::equal_to<> are transparent, so the lookup builds no std::string from the
    // view.
    const auto found = vocabulary_.find(token);
    if (found == vocabulary_.end()) return std::nullopt;
    return found->second;
}

// The returned pointer is valid for as long as the model lives.
const std::string* BpeModel::idToToken(int64_t id) const {
    const auto found = tokensById_.find(id);
    return found == tokensById_.end() ? nullptr : found->second;
}

void BpeModel::encodePiece(std::string_view piece, std::vector<int64_t>& ids) const {
    {
        // The lock covers the lookup and the copy, since another thread may clear the cache as
        // soon as it is released.
        std::scoped_lock lock(cacheMutex_);
        const auto cached = cache_.find(piece);
        if (cached != cache_.end()) {
            ids.insert(ids.end(), cached->second.begin(), cached->second.end());
            return;
        }
    }
    std::vector<int64_t> symbols;
    // With ignore_merges, a piece that is itself a token gives that one id; other pieces are still
    // merged from their characters.
    if (const auto whole = ignoreMerges_ ? tokenToId(piece) : std::nullopt) {
        symbols.push_back(*whole);
    } else {
        // Runs without the lock, so slow pieces do not hold up other threads. Two threads may work
        // out the same piece; their results are equal and the second emplace below changes
        // nothing.
        merge(piece, symbols);
    }
    // Has to come before `symbols` is moved into the cache.
    ids.insert(ids.end(), symbols.begin(), symbols.end());
    std::scoped_lock lock(cacheMutex_);
    // Clearing and adding happen under one lock, so the cache never holds more than kCacheCapacity
    // pieces.
    if (cache_.size() >= kCacheCapacity) cache_.clear();
    cache_.emplace(std::string(piece), std::move(symbols));
}

void BpeModel::merge(std::string_view piece, std::vector<int64_t>& symbols) const {
    bool lastWasUnknown = false;
    std::size_t offset = 0;
    while (offset < piece.size()) {
        // One character at a time, as raw bytes: 日 is looked up as a three-byte token. An
        // ill-formed sequence still has a length of at least 1, so the loop moves on.
        const auto length =
            static_cast<std::size_t>(platform::text::detail::decodeUtf8(piece, offset).length);
        if (const auto id = tokenToId(piece.substr(offset, length))) {
            symbols.push_back(*id);
            lastWasUnknown = false;
        } else if (unknownId_) {
            if (!(fuseUnknown_ && lastWasUnknown)) symbols.push_back(*unknownId_);
            lastWasUnknown = true;
        }
        offset += length;
    }
    merges_.merge(symbols);
}

} // namespace platform::tokenizers::detail

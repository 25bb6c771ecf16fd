/*
 * Loads a BPE tokenizer from its JSON file and turns text into token ids. Loading checks the
 * structure step by step and throws at the first required part that is absent or of the wrong
 * type, then fills the vocabulary, the ranked merges and the added tokens. Encoding only reads
 * those tables: it folds the text, cuts it into symbols, joins the best-ranked pair round after
 * round and looks up what is left. A lower rank means an earlier merge.
 */
#include "audio/asr/ctc/BpeTokenizer.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli {

namespace {

// Larger than any real rank, so a plain less-than finds the best pair and an unlisted pair can
// never win.
constexpr int64_t kNoRank = std::numeric_limits<int64_t>::max();

// The separator keeps ("ab", "c") and ("a", "bc") apart; without it both would give the key "abc".
std::string pairKey(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + right.size() + 1);
    key.append(left).push_back('\x1F');
    key.append(right);
    return key;
}

// "left right words": cut at the first space after a non-space character, leading spaces skipped.
std::optional<std::pair<std::string, std::string>> mergePair(std::string_view line) {
    // For "  x x" the two leading spaces go and the cut gives x and x; "bad" has no space and
    // yields nothing. Any further space stays in the right-hand symbol.
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string left(line.substr(0, space)), right(line.substr(space + 1));
    if (left.empty() || right.empty()) return std::nullopt;
    return std::make_pair(std::move(left), std::move(right));
}

} // namespace

BpeTokenizerError::BpeTokenizerError(Kind kind, std::string description)
    : std::runtime_error(std::move(description)), kind_(kind) {}

BpeTokenizerError BpeTokenizerError::fileNotFound(const std::filesystem::path& file) {
    return {Kind::fileNotFound, "tokenizer.json not found at " + file.string()};
}
BpeTokenizerError BpeTokenizerError::invalidJSON(const std::string& text) {
    return {Kind::invalidJSON, "Invalid JSON: " + text};
}
BpeTokenizerError BpeTokenizerError::missingField(const std::string& dottedName) {
    return {Kind::missingField, "Missing required field: " + dottedName};
}
BpeTokenizerError BpeTokenizerError::unsupportedTokenizerType(const std::string& type) {
    return {Kind::unsupportedTokenizerType,
            "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported."};
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const auto file = folder / "tokenizer.json";
    // With an error_code, exists returns false on a file system error and does not throw, so such
    // a path is also reported as not found.
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw BpeTokenizerError::fileNotFound(file);
    const std::string text = platform::system::readFile(file);
    // Must come before the parse, so that the parser is never handed text nested past the limit.
    if (jsonNestsTooDeep(text)) throw BpeTokenizerError::invalidJSON(jsonNestingReason());
    const auto root = nlohmann::json::parse(text);
    if (!root.is_object()) throw BpeTokenizerError::invalidJSON("Root is not a dictionary");
    const auto model = root.find("model");
    if (model == root.end() || !model->is_object()) throw BpeTokenizerError::missingField("model");
    const auto type = model->find("type");
    if (type == model->end() || !type->is_string()) throw BpeTokenizerError::missingField("model.type");
    if (type->get<std::string>() != "BPE")
        throw BpeTokenizerError::unsupportedTokenizerType(type->get<std::string>());

    // The constructor is private, which rules out make_shared. The object is filled here and
    // handed out as a pointer to const.
    std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
    const auto vocab = model->find("vocab");
    if (vocab == model->end() || !vocab->is_object()) throw BpeTokenizerError::missingField("model.vocab");
    for (const auto& [token, id] : vocab->items()) {
        if (!id.is_number_integer()) throw BpeTokenizerError::missingField("model.vocab");
        tokenizer->vocab_[token] = id.get<int64_t>();
    }
    const auto merges = model->find("merges");
    if (merges == model->end() || !merges->is_array()) throw BpeTokenizerError::missingField("model.merges");
    for (const auto& line : *merges)
        if (!line.is_string()) throw BpeTokenizerError::missingField("model.merges");
    for (const auto& line : *merges) {
        auto pair = mergePair(line.get<std::string>());
        if (!pair) continue;
        // The rank is the number of pairs kept so far, so a skipped line leaves no gap.
        const auto rank = static_cast<int64_t>(tokenizer->merges_.size());
        // For a repeated pair try_emplace keeps the first and thus best rank, while merges_ still
        // takes the repeat so that position and rank stay in step.
        tokenizer->rankByPair_.try_emplace(pairKey(pair->first, pair->second), rank);
        tokenizer->merges_.push_back(std::move(*pair));
    }
    const auto added = root.find("added_tokens");
    if (added != root.end() && added->is_array()) {
        for (const auto& entry : *added) {
            // Unusable added tokens are passed over, whereas a bad vocabulary id stops the load.
            if (!entry.is_object()) continue;
            const auto content = entry.find("content");
            const auto id = entry.find("id");
            if (content == entry.end() || !content->is_string() || id == entry.end() ||
                !id->is_number_integer())
                continue;
            tokenizer->addedTokens_[content->get<std::string>()] = id->get<int64_t>();
        }
    }
    return tokenizer;
}

int64_t BpeTokenizer::rankOf(const std::string& left, const std::string& right) const {
    const auto found = rankByPair_.find(pairKey(left, right));
    return found == rankByPair_.end() ? kNoRank : found->second;
}

std::vector<int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/) const {
    const std::string folded =
        platform::text::normalized(platform::text::lowercased(text), platform::text::NormalizationForm::nfkc);
    // The leading mark gives even an empty text one symbol, which is why the result is never
    // empty.
    std::string marked = "\u2581";
    // Going byte by byte is enough, since in UTF-8 the space byte never occurs inside a longer
    // character.
    for (const char c : folded) {
        if (c == ' ')
            marked += "\u2581";
        else
            marked.push_back(c);
    }
    std::vector<std::string> symbols = platform::text::characters(marked);
    while (symbols.size() >= 2) {
        int64_t best = kNoRank;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto rank = rankOf(symbols[i], symbols[i + 1]);
            if (rank < best) {
                best = rank;
                at = i;
            }
        }
        // Every round that gets past this point joins at least one pair, so the list shrinks and
        // the loop ends.
        if (best == kNoRank) break;
        // These are copies because the loop below moves strings out of symbols while still
        // comparing against the pair.
        const std::string left = symbols[at], right = symbols[at + 1];
        std::vector<std::string> next;
        next.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Stepping over both parts keeps matches from overlapping: x x x becomes xx x. The
            // joined symbol can take part in a merge only from the next round on.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                next.push_back(left + right);
                i += 2;
            } else {
                next.push_back(std::move(symbols[i]));
                ++i;
            }
        }
        symbols = std::move(next);
    }
    std::vector<int64_t> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols) {
        // Added tokens win over the vocabulary when both hold the symbol, and the same order
        // applies to "<unk>" below.
        if (const auto a = addedTokens_.find(symbol); a != addedTokens_.end()) {
            ids.push_back(a->second);
        } else if (const auto v = vocab_.find(symbol); v != vocab_.end()) {
            ids.push_back(v->second);
        } else if (const auto ua = addedTokens_.find("<unk>"); ua != addedTokens_.end()) {
            ids.push_back(ua->second);
        } else if (const auto uv = vocab_.find("<unk>"); uv != vocab_.end()) {
            ids.push_back(uv->second);
        } else {
            ids.push_back(0);
        }
    }
    return ids;
}

} // namespace corvandeli

/*
 * Turns text into token ids by byte-level BPE. load() reads the vocabulary and the merge list and
 * hands them to the constructor, which numbers the symbols, fills the lookup tables and compiles
 * the two patterns. encode() then cuts the text at special tokens, encodePlain() splits the
 * stretches between them into pieces, and encodePiece() merges a piece's symbol numbers and
 * appends the resulting ids. The symbol numbers tie the tables together, so the constructor has to
 * finish interning before it sizes and fills the table from number to id.
 */
#include "audio/tts/cosyvoice3/Qwen2BpeTokenizer.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"
#include "platform/text/Utf8.hpp"
#include "platform/tokenizers/BpeMerges.hpp"
#include "platform/tokenizers/ByteLevel.hpp"

namespace corvandeli {
namespace {

// Contractions, letter runs with one optional leading non-letter, single digits, other runs with an
// optional leading space, line breaks, then white space.
constexpr std::string_view kPretokenizePattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

} // namespace

Qwen2BpeTokenizerError Qwen2BpeTokenizerError::fileNotFound(const std::filesystem::path& url) {
    return {Kind::fileNotFound, "file not found: " + url.string()};
}
Qwen2BpeTokenizerError Qwen2BpeTokenizerError::invalidJSON(std::string text) {
    return {Kind::invalidJSON, "invalid JSON: " + text};
}
Qwen2BpeTokenizerError Qwen2BpeTokenizerError::missingField(std::string text) {
    return {Kind::missingField, "missing field: " + text};
}
Qwen2BpeTokenizerError Qwen2BpeTokenizerError::regexCompileFailed() {
    return {Kind::regexCompileFailed, "failed to compile pretokenize regex"};
}

Qwen2BpeTokenizer::Qwen2BpeTokenizer(const Vocabulary& vocab, const Merges& merges,
                                     Vocabulary specialTokens) {
    for (const auto& [token, id] : specialTokens) specialTokens_.emplace(token, id);
    // Interned before the merges, so a merge that names a single byte's character finds the number
    // that byte already has.
    for (int byte = 0; byte < 256; ++byte) {
        std::string character;
        platform::text::appendUtf8(character,
                                   platform::tokenizers::byteLevelCharacter(static_cast<std::uint8_t>(byte)));
        byteSymbols_[static_cast<std::size_t>(byte)] = intern(character);
    }
    merges_.reserve(merges.size());
    // The position in the list is the rank. The joined text is interned as well, so a later merge
    // can take it as a side: "h e" makes "he", and "he llo" then finds that same number on its
    // left.
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const int32_t left = intern(merges[i].first);
        const int32_t right = intern(merges[i].second);
        const int32_t joined = intern(merges[i].first + merges[i].second);
        merges_.addKeepingLast(left, right, static_cast<int64_t>(i), joined);
    }
    // Sized once the interning is done, because a symbol's number is its index here; a symbol
    // interned later would have no slot. A slot left empty marks a symbol without an id, which
    // encodePiece() skips.
    symbolTokens_.resize(symbolNumbers_.size());
    for (const auto& [symbol, number] : symbolNumbers_) {
        if (const auto it = vocab.find(symbol); it != vocab.end()) {
            symbolTokens_[static_cast<std::size_t>(number)] = it->second;
        } else if (const auto special = specialTokens_.find(symbol); special != specialTokens_.end()) {
            symbolTokens_[static_cast<std::size_t>(number)] = static_cast<int32_t>(special->second);
        }
    }

    if (!specialTokens.empty()) {
        std::vector<std::string> texts;
        for (const auto& [token, id] : specialTokens) texts.push_back(token);
        // Longest first: ICU takes the first alternative that matches, so a token that is a prefix
        // of another must come after it.
        std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
            // The sort is stable, so texts of equal length stay in the key order of the map.
            return platform::text::characterCount(a) > platform::text::characterCount(b);
        });
        std::string pattern;
        for (const auto& text : texts) {
            if (!pattern.empty()) pattern += '|';
            // Escaping keeps the bars of a token such as "<|end|>" literal; unescaped they would
            // split it into alternatives.
            pattern += platform::text::RegularExpression::escapedPattern(text);
        }
        // Built outside the try below, so a pattern ICU refuses reaches the caller as TextError
        // and not as regexCompileFailed.
        specialPattern_ = std::make_unique<const platform::text::RegularExpression>(pattern);
    }
    try {
        pretokenizeRegex_ =
            std::make_unique<const platform::text::RegularExpression>(std::string(kPretokenizePattern));
    } catch (const platform::text::TextError&) {
        throw Qwen2BpeTokenizerError::regexCompileFailed();
    }
}

// The destructor and the moves are defined here because the header only forward-declares
// RegularExpression, and a unique_ptr needs the complete type to delete it.
Qwen2BpeTokenizer::~Qwen2BpeTokenizer() = default;
Qwen2BpeTokenizer::Qwen2BpeTokenizer(Qwen2BpeTokenizer&&) noexcept = default;
Qwen2BpeTokenizer& Qwen2BpeTokenizer::operator=(Qwen2BpeTokenizer&&) noexcept = default;

Qwen2BpeTokenizer Qwen2BpeTokenizer::load(const std::filesystem::path& directory, Vocabulary specialTokens) {
    const auto vocabURL = directory / "vocab.json";
    const auto mergesURL = directory / "merges.txt";
    if (!std::filesystem::exists(vocabURL)) throw Qwen2BpeTokenizerError::fileNotFound(vocabURL);
    if (!std::filesystem::exists(mergesURL)) throw Qwen2BpeTokenizerError::fileNotFound(mergesURL);

    const std::string vocabText = platform::system::readFile(vocabURL);
    // Checked before parsing, so a deeply nested file ends as invalidJSON. Plain syntax errors
    // still leave parse() as nlohmann exceptions.
    if (jsonNestsTooDeep(vocabText))
        throw Qwen2BpeTokenizerError::invalidJSON("vocab.json: " + jsonNestingReason());
    const auto json = nlohmann::json::parse(vocabText);
    if (!json.is_object()) throw Qwen2BpeTokenizerError::invalidJSON("vocab.json is not {String: Int}");
    Vocabulary vocab;
    for (const auto& [token, value] : json.items()) {
        if (!value.is_number_integer())
            throw Qwen2BpeTokenizerError::invalidJSON("vocab.json is not {String: Int}");
        // Unsigned values are compared as unsigned: read as int64_t, one above 2^63 - 1 would turn
        // negative and could pass the range check. 4294967297 fails the first branch, -2147483649
        // the second.
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::numeric_limits<int32_t>::max()
                              : value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                    value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
        // A wrapped id would name another token.
        if (!fits)
            throw Qwen2BpeTokenizerError::invalidJSON("vocab.json id " + value.dump() + " of " + token +
                                                      " is outside 32 bits");
        vocab.emplace(token, static_cast<int32_t>(value.get<int64_t>()));
    }

    const std::string text = platform::system::readFile(mergesURL);
    Merges merges;
    merges.reserve(140'000);
    bool first = true;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a line break runs to the end of the text; start then lies past the
        // end and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Files written on other systems end their lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Empty lines do not clear `first`, so a header may follow them. After the first non-empty
        // line a leading "#" is ordinary text: "#version: 0.2" becomes the pair "#version:" and
        // "0.2".
        const bool header = first && line.front() == '#';
        first = false;
        if (header) continue;
        const auto begin = line.find_first_not_of(' ');
        if (begin == std::string_view::npos) continue;
        line.remove_prefix(begin);
        // The first space splits the line and the rest goes to the right side unchanged, so "a b
        // c" gives "a" and "b c". Skipped lines take no rank, since ranks count the stored pairs.
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto left = line.substr(0, space);
        const auto right = line.substr(space + 1);
        if (left.empty() || right.empty()) continue;
        merges.emplace_back(std::string(left), std::string(right));
    }
    return Qwen2BpeTokenizer(vocab, merges, std::move(specialTokens));
}

int32_t Qwen2BpeTokenizer::intern(const std::string& symbol) {
    // The size is taken before the insertion, so new symbols are numbered 0, 1, 2 and so on
    // without gaps. A known symbol keeps its first number.
    const auto [it, added] = symbolNumbers_.try_emplace(symbol, static_cast<int64_t>(symbolNumbers_.size()));
    return static_cast<int32_t>(it->second);
}

std::vector<int32_t> Qwen2BpeTokenizer::encode(std::string_view input) const {
    std::vector<int32_t> ids;
    if (input.empty()) return ids;
    std::string repaired;
    if (!platform::text::isValidUtf8(input)) repaired = platform::text::repairingUtf8(input);
    // The view may point into `repaired`, which therefore has to live until the end of the
    // function. An empty `repaired` means the input is used as it is.
    const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
    if (!specialPattern_) {
        encodePlain(text, ids);
        return ids;
    }
    // `previous` is the end of the last special token. In "hello<|sp|>world" the match covers
    // bytes 5 to 11: "hello" is encoded first, then the token's id is added, and "world" follows
    // from byte 11. Adjacent tokens leave no gap to encode.
    std::size_t previous = 0;
    for (const auto& match : specialPattern_->matches(text)) {
        const auto offset = static_cast<std::size_t>(match.range().offset);
        if (offset > previous) encodePlain(text.substr(previous, offset - previous), ids);
        if (const auto it = specialTokens_.find(match.text()); it != specialTokens_.end())
            ids.push_back(static_cast<int32_t>(it->second));
        previous = static_cast<std::size_t>(match.range().end());
    }
    if (previous < text.size()) encodePlain(text.substr(previous), ids);
    return ids;
}

// Pieces are merged separately, so no merge crosses a piece boundary. "hello  world" with two
// spaces splits into "hello", " " and " world": the lookahead makes the white space run give back
// its last space, which then leads the next word.
void Qwen2BpeTokenizer::encodePlain(std::string_view segment, std::vector<int32_t>& ids) const {
    for (const auto& match : pretokenizeRegex_->matches(segment))
        if (!match.text().empty()) encodePiece(match.text(), ids);
}

void Qwen2BpeTokenizer::encodePiece(std::string_view piece, std::vector<int32_t>& ids) const {
    // Each byte stands for one byte-level character: the word's first symbols.
    std::vector<int64_t> symbols(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i)
        symbols[i] = byteSymbols_[static_cast<unsigned char>(piece[i])];
    // Merges in place and shortens the list. With "h e", "l l", "ll o" and "he llo" in that order,
    // "hellox" goes through "he", "ll" and "llo" to "hello" and "x".
    merges_.merge(symbols);
    // Ids are looked up after merging, so a joined symbol without an id is dropped whole and not
    // split back into its parts.
    for (const int64_t symbol : symbols)
        if (const auto& token = symbolTokens_[static_cast<std::size_t>(symbol)]) ids.push_back(*token);
}

} // namespace corvandeli

#include "audio/tts/cosyvoice3/Qwen2BpeTokenizer.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/TextError.hpp"
#include "platform/text/Utf8.hpp"
#include "platform/tokenizers/ByteLevel.hpp"

namespace corvandeli {
namespace {

// Contractions, letter runs with one optional leading non-letter, single digits, other runs with an
// optional leading space, line breaks, then white space.
constexpr std::string_view kPretokenizePattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::size_t utf8Length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

} // namespace

Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::fileNotFound(const std::filesystem::path& url) {
    return {Kind::fileNotFound, "file not found: " + url.string()};
}
Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::invalidJSON(std::string text) {
    return {Kind::invalidJSON, "invalid JSON: " + text};
}
Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::missingField(std::string text) {
    return {Kind::missingField, "missing field: " + text};
}
Qwen2BpeTokenizer::Error Qwen2BpeTokenizer::Error::regexCompileFailed() {
    return {Kind::regexCompileFailed, "failed to compile pretokenize regex"};
}

Qwen2BpeTokenizer::Qwen2BpeTokenizer(const Vocabulary& vocab, const Merges& merges,
                                     Vocabulary specialTokens) {
    vocab_.reserve(vocab.size());
    for (const auto& [token, id] : vocab) vocab_.emplace(token, id);
    mergeRanks_.reserve(merges.size());
    for (std::size_t i = 0; i < merges.size(); ++i)
        mergeRanks_.insert_or_assign(merges[i].first + " " + merges[i].second, static_cast<int64_t>(i));
    for (const auto& [token, id] : specialTokens) specialTokens_.emplace(token, id);

    if (!specialTokens.empty()) {
        std::vector<std::string> texts;
        for (const auto& [token, id] : specialTokens) texts.push_back(token);
        // Longest first: ICU takes the first alternative that matches, so a token that is a prefix
        // of another must come after it.
        std::stable_sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
            return platform::text::characterCount(a) > platform::text::characterCount(b);
        });
        std::string pattern;
        for (const auto& text : texts) {
            if (!pattern.empty()) pattern += '|';
            pattern += platform::text::RegularExpression::escapedPattern(text);
        }
        specialPattern_ = std::make_unique<const platform::text::RegularExpression>(pattern);
    }
    try {
        pretokenizeRegex_ =
            std::make_unique<const platform::text::RegularExpression>(std::string(kPretokenizePattern));
    } catch (const platform::text::TextError&) {
        throw Error::regexCompileFailed();
    }
}

Qwen2BpeTokenizer::~Qwen2BpeTokenizer() = default;
Qwen2BpeTokenizer::Qwen2BpeTokenizer(Qwen2BpeTokenizer&&) noexcept = default;
Qwen2BpeTokenizer& Qwen2BpeTokenizer::operator=(Qwen2BpeTokenizer&&) noexcept = default;

Qwen2BpeTokenizer Qwen2BpeTokenizer::load(const std::filesystem::path& directory, Vocabulary specialTokens) {
    const auto vocabURL = directory / "vocab.json";
    const auto mergesURL = directory / "merges.txt";
    if (!std::filesystem::exists(vocabURL)) throw Error::fileNotFound(vocabURL);
    if (!std::filesystem::exists(mergesURL)) throw Error::fileNotFound(mergesURL);

    const auto json = nlohmann::json::parse(platform::system::readFile(vocabURL));
    if (!json.is_object()) throw Error::invalidJSON("vocab.json is not {String: Int}");
    Vocabulary vocab;
    for (const auto& [token, value] : json.items()) {
        if (!value.is_number_integer()) throw Error::invalidJSON("vocab.json is not {String: Int}");
        const bool fits = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::numeric_limits<int32_t>::max()
                              : value.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                    value.get<int64_t>() <= std::numeric_limits<int32_t>::max();
        // A wrapped id would name another token.
        if (!fits)
            throw Error::invalidJSON("vocab.json id " + value.dump() + " of " + token +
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
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Files written on other systems end their lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const bool header = first && line.front() == '#';
        first = false;
        if (header) continue;
        const auto begin = line.find_first_not_of(' ');
        if (begin == std::string_view::npos) continue;
        line.remove_prefix(begin);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const auto left = line.substr(0, space);
        const auto right = line.substr(space + 1);
        if (left.empty() || right.empty()) continue;
        merges.emplace_back(std::string(left), std::string(right));
    }
    return Qwen2BpeTokenizer(vocab, merges, std::move(specialTokens));
}

std::optional<int32_t> Qwen2BpeTokenizer::lookUp(std::string_view symbol) const {
    if (const auto it = vocab_.find(symbol); it != vocab_.end()) return static_cast<int32_t>(it->second);
    if (const auto it = specialTokens_.find(symbol); it != specialTokens_.end())
        return static_cast<int32_t>(it->second);
    return std::nullopt;
}

std::vector<int32_t> Qwen2BpeTokenizer::encode(std::string_view input) const {
    std::vector<int32_t> ids;
    if (input.empty()) return ids;
    std::string repaired;
    if (!platform::text::isValidUtf8(input)) repaired = platform::text::repairingUtf8(input);
    const std::string_view text = repaired.empty() ? input : std::string_view(repaired);
    if (!specialPattern_) {
        encodePlain(text, ids);
        return ids;
    }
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

void Qwen2BpeTokenizer::encodePlain(std::string_view segment, std::vector<int32_t>& ids) const {
    for (const auto& match : pretokenizeRegex_->matches(segment))
        if (!match.text().empty()) encodePiece(match.text(), ids);
}

void Qwen2BpeTokenizer::encodePiece(std::string_view piece, std::vector<int32_t>& ids) const {
    const std::string word = platform::tokenizers::byteLevelEncode(piece);
    // Merged symbols are always adjacent, so each symbol is a contiguous run of the word: keep
    // their start offsets (one past the last is word.size()).
    std::vector<std::size_t> starts;
    starts.reserve(word.size());
    for (std::size_t at = 0; at < word.size(); at += utf8Length(static_cast<unsigned char>(word[at])))
        starts.push_back(at);
    const auto symbol = [&](std::size_t i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : word.size();
        return std::string_view(word).substr(starts[i], end - starts[i]);
    };

    std::string key;
    while (starts.size() >= 2) {
        int64_t bestRank = std::numeric_limits<int64_t>::max();
        std::string_view bestLeft;
        std::string_view bestRight;
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            const auto left = symbol(i);
            const auto right = symbol(i + 1);
            key.assign(left).append(" ").append(right);
            const auto it = mergeRanks_.find(key);
            if (it != mergeRanks_.end() && it->second < bestRank) {
                bestRank = it->second;
                bestLeft = left;
                bestRight = right;
            }
        }
        if (bestRank == std::numeric_limits<int64_t>::max()) break;
        // Every non-overlapping occurrence of the winning pair merges in one left-to-right pass.
        std::vector<std::size_t> merged;
        merged.reserve(starts.size());
        for (std::size_t i = 0; i < starts.size();) {
            if (i + 1 < starts.size() && symbol(i) == bestLeft && symbol(i + 1) == bestRight) {
                merged.push_back(starts[i]);
                i += 2;
            } else {
                merged.push_back(starts[i]);
                ++i;
            }
        }
        starts = std::move(merged);
    }
    for (std::size_t i = 0; i < starts.size(); ++i)
        if (const auto id = lookUp(symbol(i))) ids.push_back(*id);
}

} // namespace corvandeli

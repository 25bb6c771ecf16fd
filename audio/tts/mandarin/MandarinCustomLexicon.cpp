/*
 * Reads, checks and searches a table of user pronunciations. Text flows from load through parse,
 * which splits lines into fields, to fromRawEntries, which has parseToken check each token before
 * it is stored. Errors found here go through fail and throw, so a lexicon is either built whole or
 * not at all. Each construction from entries also records the longest key's length in characters,
 * which bounds the search in longestMatch.
 */
#include "audio/tts/mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>

#include "audio/tts/mandarin/MandarinBopomofoMap.hpp"
#include "audio/tts/mandarin/MandarinG2PError.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

constexpr const char* kPrefix = "MandarinCustomLexicon: ";

// Being noreturn lets callers use a value right after its check, as parseToken does when it
// dereferences syllable.
[[noreturn]] void fail(const std::string& message) {
    throw MandarinG2PError::inputProcessingFailed(kPrefix + message);
}

// Space separators (U+3000 included) and tabs; line breaks are not trimmed.
std::string trimBlanks(std::string_view text) {
    return platform::text::trimmingCharacters(text, platform::text::CharacterSet::whitespaces());
}

// Fields between runs of Unicode white space (line breaks included).
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> result;
    std::u32string field;
    for (const char32_t scalar : platform::text::unicodeScalars(line)) {
        if (platform::text::hasWhiteSpaceProperty(scalar)) {
            // Empty fields are never pushed, so several separators in a row count as one.
            if (!field.empty()) result.push_back(platform::text::utf8FromScalars(field));
            field.clear();
        } else {
            field.push_back(scalar);
        }
    }
    if (!field.empty()) result.push_back(platform::text::utf8FromScalars(field));
    return result;
}

// Counts characters, not bytes, because longestMatch steps through a vector of characters. No
// entries give 0.
int64_t longestKey(const MandarinCustomLexicon::Entries& entries) {
    int64_t longest = 0;
    for (const auto& [word, tokens] : entries)
        longest = std::max(longest, platform::text::characterCount(word));
    return longest;
}

} // namespace

// entries_ is declared before maxKeyCharCount_ and so is initialized first; longestKey depends on
// that order because it reads the member after the move.
MandarinCustomLexicon::MandarinCustomLexicon(Entries entries)
    : entries_(std::move(entries)), maxKeyCharCount_(longestKey(entries_)) {}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

const std::unordered_set<std::string>& MandarinCustomLexicon::vocabCharacters() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> made;
        for (const auto* table : {&MandarinBopomofoMap::initials(), &MandarinBopomofoMap::finals()}) {
            for (const auto& [spelling, symbol] : *table) {
                for (auto& character : platform::text::characters(symbol)) made.insert(std::move(character));
            }
        }
        for (const char* digit : {"1", "2", "3", "4", "5"}) made.insert(digit);
        made.insert(MandarinBopomofoMap::punctuation().begin(), MandarinBopomofoMap::punctuation().end());
        return made;
    }();
    return set;
}

MandarinCustomLexicon::Token MandarinCustomLexicon::parseToken(std::string_view token,
                                                               std::string_view word) {
    // Holds the opening quote and the word; each message supplies the closing quote itself.
    const std::string w = "'" + std::string(word);
    if (token.empty()) fail(w + "' has an empty token");
    if (token.front() == '@') {
        const auto rest = token.substr(1);
        if (rest.empty()) fail(w + "' has a bare '@' token");
        // Checks single characters, not their order, so a "@" token need not form a well-built
        // syllable.
        for (const auto& character : platform::text::characters(rest)) {
            if (!vocabCharacters().contains(character)) {
                fail(w + "' bopomofo token contains char '" + character +
                     "' that is not in the v1.1-zh vocab");
            }
        }
        return Bopomofo{std::string(rest)};
    }
    const auto syllable = MandarinPinyinNormalizer::parseNumbered(token);
    if (!syllable) {
        fail(w + "' has invalid pinyin token '" + std::string(token) +
             "' (expected base+tone-digit, e.g. 'zi4')");
    }
    // A trial run whose symbols are discarded: "xx1" parses as base "xx" with tone 1, but "x" is
    // not a final. Erhua is passed as false because it would only append a symbol and cannot
    // change whether the base encodes.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        fail(w + "' token '" + std::string(token) + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return *syllable;
}

MandarinCustomLexicon MandarinCustomLexicon::fromRawEntries(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& rawEntries) {
    Entries entries;
    for (const auto& [word, tokenTexts] : rawEntries) {
        if (word.empty()) fail("empty word");
        if (tokenTexts.empty()) fail("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(tokenTexts.size());
        for (const auto& text : tokenTexts) tokens.push_back(parseToken(text, word));
        // For a repeated word the last entry wins. parse rejects duplicates earlier, so this
        // matters to callers that pass raw entries directly.
        entries.insert_or_assign(word, std::move(tokens));
    }
    return MandarinCustomLexicon(std::move(entries));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::vector<std::pair<std::string, std::vector<std::string>>> rawEntries;
    std::unordered_map<std::string, int64_t> seen;
    int64_t lineNumber = 0;
    std::size_t start = 0;
    // The bound includes text.size(), so empty text and text ending in a line feed yield one last
    // empty line, which is skipped. Empty text therefore gives an empty lexicon.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        // A CR before the LF belongs to the line end: files saved with CR LF read line by line.
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
        // Counting before the skip keeps comments and blank lines in the reported line numbers.
        // start also has to advance before the continue below, or a skipped line would be read
        // forever.
        ++lineNumber;
        start = end + 1;

        const auto trimmed = trimBlanks(line);
        // The test follows trimming, so an indented "#" starts a comment too. Later in a line "#"
        // is an ordinary token.
        if (trimmed.empty() || trimmed.front() == '#') continue;
        auto parts = fields(trimmed);
        if (parts.size() < 2)
            fail("line " + std::to_string(lineNumber) + " has no tokens: '" + trimmed + "'");
        auto word = std::move(parts.front());
        if (seen.contains(word)) {
            fail("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
        }
        seen.emplace(word, lineNumber);
        parts.erase(parts.begin());
        rawEntries.emplace_back(std::move(word), std::move(parts));
        if (end == text.size()) break;
    }
    return fromRawEntries(rawEntries);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& path) {
    const auto bytes = platform::system::readFile(path);
    // Validation comes before parsing, which decodes the text into scalars and characters.
    if (!platform::text::isValidUtf8(bytes)) fail("file is not valid UTF-8 at " + path.string());
    return parse(bytes);
}

// Entries of other replace those of this lexicon for the same word. Both sources stay unchanged,
// and the constructor measures the longest key again.
MandarinCustomLexicon MandarinCustomLexicon::merging(const MandarinCustomLexicon& other) const {
    Entries merged = entries_;
    for (const auto& [word, tokens] : other.entries_) merged.insert_or_assign(word, tokens);
    return MandarinCustomLexicon(std::move(merged));
}

std::optional<std::pair<int64_t, const std::vector<MandarinCustomLexicon::Token>*>>
MandarinCustomLexicon::longestMatch(const std::vector<std::string>& characters, int64_t index) const {
    const auto count = static_cast<int64_t>(characters.size());
    if (entries_.empty() || index < 0 || index >= count) return std::nullopt;
    // Tries the longest candidate first. With keys "重" and "重庆" and three characters left, n
    // starts at min(3, 2) = 2, so "重庆" wins over "重".
    for (int64_t n = std::min(count - index, maxKeyCharCount_); n >= 1; --n) {
        std::string key;
        for (int64_t i = index; i < index + n; ++i) key += characters[static_cast<std::size_t>(i)];
        const auto found = entries_.find(key);
        // The pointer refers into entries_, so it is valid only while this lexicon lives and is
        // not assigned to.
        if (found != entries_.end()) return std::make_pair(n, &found->second);
    }
    return std::nullopt;
}

} // namespace corvandeli

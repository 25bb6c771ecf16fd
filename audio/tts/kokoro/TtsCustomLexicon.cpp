/*
 * Parses pronunciation text into a word map and answers lookups from it through three maps of
 * decreasing strictness. fromText cuts and checks lines, tokenizePhonemes splits the right-hand
 * side, and the constructor derives the lower-cased and normalised maps from the finished entries.
 * Merging goes through the same constructor, so the derived maps match the entries they came from.
 * Lookup applies the same lower-casing and normalize as the constructor, so the two sides must
 * change together.
 */
#include "audio/tts/kokoro/TtsCustomLexicon.hpp"

#include <map>
#include <utility>

#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

bool isApostropheVariant(std::string_view character) {
    static constexpr std::string_view variants[] = {"\u0027", "\u2019", "\u02BC",
                                                    "\u201B", "\u2035", "\u2032"};
    for (const auto v : variants)
        if (character == v) return true;
    return false;
}

// A contender for one derived form. The phonemes pointer refers into the lexicon's entries, so it
// holds only while that map is left unchanged.
struct Candidate {
    std::string key;
    const std::vector<std::string>* phonemes = nullptr;
    bool isCanonical = false;
};

// Being canonical is compared first and byte order only breaks ties. "NASA" and "Nasa" both
// lower-case to "nasa" and neither is canonical, so "NASA" wins because 'A' sorts before 'a'; an
// entry "nasa" would beat both.
void pick(std::map<std::string, Candidate>& winners, const std::string& form, Candidate candidate) {
    auto [it, inserted] = winners.try_emplace(form, candidate);
    if (inserted) return;
    Candidate& current = it->second;
    if (candidate.isCanonical != current.isCanonical) {
        if (candidate.isCanonical) current = std::move(candidate);
        return;
    }
    if (candidate.key < current.key) current = std::move(candidate);
}

bool isBlank(char32_t c) {
    static const auto set = platform::text::CharacterSet::whitespaces();
    return set.contains(c);
}

std::string trimBlanks(std::string_view text) {
    static const auto set = platform::text::CharacterSet::whitespaces();
    return platform::text::trimmingCharacters(text, set);
}

// The text cut at every newline scalar, each one separately.
std::vector<std::string> lines(std::string_view text) {
    static const auto set = platform::text::CharacterSet::newlines();
    // Starts with one empty line, so text without a newline still yields its content, and a final
    // newline leaves an empty last line that fromText skips.
    std::vector<std::string> out(1);
    for (const char32_t c : platform::text::unicodeScalars(text)) {
        if (set.contains(c))
            out.emplace_back();
        else
            platform::text::appendUtf8(out.back(), c);
    }
    return out;
}

} // namespace

std::vector<std::string> TtsCustomLexicon::tokenizePhonemes(std::string_view text) {
    std::vector<std::string> tokens;
    bool inBlank = false;
    for (const auto& character : platform::text::characters(trimBlanks(text))) {
        const auto scalars = platform::text::unicodeScalars(character);
        if (!scalars.empty() && isBlank(scalars.front())) {
            inBlank = true;
            continue;
        }
        // The space is written only once a further character arrives, so a run of blanks gives one
        // token and none can end the list. "h \t ə" becomes {"h", " ", "ə"}.
        if (inBlank && !tokens.empty()) tokens.emplace_back(" ");
        inBlank = false;
        tokens.push_back(character);
    }
    return tokens;
}

TtsCustomLexicon TtsCustomLexicon::fromText(std::string_view text) {
    PhonemeLexicon entries;
    int64_t number = 0;
    for (const auto& raw : lines(text)) {
        // Counted before any line is skipped, so error messages refer to the position in the
        // source text.
        ++number;
        const std::string line = trimBlanks(raw);
        // Only a '#' at the start of the trimmed line makes a comment; in "word # note=x" it
        // belongs to the word.
        if (line.empty() || line.front() == '#') continue;
        const std::string at = "Invalid lexicon format at line " + std::to_string(number) + ": ";
        // The first '=' separates, so later ones are phonemes: "a=b=c" maps "a" to {"b", "=",
        // "c"}.
        const auto separator = line.find('=');
        if (separator == std::string::npos) throw TTSError::processingFailed(at + "missing '=' separator");
        const std::string word = trimBlanks(std::string_view(line).substr(0, separator));
        const std::string phonemes = trimBlanks(std::string_view(line).substr(separator + 1));
        if (word.empty()) throw TTSError::processingFailed(at + "empty word");
        if (phonemes.empty()) throw TTSError::processingFailed(at + "empty phonemes for '" + word + "'");
        auto tokens = tokenizePhonemes(phonemes);
        if (tokens.empty()) throw TTSError::processingFailed(at + "no valid phonemes for '" + word + "'");
        entries.insert_or_assign(word, std::move(tokens));
    }
    return TtsCustomLexicon(std::move(entries));
}

TtsCustomLexicon TtsCustomLexicon::fromFile(const std::filesystem::path& file) {
    return fromText(platform::system::readFile(file));
}

TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
    // Works on a copy, leaving both operands as they were. The derived maps are rebuilt rather
    // than merged, because a new word can change which one wins a form.
    PhonemeLexicon entries = entries_;
    for (const auto& [word, tokens] : other.entries_) entries.insert_or_assign(word, tokens);
    return TtsCustomLexicon(std::move(entries));
}

std::string TtsCustomLexicon::normalize(std::string_view word) {
    std::string out;
    for (const auto& character : platform::text::characters(platform::text::lowercased(word))) {
        if (isApostropheVariant(character)) {
            out += '\'';
            continue;
        }
        // Filters scalar by scalar, so a combining mark stays with its letter while punctuation
        // goes: "hello!" becomes "hello" and "-" becomes empty.
        for (const char32_t scalar : platform::text::unicodeScalars(character)) {
            if (platform::text::isLetter(scalar) || platform::text::isMark(scalar) ||
                platform::text::generalCategory(scalar) == platform::text::GeneralCategory::decimalNumber ||
                scalar == U'\'')
                platform::text::appendUtf8(out, scalar);
        }
    }
    return out;
}

TtsCustomLexicon::TtsCustomLexicon(PhonemeLexicon entries) : entries_(std::move(entries)) {
    std::map<std::string, Candidate> lower;
    std::map<std::string, Candidate> normal;
    for (const auto& [word, phonemes] : entries_) {
        const std::string lowered = platform::text::lowercased(word);
        pick(lower, lowered, {word, &phonemes, word == lowered});
        const std::string normalised = normalize(word);
        // Words made only of punctuation would all meet under the empty key, so they are left out
        // here and remain reachable by the stricter forms.
        if (!normalised.empty()) pick(normal, normalised, {word, &phonemes, word == normalised});
    }
    for (const auto& [form, candidate] : lower) lowercaseEntries_.emplace(form, *candidate.phonemes);
    for (const auto& [form, candidate] : normal) normalizedEntries_.emplace(form, *candidate.phonemes);
}

std::optional<std::vector<std::string>> TtsCustomLexicon::phonemes(std::string_view word) const {
    if (!entries_.empty())
        if (const auto it = entries_.find(std::string(word)); it != entries_.end()) return it->second;
    if (!lowercaseEntries_.empty())
        if (const auto it = lowercaseEntries_.find(platform::text::lowercased(word));
            it != lowercaseEntries_.end())
            return it->second;
    if (!normalizedEntries_.empty()) {
        const std::string normalised = normalize(word);
        // An empty form means nothing of the word was left to compare, so "--" does not match an
        // entry "-".
        if (!normalised.empty())
            if (const auto it = normalizedEntries_.find(normalised); it != normalizedEntries_.end())
                return it->second;
    }
    return std::nullopt;
}

} // namespace corvandeli

#include "audio/tts/kokoro/TtsTextPreprocessor.hpp"

#include <algorithm>

#include "audio/tts/g2p/SSMLProcessor.hpp"
#include "audio/tts/g2p/TtsWordRule.hpp"
#include "audio/tts/kokoro/TtsVerbalization.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/RegularExpression.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

namespace text = platform::text;
using text::RegularExpression;

std::string trimmed(std::string_view s) {
    return text::trimmingCharacters(s, text::CharacterSet::whitespacesAndNewlines());
}

bool isCombiningOnly(std::string_view character) {
    const auto scalars = text::unicodeScalars(character);
    if (scalars.empty()) return false;
    return std::all_of(scalars.begin(), scalars.end(), [](char32_t s) {
        const auto category = text::generalCategory(s);
        return category == text::GeneralCategory::nonspacingMark ||
               category == text::GeneralCategory::spacingMark ||
               category == text::GeneralCategory::enclosingMark;
    });
}

// The word rule's running state: words ended so far, and whether a word is open.
struct WordCounter {
    int64_t ended = 0;
    bool inWord = false;
    void feed(std::string_view character) {
        if (isTtsWordCharacter(character)) {
            inWord = true;
        } else if (inWord && !isCombiningOnly(character)) {
            ++ended;
            inWord = false;
        }
    }
};

// The words of a text under the word rule, in order.
std::vector<std::string> wordsOf(std::string_view s) {
    std::vector<std::string> words;
    std::string current;
    for (const auto& character : text::characters(s)) {
        if (isTtsWordCharacter(character) || (!current.empty() && isCombiningOnly(character))) {
            current += character;
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool sequenceAt(const std::vector<std::string>& words, std::size_t at,
                const std::vector<std::string>& sequence) {
    if (sequence.empty() || at + sequence.size() > words.size()) return false;
    for (std::size_t i = 0; i < sequence.size(); ++i)
        if (!text::canonicallyEqual(words[at + i], sequence[i])) return false;
    return true;
}

// Where the word that stood at `index` of `before` (the same occurrence of the same text)
// stands in `after`; nothing when it is gone.
std::optional<int64_t> recountedIndex(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after, int64_t index,
                                      const std::string& word) {
    const auto sequence = wordsOf(word);
    if (index < 0 || static_cast<std::size_t>(index) >= before.size() ||
        !sequenceAt(before, static_cast<std::size_t>(index), sequence))
        return std::nullopt;
    int64_t occurrence = 0;
    for (int64_t i = 0; i < index; ++i)
        if (sequenceAt(before, static_cast<std::size_t>(i), sequence)) ++occurrence;
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (!sequenceAt(after, i, sequence)) continue;
        if (occurrence-- == 0) return static_cast<int64_t>(i);
    }
    return std::nullopt;
}

} // namespace

std::string TtsTextPreprocessor::removeDigitGroupCommas(std::string_view s) {
    // Only commas of well-formed thousands groups: "1,2,3" is a list and keeps its commas.
    static const RegularExpression pattern(R"((?<![\d,])\d{1,3}(?:,\d{3})+(?![\d]|,\d))");
    std::string out(s);
    const auto found = pattern.matches(out);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        std::string digits = it->text();
        std::erase(digits, ',');
        out.replace(static_cast<std::size_t>(it->range().offset),
                    static_cast<std::size_t>(it->range().length), digits);
    }
    return out;
}

std::string TtsTextPreprocessor::expandNumericRanges(std::string_view s) {
    static const RegularExpression pattern(R"(([\$£€]?\d+)-([\$£€]?\d+))");
    return pattern.replacingMatches(s, "$1 to $2");
}

std::string TtsTextPreprocessor::stripBracketAnnotations(std::string_view s) {
    if (s.find('[') == std::string_view::npos || s.find("](") == std::string_view::npos)
        return std::string(s);
    static const RegularExpression pattern(R"(\[[^\[\]]{1,256}\]\(\s*([^\)]{1,512}?)\s*\))");
    std::string out(s);
    const auto found = pattern.matches(out);
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        const std::string content = trimmed(it->group(1).value_or(""));
        if (text::characterCount(content) >= 2 && content.starts_with('/') && content.ends_with('/'))
            continue;
        out.replace(static_cast<std::size_t>(it->range().offset),
                    static_cast<std::size_t>(it->range().length), content);
    }
    return out;
}

OverrideTokens TtsTextPreprocessor::makeOverrideTokens(std::string_view phonemes) {
    OverrideTokens result;
    const std::string t = trimmed(phonemes);
    if (t.empty()) return result;
    for (const char32_t scalar : text::unicodeScalars(t))
        result.scalarTokens.push_back(text::utf8FromScalars({&scalar, 1}));
    const auto whitespace = text::CharacterSet::whitespacesAndNewlines();
    std::vector<std::string> pieces;
    std::string current;
    for (const char32_t scalar : text::unicodeScalars(t)) {
        if (whitespace.contains(scalar)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            text::appendUtf8(current, scalar);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    result.tokens = pieces.size() < 2 ? std::vector<std::string>{t} : std::move(pieces);
    return result;
}

std::pair<std::string, std::vector<TtsPhoneticOverride>>
TtsTextPreprocessor::extractPhoneticOverrides(std::string_view s) {
    std::pair<std::string, std::vector<TtsPhoneticOverride>> result;
    if (s.find('[') == std::string_view::npos) {
        result.first = std::string(s);
        return result;
    }
    const auto chars = text::characters(s);
    auto joined = [&chars](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += chars[i];
        return out;
    };
    WordCounter counter;
    std::string& out = result.first;
    std::size_t i = 0;
    while (i < chars.size()) {
        if (chars[i] == "[") {
            std::optional<std::size_t> close;
            for (std::size_t j = i + 1; j < chars.size() && chars[j] != "["; ++j)
                if (chars[j] == "]") {
                    close = j;
                    break;
                }
            std::optional<std::size_t> end;
            if (close && *close + 1 < chars.size() && chars[*close + 1] == "(")
                for (std::size_t j = *close + 2; j < chars.size(); ++j)
                    if (chars[j] == ")") {
                        end = j;
                        break;
                    }
            if (end) {
                const std::string content = trimmed(joined(*close + 2, *end));
                const auto contentChars = text::characters(content);
                if (contentChars.size() >= 2 && contentChars.front() == "/" && contentChars.back() == "/") {
                    const std::string phonemes = trimmed(content.substr(1, content.size() - 2));
                    const std::string word =
                        text::normalized(trimmed(joined(i + 1, *close)), text::NormalizationForm::nfc);
                    auto tokens = makeOverrideTokens(phonemes);
                    if (!phonemes.empty() && !word.empty() &&
                        (!tokens.tokens.empty() || !tokens.scalarTokens.empty())) {
                        const int64_t index = counter.ended + (counter.inWord ? 1 : 0);
                        out += word;
                        counter = WordCounter{.ended = index, .inWord = false};
                        for (const auto& c : text::characters(word)) counter.feed(c);
                        result.second.push_back({.wordIndex = index,
                                                 .tokens = std::move(tokens.tokens),
                                                 .scalarTokens = std::move(tokens.scalarTokens),
                                                 .raw = phonemes,
                                                 .word = word});
                        i = *end + 1;
                        continue;
                    }
                }
            }
        }
        out += chars[i];
        counter.feed(chars[i]);
        ++i;
    }
    return result;
}

std::vector<TtsPhoneticOverride>
TtsTextPreprocessor::mergePhoneticOverrides(std::vector<TtsPhoneticOverride> ssml, std::string_view ssmlText,
                                            std::vector<TtsPhoneticOverride> inlineOverrides,
                                            std::string_view finalText) {
    if (!ssml.empty()) {
        const auto before = wordsOf(ssmlText);
        const auto after = wordsOf(finalText);
        for (auto& o : ssml)
            if (const auto index = recountedIndex(before, after, o.wordIndex, o.word)) o.wordIndex = *index;
        std::stable_sort(ssml.begin(), ssml.end(),
                         [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    }
    if (ssml.empty()) return inlineOverrides;
    if (inlineOverrides.empty()) return ssml;
    std::vector<TtsPhoneticOverride> merged;
    std::size_t next = 0;
    for (auto& o : inlineOverrides) {
        while (next < ssml.size() && ssml[next].wordIndex <= o.wordIndex)
            merged.push_back(std::move(ssml[next++]));
        merged.push_back(std::move(o));
    }
    while (next < ssml.size()) merged.push_back(std::move(ssml[next++]));
    return merged;
}

TtsPreprocessingResult TtsTextPreprocessor::preprocess(std::string_view input) {
    std::string t = text::repairingUtf8(input);
    static const RegularExpression singleQuotes("[\u2018\u2019]");
    static const RegularExpression doubleQuotes("[\u201C\u201D]");
    t = doubleQuotes.replacingMatches(singleQuotes.replacingMatches(t, "'"), "\"");

    auto ssml = SSMLProcessor::process(t);
    t = removeDigitGroupCommas(ssml.text);
    t = expandNumericRanges(t);
    t = TtsVerbalization::normalizeCurrency(t);
    t = TtsVerbalization::normalizeTimes(t);
    t = TtsVerbalization::normalizeDecimals(t);
    for (const auto* table :
         {&TtsVerbalization::massUnits(), &TtsVerbalization::volumeUnits(), &TtsVerbalization::lengthUnits(),
          &TtsVerbalization::temperatureUnits(), &TtsVerbalization::timeUnits()})
        t = TtsVerbalization::normalizeUnits(t, *table);
    t = TtsVerbalization::expandAbbreviations(t);
    t = stripBracketAnnotations(t);
    t = TtsVerbalization::spellOutIntegers(t);
    auto [finalText, inlineOverrides] = extractPhoneticOverrides(t);
    auto overrides = mergePhoneticOverrides(std::move(ssml.phoneticOverrides), ssml.text,
                                            std::move(inlineOverrides), finalText);
    return {std::move(finalText), std::move(overrides)};
}

} // namespace corvandeli

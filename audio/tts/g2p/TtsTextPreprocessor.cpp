/*
 * Turns raw input into speakable text plus a list of pronunciation overrides keyed by word number.
 * `preprocess` drives a fixed chain of passes, each working on the string the one before returned,
 * with the inline overrides read last. Word numbers rest on one word rule that is written twice
 * here, in WordCounter for text still being built and in `wordsOf` for finished text, and the two
 * have to agree. SSML overrides are numbered on an earlier text, so the merge finds their words
 * again in the final text before joining both lists.
 */
#include "audio/tts/g2p/TtsTextPreprocessor.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "audio/tts/g2p/SSMLProcessor.hpp"
#include "audio/tts/g2p/TtsVerbalization.hpp"
#include "audio/tts/g2p/TtsWordRule.hpp"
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

// An empty text gives false, where all_of alone would give true. The word rule uses this to let a
// mark that stands by itself stay inside an open word.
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
    // A word is counted when the first character after it arrives, so a word at the very end shows
    // only as `inWord`: after "ab cd", `ended` is 1 and `inWord` is true. A lone combining mark
    // neither opens nor closes a word.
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
        // The same rule as WordCounter::feed, so that a word's place in this list equals its
        // `wordIndex`. A mark with no open word before it is dropped, not made into a word.
        if (isTtsWordCharacter(character) || (!current.empty() && isCombiningOnly(character))) {
            current += character;
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // A moved-from string has no guaranteed content, so it is emptied explicitly before
            // the next word is gathered.
            current.clear();
        }
    }
    // The last word has no following character to close it.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// `s` with each match replaced by what `replace` gives for it (a match given nothing stays),
// put together from the left in one pass.
template <typename Replace>
std::string rewritten(std::string_view s, const std::vector<platform::text::RegexMatch>& matches,
                      const Replace& replace) {
    if (matches.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (const auto& match : matches) {
        auto replacement = replace(match);
        // `copied` stays where it was, so the text of a skipped match goes out unchanged with the
        // next append. The matches must come in ascending order and not overlap.
        if (!replacement) continue;
        const auto offset = static_cast<std::size_t>(match.range().offset);
        out.append(s, copied, offset - copied);
        out += *replacement;
        copied = static_cast<std::size_t>(match.range().end());
    }
    out.append(s, copied);
    return out;
}

bool isBlank(std::string_view character) {
    static const auto blanks = text::CharacterSet::whitespacesAndNewlines();
    return text::containsOnlyScalars(character, blanks);
}

// The words of a text as numbers, canonically equivalent words alike.
class WordNumbers {
public:
    // Words of several texts can be compared by number only when the same WordNumbers object
    // numbered them all.
    std::vector<int32_t> numbered(const std::vector<std::string>& words) {
        std::vector<int32_t> out;
        out.reserve(words.size());
        for (const auto& word : words) out.push_back(number(word));
        return out;
    }
    int32_t number(const std::string& word) {
        // The size is read before the insertion, so a new word gets the next free number and a
        // known word keeps its own. Numbers therefore run from 0 without gaps and can serve as
        // vector indices. NFC makes "e" plus a combining acute the same word as the single letter
        // "é".
        const auto [it, added] = numbers_.try_emplace(text::normalized(word, text::NormalizationForm::nfc),
                                                      static_cast<int32_t>(numbers_.size()));
        return it->second;
    }
    [[nodiscard]] std::size_t size() const { return numbers_.size(); }

private:
    std::unordered_map<std::string, int32_t> numbers_;
};

// Where each word stands in a text, by word number.
std::vector<std::vector<int64_t>> positionsOf(const std::vector<int32_t>& words, std::size_t count) {
    // `count` must be greater than every number in `words`; passing the size of the WordNumbers
    // object after all numbering is done ensures this.
    std::vector<std::vector<int64_t>> positions(count);
    for (std::size_t i = 0; i < words.size(); ++i)
        positions[static_cast<std::size_t>(words[i])].push_back(static_cast<int64_t>(i));
    return positions;
}

bool sequenceAt(const std::vector<int32_t>& words, int64_t at, const std::vector<int32_t>& sequence) {
    // An empty sequence matches nowhere, so an override whose text holds no word is not moved by
    // the merge.
    if (sequence.empty() || at < 0 || static_cast<std::size_t>(at) + sequence.size() > words.size())
        return false;
    return std::equal(sequence.begin(), sequence.end(), words.begin() + at);
}

// Every start of `sequence` in `words`, ascending; found from the positions of its rarest word.
std::vector<int64_t> occurrences(const std::vector<int32_t>& words,
                                 const std::vector<std::vector<int64_t>>& positions,
                                 const std::vector<int32_t>& sequence) {
    // `sequence` must not be empty and its numbers must lie within `positions`. In "a b a c a" the
    // sequence "a c" is anchored on "c", which stands only at 3, so the one start tried is 3 - 1 =
    // 2 instead of one for each "a".
    std::size_t anchor = 0;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const auto word = static_cast<std::size_t>(sequence[k]);
        if (positions[word].size() < positions[static_cast<std::size_t>(sequence[anchor])].size()) anchor = k;
    }
    std::vector<int64_t> starts;
    for (const int64_t at : positions[static_cast<std::size_t>(sequence[anchor])]) {
        // May fall below zero when the anchor word stands near the beginning; sequenceAt refuses
        // such a start.
        const int64_t start = at - static_cast<int64_t>(anchor);
        if (sequenceAt(words, start, sequence)) starts.push_back(start);
    }
    return starts;
}

} // namespace

// Guards on both ends keep a match from starting or stopping inside a longer run of digits and
// commas: "1,234" becomes "1234", while "1234,567" and "1,234,56" stay as they are.
std::string TtsTextPreprocessor::removeDigitGroupCommas(std::string_view s) {
    // Only commas of well-formed thousands groups: "1,2,3" is a list and keeps its commas.
    static const RegularExpression pattern(R"((?<![\d,])\d{1,3}(?:,\d{3})+(?![\d]|,\d))");
    return rewritten(s, pattern.matches(s), [](const platform::text::RegexMatch& match) {
        std::string digits = match.text();
        std::erase(digits, ',');
        return std::optional<std::string>(std::move(digits));
    });
}

std::string TtsTextPreprocessor::expandNumericRanges(std::string_view input) {
    // "([\$£€]?\d+)-([\$£€]?\d+)" replaced by "$1 to $2", that is: the "-" of each leftmost,
    // non-overlapping match becomes " to ". Scanned by hand: the pattern engine retries from every
    // digit of a long run and runs out of stack on a very long one.
    std::string storage;
    // The view may point into `storage` when the input had to be repaired, so `storage` has to
    // live as long as `s`. The decoding below relies on valid UTF-8.
    const std::string_view s = text::detail::validUtf8View(input, storage);
    const auto scalarAt = [&](std::size_t at) { return text::detail::decodeUtf8(s, at); };
    // Any Unicode decimal digit counts, not just ASCII ones, so "٣-٤" is a range too. A position
    // at the end is simply no digit, which ends the loops safely within bounds.
    const auto isDigit = [&](std::size_t at) {
        return at < s.size() &&
               text::generalCategory(scalarAt(at).scalar) == text::GeneralCategory::decimalNumber;
    };
    const auto isCurrency = [&](std::size_t at) {
        if (at >= s.size()) return false;
        const char32_t c = scalarAt(at).scalar;
        return c == U'$' || c == U'£' || c == U'€';
    };
    const auto next = [&](std::size_t at) { return at + static_cast<std::size_t>(scalarAt(at).length); };
    const auto digitsEnd = [&](std::size_t at) {
        while (isDigit(at)) at = next(at);
        return at;
    };
    // The end of "[\$£€]?\d+" from `at`, or nothing.
    const auto amountEnd = [&](std::size_t at) -> std::optional<std::size_t> {
        // A currency sign needs a digit right after it; "$-5" has no amount before its dash and
        // stays.
        if (isCurrency(at) && isDigit(next(at))) return digitsEnd(next(at));
        if (isDigit(at)) return digitsEnd(at);
        return std::nullopt;
    };
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < s.size();) {
        const auto left = amountEnd(at);
        if (!left) {
            at = next(at);
            continue;
        }
        // A start later in the same digits would end at the same place: none is tried.
        const std::size_t dash = *left;
        const auto right = dash < s.size() && s[dash] == '-' ? amountEnd(dash + 1) : std::nullopt;
        if (!right) {
            // Scanning goes on at the character that stopped the digits, since a currency sign
            // there may open the next amount. In "12$34-5" the first amount is "12", then "$34" is
            // tried from the sign and gives "12$34 to 5".
            at = dash;
            continue;
        }
        out.append(s, copied, dash - copied);
        out += " to ";
        copied = dash + 1;
        // The right amount is used up and cannot be the left side of another range, so "1-2-3"
        // becomes "1 to 2-3".
        at = *right;
    }
    // A replacement sets `copied` past at least one digit and the dash, so zero means that nothing
    // was replaced.
    if (copied == 0) return std::string(s);
    out.append(s, copied);
    return out;
}

std::string TtsTextPreprocessor::stripBracketAnnotations(std::string_view s) {
    // A match needs both of these pieces, so text without them is spared the pattern search.
    if (s.find('[') == std::string_view::npos || s.find("](") == std::string_view::npos)
        return std::string(s);
    // The label may have up to 256 characters and the content up to 512; a longer annotation does
    // not match and stays in the text.
    static const RegularExpression pattern(R"(\[[^\[\]]{1,256}\]\(\s*([^\)]{1,512}?)\s*\))");
    return rewritten(
        s, pattern.matches(s), [](const platform::text::RegexMatch& match) -> std::optional<std::string> {
            std::string content = trimmed(match.group(1).value_or(""));
            // Content between slashes is a pronunciation: the whole annotation is left for
            // extractPhoneticOverrides to read. Anything else keeps only its content, so
            // "[see](below)" becomes "below". The count keeps a single "/" from serving as both
            // slashes.
            if (text::characterCount(content) >= 2 && content.starts_with('/') && content.ends_with('/'))
                return std::nullopt;
            return content;
        });
}

OverrideTokens TtsTextPreprocessor::makeOverrideTokens(std::string_view phonemes) {
    OverrideTokens result;
    const std::string t = trimmed(phonemes);
    if (t.empty()) return result;
    // Blanks inside the text get an entry of their own here, while `tokens` below drops them: "nuː
    // jɔɹk" gives two tokens but eight scalar texts, the fourth being " ".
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
    // With no blank inside there is one piece at most, and the trimmed text itself becomes the
    // only token.
    result.tokens = pieces.size() < 2 ? std::vector<std::string>{t} : std::move(pieces);
    return result;
}

// Walks the text character by character and tries an override at each "[". A successful one puts
// just its word into the output and jumps past the ")". A failed one copies only the "[" and goes
// on with the next character, so a later bracket still gets its turn: "[a](x [b](/y/) c" becomes
// "[a](x b c".
std::pair<std::string, std::vector<TtsPhoneticOverride>>
TtsTextPreprocessor::extractPhoneticOverrides(std::string_view s) {
    std::pair<std::string, std::vector<TtsPhoneticOverride>> result;
    if (s.find('[') == std::string_view::npos) {
        result.first = std::string(s);
        return result;
    }
    // Working on whole characters means that a slash, bracket or parenthesis carrying a combining
    // mark does not count as a delimiter.
    const auto chars = text::characters(s);
    auto joined = [&chars](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += chars[i];
        return out;
    };
    // The first ")" at or after a position; the positions asked for only grow, so the search
    // reads the text once.
    std::size_t parenthesis = 0;
    const auto closingParenthesis = [&](std::size_t from) -> std::optional<std::size_t> {
        parenthesis = std::max(parenthesis, from);
        while (parenthesis < chars.size() && chars[parenthesis] != ")") ++parenthesis;
        if (parenthesis == chars.size()) return std::nullopt;
        return parenthesis;
    };
    // The last character before a ")" that is not all blank; several "[" may share one ")".
    std::optional<std::size_t> lastEnd;
    std::size_t lastFilled = 0;
    const auto lastFilledBefore = [&](std::size_t end) {
        // The result is kept for the last `end` asked for, so many brackets sharing one ")" walk
        // back over the blanks before it only once.
        if (lastEnd != end) {
            lastEnd = end;
            lastFilled = end;
            while (lastFilled > 0 && isBlank(chars[lastFilled - 1])) --lastFilled;
        }
        return lastFilled; // one past it
    };
    // What the override needs, checked before its content is put together, so that a "[" whose
    // override cannot be does not read up to the ")": a word with something in it, and content
    // that is "/", something, "/" once blanks around it are trimmed.
    const auto mayHoldOverride = [&](std::size_t open, std::size_t close, std::size_t end) {
        bool word = false;
        for (std::size_t j = open + 1; j < close && !word; ++j) word = !isBlank(chars[j]);
        if (!word) return false;
        std::size_t first = close + 2;
        while (first < end && isBlank(chars[first])) ++first;
        const std::size_t last = lastFilledBefore(end);
        // The two slashes must be different characters. Content such as "/ /" still passes here
        // and is refused below, once its phonemes turn out empty.
        return first + 1 < last && chars[first] == "/" && chars[last - 1] == "/";
    };
    WordCounter counter;
    std::string& out = result.first;
    std::size_t i = 0;
    while (i < chars.size()) {
        if (chars[i] == "[") {
            std::optional<std::size_t> close;
            // Stopping at the next "[" makes the innermost bracket the one that is read, and keeps
            // a run of unclosed brackets from scanning the rest of the text again and again.
            for (std::size_t j = i + 1; j < chars.size() && chars[j] != "["; ++j)
                if (chars[j] == "]") {
                    close = j;
                    break;
                }
            std::optional<std::size_t> end;
            // The "(" must follow the "]" directly; "[a] (/p/)" is ordinary text.
            if (close && *close + 1 < chars.size() && chars[*close + 1] == "(")
                end = closingParenthesis(*close + 2);
            if (end && mayHoldOverride(i, *close, *end)) {
                const std::string content = trimmed(joined(*close + 2, *end));
                const auto contentChars = text::characters(content);
                if (contentChars.size() >= 2 && contentChars.front() == "/" && contentChars.back() == "/") {
                    // Both ends are known to be one-byte slashes at this point, so cutting one
                    // byte from each side cannot split a character.
                    const std::string phonemes = trimmed(content.substr(1, content.size() - 2));
                    const std::string word =
                        text::normalized(trimmed(joined(i + 1, *close)), text::NormalizationForm::nfc);
                    auto tokens = makeOverrideTokens(phonemes);
                    if (!phonemes.empty() && !word.empty() &&
                        (!tokens.tokens.empty() || !tokens.scalarTokens.empty())) {
                        // The index the word is about to get. A word still open counts as finished
                        // here, so in "abc[def](/dɛf/)" the override has index 1.
                        const int64_t index = counter.ended + (counter.inWord ? 1 : 0);
                        out += word;
                        // The count restarts at `index` and is then fed the word, because one
                        // override may cover several words. "[New York](/nuː jɔɹk/) [is](/ɪz/)"
                        // gives "New York" index 0; its inner blank and the one after it end two
                        // words, so "is" gets index 2.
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
        // Each override's word is looked for as the same occurrence of the same words; every
        // distinct word sequence is searched once, so many overrides cost no more than one pass.
        WordNumbers numbers;
        const auto before = numbers.numbered(wordsOf(ssmlText));
        const auto after = numbers.numbered(wordsOf(finalText));
        std::vector<std::vector<int32_t>> sequences;
        sequences.reserve(ssml.size());
        // Numbering the overrides can add words found in neither text, so it has to come before
        // `numbers.size()` is read for the position tables; otherwise a lookup by word number
        // could go out of range.
        for (const auto& o : ssml) sequences.push_back(numbers.numbered(wordsOf(o.word)));
        const auto positionsBefore = positionsOf(before, numbers.size());
        const auto positionsAfter = positionsOf(after, numbers.size());
        std::map<std::vector<int32_t>, std::pair<std::vector<int64_t>, std::vector<int64_t>>> found;
        for (std::size_t k = 0; k < ssml.size(); ++k) {
            auto& o = ssml[k];
            const auto& sequence = sequences[k];
            // An override whose word does not stand at its index in the SSML text keeps that
            // index. The test also ensures that `occurrences` is not called with an empty
            // sequence.
            if (!sequenceAt(before, o.wordIndex, sequence)) continue;
            auto [it, added] = found.try_emplace(sequence);
            if (added)
                it->second = {occurrences(before, positionsBefore, sequence),
                              occurrences(after, positionsAfter, sequence)};
            const auto& [starts, targets] = it->second;
            // `starts` contains `o.wordIndex`, as checked above, so the lower bound is its rank.
            // With "a" at index 2 of "a b a c a", the starts are 0, 2, 4 and the rank is 1; in "x
            // a y b z a c a" the targets are 1, 5, 7, so the new index is 5.
            const auto occurrence =
                std::lower_bound(starts.begin(), starts.end(), o.wordIndex) - starts.begin();
            // When a later pass removed so many of these words that the rank has no counterpart,
            // the old index is kept.
            if (occurrence < std::ssize(targets)) o.wordIndex = targets[static_cast<std::size_t>(occurrence)];
        }
        // Moved and unmoved indices may be out of order by now, and the merge below needs them
        // ascending. Stability keeps SSML overrides with equal indices in their given order.
        std::stable_sort(ssml.begin(), ssml.end(),
                         [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    }
    if (ssml.empty()) return inlineOverrides;
    if (inlineOverrides.empty()) return ssml;
    std::vector<TtsPhoneticOverride> merged;
    std::size_t next = 0;
    for (auto& o : inlineOverrides) {
        // "<=" and not "<" is what puts SSML overrides ahead of an inline one on the same word.
        // The inline list has to be ascending, which extractPhoneticOverrides provides by reading
        // from left to right.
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
    // Done before the SSML is read, so every later pass meets straight quotes only in place of
    // these four curly ones.
    t = doubleQuotes.replacingMatches(singleQuotes.replacingMatches(t, "'"), "\"");

    // `ssml.text` is the text its overrides are numbered on, so the passes work on the copy in `t`
    // and leave it untouched for the merge.
    auto ssml = SSMLProcessor::process(t);
    t = removeDigitGroupCommas(ssml.text);
    // Ranges come before money so that "$5-$10" is already "$5 to $10" when each amount is turned
    // into words.
    t = expandNumericRanges(t);
    t = TtsVerbalization::normalizeCurrency(t);
    t = TtsVerbalization::normalizeTimes(t);
    t = TtsVerbalization::normalizeDecimals(t);
    for (const auto* table :
         {&TtsVerbalization::massUnits(), &TtsVerbalization::volumeUnits(), &TtsVerbalization::lengthUnits(),
          &TtsVerbalization::temperatureUnits(), &TtsVerbalization::timeUnits()})
        t = TtsVerbalization::normalizeUnits(t, *table);
    t = TtsVerbalization::expandAbbreviations(t);
    // Has to run before the inline overrides are read, since it leaves just the slashed
    // annotations for them.
    t = stripBracketAnnotations(t);
    // Integers come after money, times, decimals and units, because those passes look for digits:
    // "5kg" is first "5 kilograms" and only then "five kilograms".
    t = TtsVerbalization::spellOutIntegers(t);
    // Nothing changes the text after this step, so the inline indices are final. Digits in a
    // bracketed word have been spelled out as well.
    auto [finalText, inlineOverrides] = extractPhoneticOverrides(t);
    auto overrides = mergePhoneticOverrides(std::move(ssml.phoneticOverrides), ssml.text,
                                            std::move(inlineOverrides), finalText);
    // The merge only viewed `finalText`, so it can be moved out now but not earlier.
    return {std::move(finalText), std::move(overrides)};
}

} // namespace corvandeli

/*
 * Splits UTF-8 text into byte ranges with ICU break iterators and guesses a language from the
 * scripts of its letters. Both range functions hand a callback to one shared loop, which validates
 * the text, opens it for ICU and walks the boundaries; the callback turns begin and end into an
 * offset and a length. The language guess needs no iterator: it tallies letters by script and
 * takes the largest count. No state is kept between calls.
 */
#include "platform/text/TextSegmentation.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <unicode/brkiter.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace platform::text {

namespace {

struct UTextClose {
    void operator()(UText* text) const noexcept { utext_close(text); }
};
using UTextHandle = std::unique_ptr<UText, UTextClose>;

enum class BreakKind { sentence, word };

// Iterators are costly to create and not thread-safe: made per call, as sentences and clauses
// are split once per request.
std::unique_ptr<icu::BreakIterator> makeIterator(BreakKind kind, std::string_view language) {
    UErrorCode status = U_ZERO_ERROR;
    // The language is copied into a std::string because icu::Locale needs a terminating null,
    // which a string_view does not guarantee.
    const icu::Locale locale =
        language.empty() ? icu::Locale::getRoot() : icu::Locale(std::string(language).c_str());
    std::unique_ptr<icu::BreakIterator> iterator(
        kind == BreakKind::sentence ? icu::BreakIterator::createSentenceInstance(locale, status)
                                    : icu::BreakIterator::createWordInstance(locale, status));
    if (U_FAILURE(status) || !iterator)
        throw std::runtime_error(std::string("ICU break iterator unavailable: ") + u_errorName(status));
    return iterator;
}

// Calls `visit(begin, end, ruleStatus)` for every segment of valid UTF-8 `text`.
template <class Visit>
void forEachSegment(std::string_view text, BreakKind kind, std::string_view language, Visit&& visit) {
    requireValidUtf8(text);
    if (text.empty()) return;
    auto iterator = makeIterator(kind, language);
    UErrorCode status = U_ZERO_ERROR;
    // The UText reads the caller's bytes in place, so the iterator's positions are UTF-8 byte
    // offsets and need no conversion from UTF-16.
    UTextHandle utext(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    iterator->setText(utext.get(), status);
    // One check covers both calls above, since ICU functions return at once when status already
    // holds a failure.
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("ICU break iterator failed: ") + u_errorName(status));
    int32_t begin = iterator->first();
    // A boundary ends one segment and starts the next, so the segments leave no gaps. For "Hi.
    // Yes." the sentence boundaries 0, 4 and 8 give (0, 4) and (4, 8). The rule status belongs to
    // the boundary just reached and must be read before next() moves on.
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; begin = end, end = iterator->next())
        visit(static_cast<int64_t>(begin), static_cast<int64_t>(end), iterator->getRuleStatus());
}

} // namespace

std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view language) {
    std::vector<TextRange> ranges;
    forEachSegment(text, BreakKind::sentence, language, [&](int64_t begin, int64_t end, int32_t) {
        ranges.push_back({begin, end - begin});
    });
    return ranges;
}

std::vector<TextRange> punctuationTokenRanges(std::string_view text) {
    std::vector<TextRange> ranges;
    forEachSegment(text, BreakKind::word, "", [&](int64_t begin, int64_t end, int32_t status) {
        // Words, numbers, kana and ideographs carry other tags. "3.5" is one number segment, so
        // its dot is not reported.
        if (status != UBRK_WORD_NONE) return;
        const auto scalars = unicodeScalars(
            text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
        bool any = false;
        // A single scalar that is neither white space nor punctuation rejects the whole segment,
        // as "+" does, being a symbol. For a segment of spaces alone, any stays false and nothing
        // is added.
        for (const char32_t s : scalars) {
            if (hasWhiteSpaceProperty(s)) continue;
            if (!isPunctuation(s)) return;
            any = true;
        }
        if (any) ranges.push_back({begin, end - begin});
    });
    return ranges;
}

std::optional<std::string> dominantLanguage(std::string_view text) {
    std::map<std::string, int64_t> counts;
    bool anyKana = false;
    for (const char32_t scalar : unicodeScalars(text)) {
        if (!isLetter(scalar)) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(scalar), &status);
        if (U_FAILURE(status)) continue;
        const char* language = nullptr;
        switch (script) {
        case USCRIPT_LATIN:
            language = "en";
            break;
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
            language = "ja";
            anyKana = true;
            break;
        case USCRIPT_HAN:
            language = "zh";
            break;
        case USCRIPT_HANGUL:
            language = "ko";
            break;
        case USCRIPT_CYRILLIC:
            language = "ru";
            break;
        case USCRIPT_GREEK:
            language = "el";
            break;
        case USCRIPT_ARABIC:
            language = "ar";
            break;
        case USCRIPT_HEBREW:
            language = "he";
            break;
        case USCRIPT_DEVANAGARI:
            language = "hi";
            break;
        case USCRIPT_THAI:
            language = "th";
            break;
        default:
            break;
        }
        // Letters of other scripts are not counted, so a few Latin letters among many Georgian
        // ones still give "en".
        if (language != nullptr) ++counts[language];
    }
    // Japanese mixes kana with Han, so a single kana letter moves the whole Han count to "ja":
    // "会議の" counts zh 2 and ja 1, which becomes ja 3.
    if (anyKana && counts.contains("zh")) {
        counts["ja"] += counts["zh"];
        counts.erase("zh");
    }
    std::optional<std::string> best;
    int64_t bestCount = 0;
    // The map is ordered by key and the comparison is strict, so a tie goes to the alphabetically
    // first code: two Latin and two Cyrillic letters give "en".
    for (const auto& [language, count] : counts)
        if (count > bestCount) {
            best = language;
            bestCount = count;
        }
    return best;
}

} // namespace platform::text

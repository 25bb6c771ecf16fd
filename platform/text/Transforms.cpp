/*
 * Transforms strings through ICU: kana conversion, case mapping, removal of nonspacing marks and
 * caseless replacement. Kana conversion goes through UTF-16 and a transliterator owned by the
 * calling thread, while case mapping works on UTF-8 directly. Replacement combines case folding
 * with normalization, searches in the resulting form and maps matches back to byte offsets of the
 * original. ICU error codes are turned into std::runtime_error.
 */
#include "platform/text/Transforms.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace platform::text {

namespace {

[[noreturn]] void failIcu(const char* what, UErrorCode status) {
    throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

std::unique_ptr<icu::Transliterator> makeTransliterator(const char* id) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::Transliterator> created(icu::Transliterator::createInstance(
        icu::UnicodeString(id, -1, US_INV), UTRANS_FORWARD, parseError, status));
    if (U_FAILURE(status) || !created) failIcu("ICU transform unavailable", status);
    // ICU's kana rules also turn full-width letters, digits and spaces into half-width ones
    // and spell a long vowel mark out as the vowel it lengthens ("コーヒー" would read
    // "こおひい"). Only kana are meant to change, and a dictionary reading must match what a
    // recogniser writes ("こーひー"), so the rules see kana and their voicing marks alone.
    UErrorCode filterStatus = U_ZERO_ERROR;
    // The ranges leave out the spacing voiced marks U+309B and U+309C, the middle dot U+30FB and
    // the long vowel marks U+30FC and U+FF70, so these pass through unchanged.
    auto kanaOnly = std::make_unique<icu::UnicodeSet>(
        icu::UnicodeString(u"[\u3041-\u309A\u309D-\u309F\u30A1-\u30FA\u30FD-\u30FF"
                           u"\uFF66-\uFF6F\uFF71-\uFF9F]"),
        filterStatus);
    if (U_FAILURE(filterStatus)) failIcu("ICU kana filter unavailable", filterStatus);
    // adoptFilter takes ownership, hence release(). Until this point the unique_ptr frees the set
    // if failIcu throws.
    created->adoptFilter(kanaOnly.release());
    return created;
}

// Transliterators are not safe to share between threads: one of each per thread.
icu::Transliterator& katakanaHiragana() {
    // Created on a thread's first call and destroyed when the thread ends. If creation throws, the
    // next call tries again.
    thread_local const auto instance = makeTransliterator("Katakana-Hiragana");
    return *instance;
}

icu::Transliterator& hiraganaKatakana() {
    thread_local const auto instance = makeTransliterator("Hiragana-Katakana");
    return *instance;
}

std::string transliterate(icu::Transliterator& transliterator, std::string_view text) {
    std::string storage;
    const std::string_view valid = detail::validUtf8View(text, storage);
    auto unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    transliterator.transliterate(unicode);
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

enum class CaseMapping { lower, upper, fold };

std::string mapCase(std::string_view text, CaseMapping mapping) {
    std::string storage;
    const std::string_view valid = detail::validUtf8View(text, storage);
    const icu::StringPiece piece(valid.data(), static_cast<int32_t>(valid.size()));
    std::string out;
    // The size is a capacity hint, not a limit: lower-casing "İ" turns two bytes into three.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: the Unicode default mappings, whatever the user's locale is.
    switch (mapping) {
    case CaseMapping::lower:
        icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
        break;
    case CaseMapping::upper:
        icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
        break;
    case CaseMapping::fold:
        icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
        break;
    }
    if (U_FAILURE(status)) failIcu("ICU case mapping failed", status);
    return out;
}

// The canonical caseless form: texts that match ignoring case and canonical differences have
// equal forms.
std::string canonicalCaselessForm(std::string_view valid) {
    // The first NFD gives precomposed and decomposed input the same sequence, so "É" becomes E +
    // U+0301 and folds to e + U+0301. The second restores NFD where folding has disturbed it.
    return normalized(mapCase(normalized(valid, NormalizationForm::nfd), CaseMapping::fold),
                      NormalizationForm::nfd);
}

// ICU owns the shared instance, so callers hold a reference and must not delete it.
const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || instance == nullptr) failIcu("ICU normaliser unavailable", status);
    return *instance;
}

} // namespace

std::string katakanaToHiragana(std::string_view text) {
    return transliterate(katakanaHiragana(), text);
}

std::string hiraganaToKatakana(std::string_view text) {
    return transliterate(hiraganaKatakana(), text);
}

std::string lowercased(std::string_view text) {
    return mapCase(text, CaseMapping::lower);
}

std::string uppercased(std::string_view text) {
    return mapCase(text, CaseMapping::upper);
}

std::string foldingDiacritics(std::string_view text) {
    const auto& nfc = nfcNormalizer();
    std::string out;
    out.reserve(text.size());
    for (const char32_t scalar : unicodeScalars(text)) {
        icu::UnicodeString decomposition;
        // False means the scalar has no canonical decomposition: a plain letter is copied, while a
        // separate mark, such as the U+0301 after an "e", is dropped.
        if (!nfc.getDecomposition(static_cast<UChar32>(scalar), decomposition)) {
            if (generalCategory(scalar) != GeneralCategory::nonspacingMark) appendUtf8(out, scalar);
            continue;
        }
        icu::UnicodeString kept;
        bool dropped = false;
        // moveIndex32 steps by code point, so a surrogate pair is not split.
        for (int32_t i = 0; i < decomposition.length(); i = decomposition.moveIndex32(i, 1)) {
            const UChar32 part = decomposition.char32At(i);
            if (generalCategory(static_cast<char32_t>(part)) == GeneralCategory::nonspacingMark) {
                dropped = true;
            } else {
                kept.append(part);
            }
        }
        // Copying the scalar itself matters here: recomposing would turn the ohm sign U+2126 into
        // the Greek letter U+03A9.
        if (!dropped) {
            appendUtf8(out, scalar);
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        // A mark that decomposes into marks alone, such as U+0344, leaves kept empty and adds
        // nothing to the output.
        nfc.normalize(kept, status).toUTF8String(out);
        if (U_FAILURE(status)) failIcu("ICU normalisation failed", status);
    }
    return out;
}

std::string replacingOccurrencesIgnoringCase(std::string_view text, std::string_view target,
                                             std::string_view replacement) {
    std::string textStorage;
    const std::string_view valid = detail::validUtf8View(text, textStorage);
    // An empty needle would match at offset 0 with no length, and the search loop below would not
    // advance.
    if (target.empty()) return std::string(valid);
    std::string targetStorage;
    const std::string needle = canonicalCaselessForm(detail::validUtf8View(target, targetStorage));

    // The caseless form of the text, built character by character so that a match can be
    // checked to start and end on character boundaries of the original.
    const std::vector<int64_t> boundaries = characterBoundaries(valid);
    std::string haystack;
    // Runs parallel to boundaries: the same index gives a character's offset in the form and in
    // the original. For "é!" with a precomposed é, boundaries are 0, 2, 3 and formStarts 0, 3, 4,
    // so "!" found at 3 maps to original byte 2.
    std::vector<std::size_t> formStarts; // where each character's form starts; then the end
    formStarts.reserve(boundaries.size());
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        formStarts.push_back(haystack.size());
        haystack +=
            canonicalCaselessForm(valid.substr(static_cast<std::size_t>(boundaries[i]),
                                               static_cast<std::size_t>(boundaries[i + 1] - boundaries[i])));
    }
    formStarts.push_back(haystack.size());

    std::string out;
    std::string replacementStorage;
    const std::string_view validReplacement = detail::validUtf8View(replacement, replacementStorage);
    std::size_t copiedUpTo = 0; // original bytes before this offset are in `out` or replaced
    std::size_t searchFrom = 0;
    for (std::size_t found = haystack.find(needle, searchFrom); found != std::string::npos;
         found = haystack.find(needle, searchFrom)) {
        // Both ends must be entries of formStarts. In "é!" the needle "e" is found at 0 but ends
        // at 1, where the next entry is 3, so it is rejected. The lookups cannot run off the end,
        // because the last entry is the size of the haystack.
        const auto first = std::lower_bound(formStarts.begin(), formStarts.end(), found);
        const auto last = std::lower_bound(first, formStarts.end(), found + needle.size());
        if (*first != found || *last != found + needle.size()) {
            // Advances by one byte instead of skipping the rejected match, since a valid match may
            // overlap it.
            searchFrom = found + 1;
            continue;
        }
        const auto start =
            static_cast<std::size_t>(boundaries[static_cast<std::size_t>(first - formStarts.begin())]);
        const auto end =
            static_cast<std::size_t>(boundaries[static_cast<std::size_t>(last - formStarts.begin())]);
        out.append(valid.substr(copiedUpTo, start - copiedUpTo));
        out.append(validReplacement);
        copiedUpTo = end;
        // Searching resumes behind the match in the form, which does not contain replacements, so
        // inserted text cannot match again.
        searchFrom = *last;
    }
    // Adds the rest after the last match, or the whole text when nothing matched.
    out.append(valid.substr(copiedUpTo));
    return out;
}

} // namespace platform::text

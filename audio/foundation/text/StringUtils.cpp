/*
 * Handles recognizer text: edit distance over characters, clean-up of word marks and blanks,
 * language codes, and the choice of a token in a wanted script. For that choice, selectToken()
 * asks matches() about each candidate's vocabulary text, and matches() decodes the UTF-8 and tests
 * each scalar against the script's ranges. Languages lead to a script through script(), which
 * relies on the order of the enum, as the code table does.
 */
#include "audio/foundation/text/StringUtils.hpp"

#include <cmath>
#include <limits>

#include "platform/text/Characters.hpp"
#include "platform/text/Normalization.hpp"

namespace corvandeli {

namespace {

// Rows follow the enum's declaration order because toRaw() indexes by the enum's value.
constexpr std::array<std::pair<Language, std::string_view>, 18> kLanguages{{
    {Language::english, "en"},
    {Language::spanish, "es"},
    {Language::french, "fr"},
    {Language::german, "de"},
    {Language::italian, "it"},
    {Language::portuguese, "pt"},
    {Language::romanian, "ro"},
    {Language::polish, "pl"},
    {Language::czech, "cs"},
    {Language::slovak, "sk"},
    {Language::slovenian, "sl"},
    {Language::croatian, "hr"},
    {Language::bosnian, "bs"},
    {Language::russian, "ru"},
    {Language::ukrainian, "uk"},
    {Language::belarusian, "be"},
    {Language::bulgarian, "bg"},
    {Language::serbian, "sr"},
}};

constexpr std::array<Language, 18> kAllLanguages = [] {
    std::array<Language, 18> all{};
    for (std::size_t i = 0; i < kLanguages.size(); ++i) all[i] = kLanguages[i].first;
    return all;
}();

// Decodes UTF-8 scalars; false for ill-formed text.
bool forEachScalar(std::string_view text, auto&& body) {
    // The return value reports malformed bytes, not the body's verdict: when the body stops the
    // walk early the result is still true, and the bytes after that point are not examined.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80           ? 1
                     : (lead >> 5) == 0x6  ? 2
                     : (lead >> 4) == 0xE  ? 3
                     : (lead >> 3) == 0x1E ? 4
                                           : 0;
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return false;
        // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For D0 B6 the lead gives 0x10, and adding the six low bits of B6 gives
        // 0x436.
        char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        if (!body(scalar)) return true;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

// Covers ASCII, the accented Latin blocks and combining marks. Digits and ASCII punctuation belong
// to both scripts, so a token such as "2," passes either test.
bool inLatin(char32_t c) {
    return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
           (c >= 0x1E00 && c <= 0x1EFF);
}

// The ASCII part is split to leave out A-Z and a-z while keeping digits, space and punctuation.
bool inCyrillic(char32_t c) {
    return (c >= 0x20 && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7F) ||
           (c >= 0x400 && c <= 0x4FF);
}

} // namespace

// Both sides are brought to NFC first, so "é" as one code point and as "e" plus a combining accent
// are at distance 0.
int64_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    const auto left =
        platform::text::characters(platform::text::normalized(a, platform::text::NormalizationForm::nfc));
    const auto right =
        platform::text::characters(platform::text::normalized(b, platform::text::NormalizationForm::nfc));
    return levenshteinDistance(left, right);
}

std::span<const Language> allLanguages() noexcept {
    return kAllLanguages;
}

std::string_view toRaw(Language language) noexcept {
    return kLanguages[static_cast<std::size_t>(language)].second;
}

std::optional<Language> languageFromRaw(std::string_view raw) noexcept {
    for (const auto& [language, code] : kLanguages) {
        if (code == raw) return language;
    }
    return std::nullopt;
}

std::string StringUtils::replaceWordMarks(std::string_view text) {
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A bytewise search is enough: the mark begins with a UTF-8 lead byte, so it can't match
        // in the middle of another character.
        if (text.substr(i).starts_with(kWordMark)) {
            spaced += ' ';
            i += kWordMark.size();
        } else {
            spaced += text[i++];
        }
    }
    return spaced;
}

std::string StringUtils::trimmingSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // A kept character exists here, so the second search can't fail. For two spaces, "ab" and a
    // tab, first is 2, last is 3 and the length is 2.
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

Script script(Language language) noexcept {
    // Bosnian is the last Latin-script language in the enum. A new Latin one must be declared
    // before it and a Cyrillic one after it.
    return static_cast<int>(language) > static_cast<int>(Language::bosnian) ? Script::cyrillic
                                                                            : Script::latin;
}

bool TokenLanguageFilter::matches(std::string_view tokenText, Script script) {
    std::string text(tokenText);
    // The mark lies outside both scripts' ranges, so a token that starts a word would be rejected
    // if it stayed.
    for (auto at = text.find(StringUtils::kWordMark); at != std::string::npos;
         at = text.find(StringUtils::kWordMark)) {
        text.erase(at, StringUtils::kWordMark.size());
    }
    bool inScript = true;
    const bool wellFormed = forEachScalar(text, [&](char32_t c) {
        inScript = script == Script::latin ? inLatin(c) : inCyrillic(c);
        return inScript;
    });
    return wellFormed && inScript;
}

std::optional<std::pair<int64_t, float>>
TokenLanguageFilter::selectToken(std::span<const int64_t> ids, std::span<const float> scores,
                                 const std::map<int64_t, std::string>& vocabulary, Script script) {
    const auto k = std::min(ids.size(), scores.size());
    if (k == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < k; ++j) {
        const auto text = vocabulary.find(ids[j]);
        if (text == vocabulary.end() || !matches(text->second, script)) continue;
        // The strict comparison keeps the earlier candidate on a tie.
        if (!best || scores[j] > scores[*best]) best = j;
    }
    if (!best) return std::nullopt;
    float maximum = -std::numeric_limits<float>::infinity();
    // The maximum runs over all k candidates, including those rejected above, because the
    // probability is a share of the whole step. With scores 2 and 1 where only the second matches,
    // the sum is 1 + e^-1 = 1.368 and the result is 0.368 / 1.368 = 0.27.
    for (std::size_t j = 0; j < k; ++j) maximum = std::max(maximum, scores[j]);
    float probability = 0.0F;
    // An infinite maximum would make the differences below meaningless; the token is still
    // returned, with probability 0.
    if (std::isfinite(maximum)) {
        float sum = 0.0F;
        // Subtracting the maximum keeps each exponent at or below zero, so large scores can't
        // overflow.
        for (std::size_t j = 0; j < k; ++j) sum += std::exp(scores[j] - maximum);
        // A NaN among the scores makes the sum NaN, which fails this test and leaves the
        // probability at 0.
        if (sum > 0.0F) {
            probability = std::min(std::exp(scores[*best] - maximum) / sum, 1.0F);
            if (!(probability >= 0.0F)) probability = 0.0F;
        }
    }
    return std::pair{ids[*best], probability};
}

} // namespace corvandeli

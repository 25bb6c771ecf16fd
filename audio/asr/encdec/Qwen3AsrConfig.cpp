/*
 * Keeps one table of languages, each with its code, English name and instruction token ids, and
 * answers lookups from it. Conversions from a language index the table by enum value, while
 * conversions from text scan it. The language list and the prompt token map are derived from the
 * same table on first use and then kept, so a new language needs only an enumerator and a row at
 * the same position. The returned references, spans and views point into static data and stay
 * valid while the program runs normally.
 */
#include "audio/asr/encdec/Qwen3AsrConfig.hpp"

#include <array>

namespace corvandeli::Qwen3AsrConfig {
namespace {

// The views refer to string literals, so an entry owns only its ids.
struct LanguageEntry {
    Language language;
    std::string_view code;
    std::string_view name;
    std::vector<int32_t> ids; // the language-specific middle of the instruction
};

// Rows must stand in the order of the Language enumerators, because toRaw and englishName use the
// enum value as the index: cantonese is 2, so row 2 must hold "yue". A row out of place would
// return another language's code without any error.
const std::vector<LanguageEntry>& table() {
    static const std::vector<LanguageEntry> entries{
        {Language::chinese, "zh", "Chinese", {8449}},
        {Language::english, "en", "English", {6364}},
        {Language::cantonese, "yue", "Cantonese", {56782, 26730}},
        {Language::arabic, "ar", "Arabic", {17900}},
        {Language::german, "de", "German", {6581}},
        {Language::french, "fr", "French", {8620}},
        {Language::spanish, "es", "Spanish", {14610}},
        {Language::portuguese, "pt", "Portuguese", {42322}},
        {Language::indonesian, "id", "Indonesian", {66986}},
        {Language::italian, "it", "Italian", {15333}},
        {Language::korean, "ko", "Korean", {15791}},
        {Language::russian, "ru", "Russian", {10479}},
        {Language::thai, "th", "Thai", {40764}},
        {Language::vietnamese, "vi", "Vietnamese", {48416}},
        {Language::japanese, "ja", "Japanese", {11411}},
        {Language::turkish, "tr", "Turkish", {38703}},
        {Language::hindi, "hi", "Hindi", {43083}},
        {Language::malay, "ms", "Malay", {80985}},
        {Language::dutch, "nl", "Dutch", {19227}},
        {Language::swedish, "sv", "Swedish", {54259}},
        {Language::danish, "da", "Danish", {39093}},
        {Language::finnish, "fi", "Finnish", {56391}},
        {Language::polish, "pl", "Polish", {34827}},
        {Language::czech, "cs", "Czech", {51728}},
        {Language::filipino, "fil", "Filipino", {66847}},
        {Language::persian, "fa", "Persian", {59181}},
        {Language::greek, "el", "Greek", {18173}},
        {Language::hungarian, "hu", "Hungarian", {57751}},
        {Language::macedonian, "mk", "Macedonian", {17067, 103881}},
        {Language::romanian, "ro", "Romanian", {56949}},
    };
    return entries;
}

const std::vector<Language>& all() {
    static const std::vector<Language> languages = [] {
        std::vector<Language> out;
        for (const auto& e : table()) out.push_back(e.language);
        return out;
    }();
    return languages;
}

// Changes ASCII letters only, independent of the locale; the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

const std::set<int32_t>& eosTokenIds() {
    // 151'645 is also turnEndTokenId in the header, so the two must change together.
    static const std::set<int32_t> ids{151'645, 151'643};
    return ids;
}

const std::vector<int64_t>& mropeSection() {
    // The sections add up to 64, half of headDim (128).
    static const std::vector<int64_t> section{24, 20, 20};
    return section;
}

std::span<const Language> allLanguages() noexcept {
    return all();
}

// The language must be a declared enumerator, since its value is used as an index without a range
// check.
std::string_view toRaw(Language language) noexcept {
    return table()[static_cast<size_t>(language)].code;
}

std::optional<Language> languageFromRaw(std::string_view raw) noexcept {
    for (const auto& e : table())
        if (e.code == raw) return e.language;
    return std::nullopt;
}

std::string_view englishName(Language language) noexcept {
    return table()[static_cast<size_t>(language)].name;
}

std::optional<Language> languageFromString(std::string_view text) {
    const std::string lower = lowered(text);
    // "EN" is lowered to "en" and found here; "German" matches no code and is found by name below.
    // Empty text matches neither and gives nullopt.
    if (const auto byCode = languageFromRaw(lower)) return byCode;
    for (const auto& e : table())
        if (lowered(e.name) == lower) return e.language;
    return std::nullopt;
}

const std::map<Language, std::vector<int32_t>>& languagePromptTokens() {
    static const std::map<Language, std::vector<int32_t>> tokens = [] {
        std::map<Language, std::vector<int32_t>> out;
        for (const auto& e : table()) {
            // The ids before and after the language's own are the same for every language. Chinese
            // yields 8 ids, but Cantonese and Macedonian have two of their own and yield 9, so the
            // length must not be taken as fixed.
            std::vector<int32_t> ids{3246, 56541, 279, 7461, 311};
            ids.insert(ids.end(), e.ids.begin(), e.ids.end());
            ids.push_back(1467);
            ids.push_back(13);
            out.emplace(e.language, std::move(ids));
        }
        return out;
    }();
    return tokens;
}

} // namespace corvandeli::Qwen3AsrConfig

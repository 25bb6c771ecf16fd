/*
 * Keeps one table that ties each language to its code, display name and token id, and answers the
 * lookups from it. A lookup by language indexes the table directly, while a lookup by code scans
 * it. The decoder prompt takes its language id from the same table. The error's constructor puts a
 * fixed prefix for the kind before the caller's detail.
 */
#include "audio/asr/encdec/CohereAsrConfig.hpp"

#include <algorithm>

namespace corvandeli {
namespace CohereAsrConfig {
namespace {

struct LanguageEntry {
    Language language;
    std::string_view code;
    std::string_view name;
    int32_t token;
};

// Rows must stand in the order of the Language enum, because entry() uses the enum's value as the
// row index without checking it. Korean, the last enumerator, has value 13 and reads the
// fourteenth row. A new language needs a row here, a place in kAll and both array sizes raised.
constexpr std::array<LanguageEntry, 14> kLanguages{{
    {Language::english, "en", "English", 62},
    {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},
    {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},
    {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},
    {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},
    {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},
    {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194},
    {Language::korean, "ko", "Korean", 110},
}};

constexpr std::array<Language, 14> kAll{
    Language::english,    Language::french,  Language::german,     Language::spanish, Language::italian,
    Language::portuguese, Language::dutch,   Language::polish,     Language::greek,   Language::arabic,
    Language::japanese,   Language::chinese, Language::vietnamese, Language::korean,
};

const LanguageEntry& entry(Language language) noexcept {
    return kLanguages[static_cast<size_t>(language)];
}

} // namespace

std::span<const Language> allLanguages() noexcept {
    return kAll;
}

std::string_view toRaw(Language language) noexcept {
    return entry(language).code;
}

std::optional<Language> languageFromRaw(std::string_view raw) noexcept {
    // No row has an empty code, so an empty string matches nothing.
    for (const auto& e : kLanguages)
        if (e.code == raw) return e.language;
    return std::nullopt;
}

std::string_view displayName(Language language) noexcept {
    return entry(language).name;
}

int32_t tokenId(Language language) noexcept {
    return entry(language).token;
}

// The language's id fills the fifth and sixth places, 62 and 62 for English. The number of ids
// must stay equal to promptLength, a separate constant in the header.
std::vector<int32_t> promptTokens(Language language) {
    const int32_t lang = tokenId(language);
    return {SpecialTokens::startOfContext,
            SpecialTokens::emotionUndefined,
            SpecialTokens::startOfTranscript,
            SpecialTokens::punctuation,
            lang,
            lang,
            SpecialTokens::noInverseNormalisation,
            SpecialTokens::noTimestamp,
            SpecialTokens::noDiarize,
            SpecialTokens::noWordTimestamps};
}

} // namespace CohereAsrConfig

namespace {

std::string describe(CohereAsrError::Kind kind, const std::string& detail) {
    switch (kind) {
    case CohereAsrError::Kind::modelNotFound:
        return "Model not found: " + detail;
    case CohereAsrError::Kind::encodingFailed:
        return "Encoding failed: " + detail;
    case CohereAsrError::Kind::decodingFailed:
        return "Decoding failed: " + detail;
    case CohereAsrError::Kind::invalidInput:
        return "Invalid input: " + detail;
    case CohereAsrError::Kind::generationFailed:
        return "Generation failed: " + detail;
    }
    // Reached only by a value that is none of the enumerators.
    return detail;
}

} // namespace

// The base is initialized before the members, so describe() reads the detail before it is moved
// from.
CohereAsrError::CohereAsrError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

} // namespace corvandeli

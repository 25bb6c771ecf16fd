/*
 * Keeps the facts about each language pack in one constant table and answers the lookups from it.
 * Going from a language to its facts is a direct index by enumerator value, while going from a raw
 * value back to a language is a linear search for an exact match.
 */
#include "audio/tts/pockettts/PocketTtsTypes.hpp"

#include <array>

namespace corvandeli {

namespace {

struct LanguageRow {
    PocketTtsLanguage language;
    std::string_view raw;
    int layers;
};

// Row order must equal the enum's declaration order, because row() indexes by value: german24L has
// value 3 and must be the fourth row. A new language needs both sizes of 10 raised.
constexpr std::array<LanguageRow, 10> kLanguages = {{
    {PocketTtsLanguage::english, "english", 6},
    {PocketTtsLanguage::french24L, "french_24l", 24},
    {PocketTtsLanguage::german, "german", 6},
    {PocketTtsLanguage::german24L, "german_24l", 24},
    {PocketTtsLanguage::italian, "italian", 6},
    {PocketTtsLanguage::italian24L, "italian_24l", 24},
    {PocketTtsLanguage::portuguese, "portuguese", 6},
    {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
    {PocketTtsLanguage::spanish, "spanish", 6},
    {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
}};

constexpr std::array<PocketTtsLanguage, 10> kAll = [] {
    std::array<PocketTtsLanguage, 10> all{};
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
        all[i] = kLanguages[i].language;
    }
    return all;
}();

// The index is unchecked, so `language` must be a declared enumerator.
const LanguageRow& row(PocketTtsLanguage language) noexcept {
    return kLanguages[static_cast<std::size_t>(language)];
}

} // namespace

std::span<const PocketTtsLanguage> allPocketTtsLanguages() noexcept {
    return kAll;
}

std::string_view rawValue(PocketTtsLanguage language) noexcept {
    // The view refers to a string literal, so it stays valid for the whole run.
    return row(language).raw;
}

std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view raw) noexcept {
    for (const auto& entry : kLanguages) {
        if (entry.raw == raw) {
            return entry.language;
        }
    }
    return std::nullopt;
}

int layerCount(PocketTtsLanguage language) noexcept {
    return row(language).layers;
}

std::string repoSubdirectory(PocketTtsLanguage language) {
    return "v2/" + std::string(rawValue(language));
}

std::string_view caseName(PocketTtsPrecision precision) noexcept {
    return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

} // namespace corvandeli

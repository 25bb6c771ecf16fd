/*
 * Pins down how languages are looked up and which prompt tokens they carry. Table-driven cases fix
 * the accepted spellings, a sweep over the whole language list checks that codes and names lead
 * back to the same value, and the last test fixes token sequences that the model prompt depends
 * on.
 */
#include "audio/asr/encdec/Qwen3AsrConfig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace corvandeli {
namespace {

using Qwen3AsrConfig::Language;

TEST(Qwen3AsrConfig, LanguagesFromCodesAndEnglishNamesInAnyCase) {
    const struct {
        const char* text;
        std::optional<Language> expected;
    } cases[] = {
        {"EN", Language::english},      {"en", Language::english},
        {"English", Language::english}, {"ENGLISH", Language::english},
        {"fil", Language::filipino},    {"Filipino", Language::filipino},
        {"ZH", Language::chinese},      {"chinese", Language::chinese},
        {"Mandarin", std::nullopt},     {"", std::nullopt},
        {" en", std::nullopt},
    };
    // No trimming and no aliases: a leading space, an empty text or another name for Chinese gives
    // no language.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Qwen3AsrConfig::languageFromString(c.text), c.expected);
    }
    // Unlike languageFromString, the raw lookup is case-sensitive and takes the lower-case code
    // alone.
    EXPECT_EQ(Qwen3AsrConfig::languageFromRaw("zh"), Language::chinese);
    EXPECT_EQ(Qwen3AsrConfig::languageFromRaw("ZH"), std::nullopt);
}

TEST(Qwen3AsrConfig, EveryCaseResolvesFromItsCodeAndLowerCasedName) {
    // A new language must raise this count and the one in LanguageInstructions together.
    ASSERT_EQ(Qwen3AsrConfig::allLanguages().size(), 30u);
    for (const auto language : Qwen3AsrConfig::allLanguages()) {
        std::string name(Qwen3AsrConfig::englishName(language));
        SCOPED_TRACE(name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_EQ(Qwen3AsrConfig::languageFromString(name), language);
        EXPECT_EQ(Qwen3AsrConfig::languageFromString(Qwen3AsrConfig::toRaw(language)), language);
    }
}

TEST(Qwen3AsrConfig, LanguageInstructions) {
    const auto& tokens = Qwen3AsrConfig::languagePromptTokens();
    ASSERT_EQ(tokens.size(), 30u);
    // The two sequences share their first five and last two ids; the middle takes one id for
    // English and two for Cantonese, hence lengths 8 and 9.
    EXPECT_EQ(tokens.at(Language::english),
              (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
    EXPECT_EQ(tokens.at(Language::cantonese),
              (std::vector<int32_t>{3246, 56541, 279, 7461, 311, 56782, 26730, 1467, 13}));
    EXPECT_EQ(tokens.at(Language::macedonian).size(), 9u);
    EXPECT_EQ(tokens.at(Language::romanian).size(), 8u);
}

} // namespace
} // namespace corvandeli

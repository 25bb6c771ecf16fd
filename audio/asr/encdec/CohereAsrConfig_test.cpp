/*
 * Holds the decoder prompt and the error texts to literal values, and tests the language table
 * through its public lookups.
 */
#include "audio/asr/encdec/CohereAsrConfig.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using CohereAsrConfig::Language;

TEST(CohereAsrConfig, PromptCarriesTheLanguageTokenTwice) {
    // Two languages with different ids show that only the fifth and sixth places depend on the
    // language.
    EXPECT_EQ(CohereAsrConfig::promptTokens(Language::english),
              (std::vector<int32_t>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    EXPECT_EQ(CohereAsrConfig::promptTokens(Language::korean),
              (std::vector<int32_t>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
}

TEST(CohereAsrConfig, LanguagesComeFromExactCodesOnly) {
    // Upper case, a region suffix and an empty string must all give nothing, since codes are
    // neither folded nor shortened.
    const struct {
        const char* code;
        std::optional<Language> expected;
    } cases[] = {
        {"el", Language::greek}, {"ko", Language::korean}, {"EN", std::nullopt},
        {"en-US", std::nullopt}, {"", std::nullopt},       {"zh", Language::chinese},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CohereAsrConfig::languageFromRaw(c.code), c.expected);
    }
    ASSERT_EQ(CohereAsrConfig::allLanguages().size(), 14u);
    // The round trip catches a table row out of enum order: with the English and French rows
    // swapped, toRaw(english) would give "fr", which maps back to french.
    for (const auto language : CohereAsrConfig::allLanguages())
        EXPECT_EQ(CohereAsrConfig::languageFromRaw(CohereAsrConfig::toRaw(language)), language);
    EXPECT_EQ(CohereAsrConfig::displayName(Language::vietnamese), "Vietnamese");
    EXPECT_EQ(CohereAsrConfig::tokenId(Language::vietnamese), 194);
}

TEST(CohereAsrError, DescriptionsAreExact) {
    using Kind = CohereAsrError::Kind;
    const struct {
        Kind kind;
        const char* text;
    } cases[] = {
        {Kind::modelNotFound, "Model not found: x"},      {Kind::encodingFailed, "Encoding failed: x"},
        {Kind::decodingFailed, "Decoding failed: x"},     {Kind::invalidInput, "Invalid input: x"},
        {Kind::generationFailed, "Generation failed: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CohereAsrError(c.kind, "x").description(), c.text);
    // A longer detail must come through unchanged after the prefix.
    EXPECT_EQ(CohereAsrError(Kind::invalidInput, "Audio too short to extract mel features").description(),
              "Invalid input: Audio too short to extract mel features");
}

} // namespace
} // namespace corvandeli

/*
 * Checks the character tokenizer against small vocabulary files written to a temporary folder,
 * since the constructor reads its map from disk. The first test covers lookup, the second the
 * errors raised while loading, and the last the static language tables that select a tokenizer
 * kind and a file prefix. File names are spelled out here, so a changed prefix breaks these tests.
 */
#include "audio/tts/magpie/MagpieCharTokenizer.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Ids = std::vector<int32_t>;

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// a tokenizer opens it. Existing content is replaced, which lets one path serve several bad
// vocabularies in turn.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// "é" is stored precomposed (U+00E9); "ṩ" decomposed (s, U+0323, U+0307).
constexpr const char* kFrench =
    "{\"B\": 1, \"o\": 2, \"n\": 3, \"j\": 4, \"u\": 5, \"r\": 6, \" \": 7, \"\xC3\xA9\": 8, \"b\": 9,"
    " \"s\xCC\xA3\xCC\x87\": 10, \"\xC9\x94\": 11}";

TEST(MagpieCharTokenizer, OneIdPerCharacterUnderCanonicalEquivalence) {
    const TemporaryFolder folder;
    writeText(folder.path() / "french_chartokenizer_token2id.json", kFrench);
    const MagpieCharTokenizer tokenizer(MagpieLanguage::french, folder.path());
    EXPECT_EQ(tokenizer.language(), MagpieLanguage::french);
    const struct {
        const char* label;
        const char* text;
        Ids ids;
    } cases[] = {
        {"case kept", "Bonjour bon", {1, 2, 3, 4, 2, 5, 6, 7, 9, 2, 3}},
        {"unknown characters dropped", "B?o!", {1, 2}},
        {"decomposed text meets a precomposed key", "e\xCC\x81", {8}},
        {"precomposed text meets a decomposed key", "\xE1\xB9\xA9", {10}},
        {"a base letter with a mark it lacks is one unknown character", "o\xCC\x88n", {3}},
        {"empty", "", {}},
    };
    for (const auto& [label, text, ids] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(tokenizer.tokenize(text), ids);
    }
    EXPECT_EQ(tokenizer.tokenizeIpa({"\xC9\x94", "b"}), (Ids{11, 9}));
    // "b" and "o" are both in the vocabulary, so "x" alone causes the throw, and the message must
    // name it.
    const auto error = thrown<MagpieError>([&] { (void)tokenizer.tokenizeIpa({"b", "x", "o"}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::invalidConstants);
    EXPECT_EQ(error->text(), "IPA override token 'x' is not in fr token2id map");
}

TEST(MagpieCharTokenizer, VocabularyFileErrors) {
    const TemporaryFolder folder;
    // This must run before the first writeText, while the folder is still empty.
    const auto missing =
        thrown<MagpieError>([&] { MagpieCharTokenizer(MagpieLanguage::hindi, folder.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), MagpieError::Kind::tokenizerDataMissing);
    EXPECT_EQ(missing->text(), "hindi_chartokenizer_token2id");
    EXPECT_EQ(missing->secondText(), "hindi_chartokenizer_token2id.json");

    const auto path = folder.path() / "hindi_chartokenizer_token2id.json";
    // The brackets balance, so the text is valid JSON and is refused for its depth alone.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // 4294967296 is 2^32 and cannot fit an int32_t id. The next entries are a string id, a
    // fractional id and a top level that is not an object.
    for (const std::string text :
         {R"({"a": 4294967296})", R"({"a": "1"})", R"({"a": 1.5})", "[1]", deep.c_str()}) {
        // Cut to 40 characters so that a failure does not print 200,000 brackets.
        SCOPED_TRACE(text.substr(0, 40));
        writeText(path, text);
        const auto error =
            thrown<MagpieError>([&] { MagpieCharTokenizer(MagpieLanguage::hindi, folder.path()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::invalidConstants);
        if (text == deep) {
            EXPECT_EQ(error->text(), "hindi_chartokenizer_token2id.json: JSON nested deeper than 64 levels");
        }
    }
    writeText(path, "{broken");
    {
        // Malformed JSON surfaces as the JSON library's own exception, not as MagpieError, so code
        // that loads a vocabulary has two types to expect. Column 2 is the "b" right after the
        // brace.
        const auto error = platform::testing::thrown<nlohmann::json::parse_error>(
            [&] { MagpieCharTokenizer(MagpieLanguage::hindi, folder.path()); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "[json.exception.parse_error.101] parse error at line 1, column 2: "
                                    "syntax error while parsing object key - "
                                    "invalid literal; last read: '{b'; expected string literal");
    }
}

TEST(MagpieLanguageTokenizer, KindsAndPrefixes) {
    using Kind = MagpieLanguageTokenizer::Kind;
    EXPECT_EQ(MagpieLanguageTokenizer::kind(MagpieLanguage::french), Kind::character);
    EXPECT_EQ(MagpieLanguageTokenizer::kind(MagpieLanguage::hindi), Kind::character);
    EXPECT_EQ(MagpieLanguageTokenizer::kind(MagpieLanguage::mandarin), Kind::mandarin);
    EXPECT_EQ(MagpieLanguageTokenizer::kind(MagpieLanguage::vietnamese), Kind::phoneme);
    EXPECT_EQ(MagpieLanguageTokenizer::filePrefix(MagpieLanguage::mandarin), "mandarin_phoneme");
    EXPECT_EQ(MagpieLanguageTokenizer::filePrefix(MagpieLanguage::hindi), "hindi_chartokenizer");
}

} // namespace
} // namespace corvandeli

/*
 * Writes a tiny set of JSON tables into a temporary folder, builds the tokenizer from it and
 * compares the resulting ids with hand-worked lists. The tables have deliberate gaps, so that each
 * fallback from phrase to character to letter to bare vocabulary entry can be reached with a
 * one-character text. The second test removes or damages single files, to separate those the
 * constructor can do without from those it must have.
 */
#include "audio/tts/magpie/MagpieMandarinTokenizer.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Ids = std::vector<int32_t>;

// The stream is a temporary, so it is flushed and closed at the end of the statement and a
// tokenizer built afterwards reads the complete file.
void writeJson(const fs::path& path, const nlohmann::json& json) {
    std::ofstream(path) << json.dump();
}

// Tokens: n 1, i 2, h 3, ao 4, #3 5, #4 6, sh 7, ir 8, a_letter 9, B 10, 中 11, g 12, uo 13.
void writeFiles(const fs::path& folder, bool withPhrases = true) {
    // Skipping this leaves the file absent rather than empty, which is the case the optional-file
    // test needs.
    if (withPhrases)
        writeJson(
            folder / "mandarin_pypinyin_phrase_dict.json",
            {{"你好", {"ni3", "hao3"}}, {"你好是", {"ni3", "hao4", "shi4"}}, {"中国", {"zhong1", "guo2"}}});
    // "国" has a syllable without a trailing digit, and "中" is left out so that a lone "中" has to
    // be found in the vocabulary.
    writeJson(folder / "mandarin_pypinyin_char_dict.json",
              {{"你", {"ni3"}}, {"好", {"hao3"}}, {"是", {"shi4"}}, {"国", {"guo"}}});
    // Keys are syllables without their tone digit: "hao3" is looked up here as "hao" and in the
    // tone table as "3".
    writeJson(folder / "mandarin_phoneme_pinyin_dict.json",
              {{"ni", {"n", "i"}}, {"hao", {"h", "ao"}}, {"shi", {"sh", "ir"}}, {"guo", {"g", "uo"}}});
    writeJson(folder / "mandarin_phoneme_tone_dict.json", {{"3", "#3"}, {"4", "#4"}});
    // "b_letter" has no id in the token table below, while "B" itself has one. That gap drives the
    // letter fallback case.
    writeJson(folder / "mandarin_phoneme_ascii_letter_dict.json", {{"A", "a_letter"}, {"B", "b_letter"}});
    writeJson(folder / "mandarin_phoneme_token2id.json", {{"n", 1},
                                                          {"i", 2},
                                                          {"h", 3},
                                                          {"ao", 4},
                                                          {"#3", 5},
                                                          {"#4", 6},
                                                          {"sh", 7},
                                                          {"ir", 8},
                                                          {"a_letter", 9},
                                                          {"B", 10},
                                                          {"中", 11},
                                                          {"g", 12},
                                                          {"uo", 13}});
}

// The first case traces as follows: "你好是" matches as one phrase and gives ni3 hao4 shi4, so 1 2 5,
// 3 4 6, 7 8 6; the remaining "你" comes from the character map as 1 2 5. Had the shorter "你好" won,
// the second syllable would be hao3 and end in 5 instead of 6.
TEST(MagpieMandarinTokenizerTest, PhrasesCharactersAndLetters) {
    const TemporaryFolder folder;
    writeFiles(folder.path());
    const MagpieMandarinTokenizer tokenizer(folder.path());
    // The length counts characters, not bytes: "你好是" is 3 characters but 9 bytes in UTF-8.
    EXPECT_EQ(tokenizer.maxPhraseLength(), 3);
    const struct {
        const char* label;
        const char* text;
        Ids ids;
    } cases[] = {
        {"the longest phrase wins", "你好是你", {1, 2, 5, 3, 4, 6, 7, 8, 6, 1, 2, 5}},
        {"a two-character phrase", "你好", {1, 2, 5, 3, 4, 5}},
        {"a syllable without a tone has no tone id", "国", {12, 13}},
        {"a mapped letter", "A", {9}},
        {"a letter whose token has no id falls back to its own id", "B", {10}},
        {"a character in no map but the vocabulary", "中", {11}},
        {"unknown characters vanish", "😀x", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.tokenizeText(c.text), c.ids) << c.label;

    EXPECT_EQ(tokenizer.tokenizeIpaTokens({"sh", "ir"}), Ids({7, 8}));
    // "sh" is known and "x" is not, and the whole call fails. Plain text differs: there an unknown
    // "x" is dropped silently.
    const auto error = thrown<MagpieError>([&] { (void)tokenizer.tokenizeIpaTokens({"sh", "x"}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::invalidConstants);
    EXPECT_STREQ(error->what(),
                 "Magpie constants invalid: IPA override token 'x' is not in mandarin token2id map");
}

TEST(MagpieMandarinTokenizerTest, OptionalAndRequiredFiles) {
    {
        const TemporaryFolder folder;
        writeFiles(folder.path(), false);
        const MagpieMandarinTokenizer tokenizer(folder.path());
        // With no phrases the length stays at its initial 1, so single characters are still looked
        // up.
        EXPECT_EQ(tokenizer.maxPhraseLength(), 1);
        // The character map yields ni3 and hao3, the same syllables as the phrase, hence the same
        // ids.
        EXPECT_EQ(tokenizer.tokenizeText("你好"), Ids({1, 2, 5, 3, 4, 5}));
    }
    {
        const TemporaryFolder folder;
        writeFiles(folder.path());
        // Opening the stream truncates the valid file written just before, so only the broken text
        // remains.
        std::ofstream(folder.path() / "mandarin_pypinyin_char_dict.json") << "not json";
        // Construction succeeds with an empty character map. "是" is no phrase by itself and has no
        // letter or vocabulary entry, so nothing is left to emit.
        EXPECT_EQ(MagpieMandarinTokenizer(folder.path()).tokenizeText("是"), Ids());
    }
    {
        const TemporaryFolder folder;
        writeFiles(folder.path());
        // Two required files are gone, but the error names the tone table. This pins the order:
        // the maps are read before the token ids.
        fs::remove(folder.path() / "mandarin_phoneme_tone_dict.json");
        fs::remove(folder.path() / "mandarin_phoneme_token2id.json");
        const auto error = thrown<MagpieError>([&] { (void)MagpieMandarinTokenizer(folder.path()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MagpieError::Kind::tokenizerDataMissing);
        EXPECT_STREQ(error->what(), "Tokenizer data missing for mandarin: mandarin_phoneme_tone_dict.json");
    }
}

} // namespace
} // namespace corvandeli

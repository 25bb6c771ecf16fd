/*
 * Checks the tokenizer against small JSON files that each test writes into its own temporary
 * folder. A shared vocabulary gives letters, separators and phonemes separate id ranges, so the
 * expected ids show whether a word was looked up or spelled out. The tests cover English and
 * German lookup, the cutting of text into pieces, and the errors for absent files. Files have to
 * be written before a tokenizer is constructed, since it reads them in its constructor.
 */
#include "audio/tts/magpie/MagpiePhonemeTokenizer.hpp"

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
using Piece = MagpiePhonemeTokenizer::Piece;

// The temporary stream closes at the end of the statement, so the content is on disk before a
// tokenizer opens the file. Binary mode keeps the bytes as given.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Letters 1-26 (A-Z), 27-52 (a-z); separators " " 60, "," 61, "'" 62; phonemes from 100.
std::string vocabulary() {
    // Digits and "!" are left out on purpose of the id map, which lets a test see separators
    // without an id disappear.
    nlohmann::json token2id = {{" ", 60},   {",", 61},  {"'", 62},  {"ħ", 100}, {"ə", 101},  {"ɫ", 102},
                               {"oʊ", 103}, {"ʍ", 104}, {"ɝ", 105}, {"ɗ", 106}, {"aʊ", 107}, {"ʃ", 108}};
    for (int i = 0; i < 26; ++i) {
        token2id[std::string(1, static_cast<char>('A' + i))] = 1 + i;
        token2id[std::string(1, static_cast<char>('a' + i))] = 27 + i;
    }
    return token2id.dump();
}

TEST(MagpiePhonemeTokenizer, EnglishUpperCasesAndLooksUpWords) {
    const TemporaryFolder folder;
    writeText(folder.path() / "english_phoneme_token2id.json", vocabulary());
    writeText(folder.path() / "english_phoneme_phoneme_dict.json",
              R"({"HELLO": ["ħ", "ə", "ɫ", "oʊ"], "WORLD": ["ʍ", "ɝ", "ɫ", "ɗ", "unknown"], "HAUS": ["ħ"]})");
    // An English heteronym file is never read.
    writeText(folder.path() / "english_phoneme_heteronyms.json", R"(["HELLO"])");
    const MagpiePhonemeTokenizer tokenizer(MagpieLanguage::english, folder.path());
    // "don't" is cut at the apostrophe into DON and T, neither of which is in the dictionary,
    // giving D 4, O 15, N 14, ' 62, T 20. "Qx9!" keeps Q 17 and X 24 and loses the rest. WORLD
    // lists five phonemes but yields four ids, because "unknown" is not in the vocabulary.
    const struct {
        const char* text;
        Ids ids;
    } cases[] = {
        {"Hello, world", {100, 101, 102, 103, 61, 60, 104, 105, 102, 106}},
        {"hello  hello", {100, 101, 102, 103, 60, 60, 100, 101, 102, 103}},
        {"don't", {4, 15, 14, 62, 20}},
        {"Qx9!", {17, 24}},
        {"", {}},
    };
    for (const auto& [text, ids] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tokenizer.tokenize(text), ids);
    }
    // The leading 60 is the id of " ", added although the caller passed no space.
    EXPECT_EQ(tokenizer.tokenizeIpa({"ħ", "oʊ"}), (Ids{60, 100, 103}));
    // The same kind of gap that is dropped from a dictionary entry is an error for an explicit IPA
    // token.
    const auto error = thrown<MagpieError>([&] { (void)tokenizer.tokenizeIpa({"ħ", "ʒ"}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "IPA override token 'ʒ' is not in en token2id map");
}

TEST(MagpiePhonemeTokenizer, GermanKeepsCaseAndSpellsOutHeteronyms) {
    const TemporaryFolder folder;
    writeText(folder.path() / "german_phoneme_token2id.json", vocabulary());
    writeText(folder.path() / "german_phoneme_phoneme_dict.json",
              R"({"Haus": ["ħ", "aʊ", "ʃ"], "haus": ["ʃ"], "Weg": ["ʍ"]})");
    {
        const MagpiePhonemeTokenizer tokenizer(MagpieLanguage::german, folder.path());
        // Case is kept, so "Haus" and "haus" find different entries: 100, 107, 108 against 108
        // alone.
        EXPECT_EQ(tokenizer.tokenize("Haus haus Weg"), (Ids{100, 107, 108, 60, 108, 60, 104}));
    }
    writeText(folder.path() / "german_phoneme_heteronyms.json", R"(["Weg"])");
    // A new tokenizer is needed for the added file to take effect. "Weg" is now spelled W 23, e
    // 31, g 33 instead of giving its phoneme 104.
    const MagpiePhonemeTokenizer tokenizer(MagpieLanguage::german, folder.path());
    EXPECT_EQ(tokenizer.tokenize("Weg"), (Ids{23, 31, 33}));
    // A malformed heteronym file is no heteronym file.
    writeText(folder.path() / "german_phoneme_heteronyms.json", R"({"Weg": 1})");
    // The file is valid JSON but an object, so converting it to a list of strings throws. The
    // constructor swallows that, and "Weg" is looked up again.
    EXPECT_EQ(MagpiePhonemeTokenizer(MagpieLanguage::german, folder.path()).tokenize("Weg"), (Ids{104}));
}

// The tab comes back as " ", and the digit forms a separator of its own rather than joining a
// word. Pieces are not normalised: the decomposed letter in the second check returns with the same
// bytes.
TEST(MagpiePhonemeTokenizer, SplitsLettersFromSeparators) {
    EXPECT_EQ(MagpiePhonemeTokenizer::splitPieces("Ça va?\t1"),
              (std::vector<Piece>{{Piece::Kind::word, "Ça"},
                                  {Piece::Kind::separator, " "},
                                  {Piece::Kind::word, "va"},
                                  {Piece::Kind::separator, "?"},
                                  {Piece::Kind::separator, " "},
                                  {Piece::Kind::separator, "1"}}));
    // A letter with a combining mark stays one letter of the word.
    EXPECT_EQ(MagpiePhonemeTokenizer::splitPieces("Vie\xCC\xA3t"),
              (std::vector<Piece>{{Piece::Kind::word, "Vie\xCC\xA3t"}}));
}

TEST(MagpiePhonemeTokenizer, MissingFiles) {
    const TemporaryFolder folder;
    writeText(folder.path() / "english_phoneme_token2id.json", vocabulary());
    // The vocabulary exists here, so loading gets as far as the dictionary. The error carries the
    // file name without its extension first and the full name second.
    const auto error =
        thrown<MagpieError>([&] { MagpiePhonemeTokenizer(MagpieLanguage::english, folder.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::tokenizerDataMissing);
    EXPECT_EQ(error->text(), "english_phoneme_phoneme_dict");
    EXPECT_EQ(error->secondText(), "english_phoneme_phoneme_dict.json");

    // No Italian file exists at all, and the vocabulary is the one reported because it is loaded
    // first.
    const auto noVocabulary =
        thrown<MagpieError>([&] { MagpiePhonemeTokenizer(MagpieLanguage::italian, folder.path()); });
    ASSERT_TRUE(noVocabulary);
    EXPECT_EQ(noVocabulary->text(), "italian_phoneme_token2id");
}

} // namespace
} // namespace corvandeli

/*
 * Checks the tokenizer against small hand-made vocabularies and against ids recorded from the
 * SentencePiece library. The first two tests build models in memory from (text, score) pairs, so
 * an expected id is a pair's place in its list. The third reads a trained model and its cases from
 * the folder named by SORABENI_TESTDATA, which has to be set before the run.
 */
#include "audio/tts/pockettts/SentencePieceTokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/tts/pockettts/testing/SentencePieceModelWriter.hpp"

namespace corvandeli {
namespace {

using Ids = std::vector<int32_t>;
using Bytes = std::vector<std::byte>;

Bytes model(const std::vector<std::pair<std::string, float>>& pieces) {
    return testing::sentencePieceModel(pieces);
}

const std::string kB = "\xE2\x96\x81"; // U+2581, the word boundary

TEST(SentencePieceTokenizer, PicksTheBestScoringSegmentation) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, float>> pieces;
        std::string text;
        Ids ids;
    };
    // Expected ids follow from score sums once the text has gained its leading U+2581. For " "
    // that text is two boundaries: two single pieces sum to -2, the double piece scores -5, so {0,
    // 0} wins. In "abxc" no piece covers x, so the end cannot be reached; the fallback then drops
    // a and x scalar by scalar, and the long piece goes unused although it fits the start.
    const std::vector<Case> cases = {
        {"empty text", {{kB, -1}}, "", {}},
        {"a blank is two boundaries", {{kB, -1}, {kB + kB, -5}}, " ", {0, 0}},
        {"one piece beats two", {{kB + "a", -1}, {kB, -2}, {"a", -2}}, "a", {0}},
        {"two pieces beat one", {{kB + "a", -5}, {kB, -2}, {"a", -2}}, "a", {1, 2}},
        {"equal scores: the final piece starting earliest",
         {{kB + "ab", -3}, {kB, -1}, {"ab", -2}},
         "ab",
         {0}},
        {"equal texts: the later id", {{kB, -1}, {"a", -1}, {"a", -3}}, "a", {0, 2}},
        {"blanks are not collapsed", {{kB, -1}, {"a", -1}}, "a  a", {0, 1, 0, 0, 1}},
        {"other white space stays", {{kB, -1}, {"a", -1}, {"\t", -1}}, "a\ta", {0, 1, 2, 1}},
        {"no case folding: unknown letter falls back", {{kB, -1}, {"a", -1}}, "aA", {0, 1}},
        {"fallback drops what is unknown, also in the reachable part",
         {{kB + "ab", -1}, {kB, -9}, {"b", -9}, {"c", -9}},
         "abxc",
         {1, 2, 3}},
        {"unknown emoji dropped", {{kB, -1}, {"a", -1}}, "a\xF0\x9F\x98\x80", {0, 1}},
        {"ill-formed UTF-8 is repaired, then dropped",
         {{kB, -1}, {"a", -1}},
         "a\xFF"
         "a",
         {0, 1, 1}},
        {"repaired character found as U+FFFD", {{kB, -1}, {"\xEF\xBF\xBD", -1}}, "\xC3", {0, 1}},
        {"canonically equivalent input meets a composed piece",
         {{kB, -1}, {"\xC3\xA9", -1}, {"xyz", -1}},
         "e\xCC\x81",
         {0, 1}},
        {"decomposed piece meets composed input", {{kB, -1}, {"e\xCC\x81", -1}}, "\xC3\xA9", {0, 1}},
        {"empty vocabulary", {}, "abc", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SentencePieceTokenizer tokenizer(model(c.pieces));
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
    }
}

TEST(SentencePieceTokenizer, MeasuresPiecesInScalars) {
    const SentencePieceTokenizer tokenizer(model({{kB + "\xC3\xA9t\xC3\xA9", -1}, {"a", -1}}));
    // U+2581 and the three letters make 4 scalars but 8 bytes of UTF-8, so a length counted in
    // bytes would fail here.
    EXPECT_EQ(tokenizer.maxPieceLength(), 4);
    EXPECT_EQ(tokenizer.encode("\xC3\xA9t\xC3\xA9"), Ids{0});
    EXPECT_EQ(SentencePieceTokenizer(Bytes{}).maxPieceLength(), 0);
}

TEST(SentencePieceTokenizer, AgreesWithTheSentencePieceLibrary) {
    // A unigram model the library trained and its ids for a few thousand strings (English,
    // accents, digits, runs of blanks, tabs, emoji, other scripts): testdata/make_sentencepiece_fixture.py.
    const std::filesystem::path folder = std::getenv("SORABENI_TESTDATA");
    std::ifstream modelFile(folder / "sentencepiece.model", std::ios::binary);
    const std::string modelBytes{std::istreambuf_iterator<char>(modelFile), {}};
    // A file that cannot be opened reads as an empty string, and empty bytes are a valid model
    // without pieces, so the test stops here instead of comparing against an empty vocabulary.
    ASSERT_FALSE(modelBytes.empty());
    const SentencePieceTokenizer tokenizer(std::as_bytes(std::span(modelBytes)));

    std::ifstream casesFile(folder / "sentencepiece_cases.json");
    const auto cases = nlohmann::json::parse(casesFile);
    ASSERT_FALSE(cases.empty());
    int mismatches = 0;
    for (const auto& c : cases) {
        const auto text = c.at("text").get<std::string>();
        const auto expected = c.at("ids").get<Ids>();
        const Ids ids = tokenizer.encode(text);
        // The count rises just when the ids differ. The first five mismatches print their text,
        // and the loop runs on so that the total below is complete.
        if (ids != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "text \"" << text << "\"";
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace corvandeli

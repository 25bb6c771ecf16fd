/*
 * Tests the BERT tokenizer and the polyphone choice with a model small enough to work out by hand.
 * The model is a table with a row of four label scores for each vocabulary id, and the token after
 * the target picks the row, so a case sets its answer through the neighbouring character. The
 * fixture writes that table to a temporary folder and loads it, with the catalogue and the output
 * name open to change for the edge cases. The model tests rely on the padding, cutting and [UNK]
 * handling that the tokenizer tests pin down.
 */
#include "audio/tts/mandarin/MandarinG2pwModel.hpp"

#include <gtest/gtest.h>

#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 行 4, 业 5, 走 6, 重 7.
const std::unordered_map<std::string, int32_t> kVocab{{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3},
                                                      {"行", 4},    {"业", 5},    {"走", 6},    {"重", 7}};
// Labels in class order: ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄨㄥˋ 2, ㄔㄨㄥˊ 3.
const char* kCatalog = "行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n重 ㄓㄨㄥˋ\n重 ㄔㄨㄥˊ\n";
// The row of the token after the polyphone: 业 favours ㄏㄤˊ, an unknown character ㄔㄨㄥˊ; 走
// scores 行's two readings alike.
std::vector<double> scores() {
    // Eight ids by four labels in one flat list: label l after token t is at t * 4 + l, so ㄏㄤˊ
    // after 业 is at 5 * 4 + 0 = 20. Rows left at zero, such as that of [SEP], make all labels tie.
    std::vector<double> table(8 * 4, 0.0);
    table[5 * 4 + 0] = 5;
    table[1 * 4 + 3] = 9;
    table[6 * 4 + 0] = 2;
    table[6 * 4 + 1] = 2;
    return table;
}

std::vector<std::string> chars(std::initializer_list<const char*> items) {
    return {items.begin(), items.end()};
}

// An id is the line's index from zero. An empty line uses up an index, which moves 行 from 4 to 5,
// and a repeated token takes the index of its last line. The carriage return must not stay in the
// token, or 行 would not be found.
TEST(MandarinBertTokenizer, ReadsVocabularyFiles) {
    TemporaryFolder folder("bert-vocab");
    const auto path = folder.path() / "vocab.txt";
    const struct {
        const char* name;
        const char* text;
        int32_t characterId; // id of "行"
        int32_t clsId;
    } cases[] = {
        {"line feeds", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n", 4, 2},
        {"carriage returns", "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n行\r\n", 4, 2},
        {"no final line feed, an empty line", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n\n行", 5, 2},
        {"a later duplicate", "[PAD]\n行\n[UNK]\n[CLS]\n[SEP]\n行\n", 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::system::writeFileAtomically(path, std::string(c.text));
        const auto tokenizer = MandarinBertTokenizer::fromVocabFile(path);
        EXPECT_EQ(tokenizer.vocab().at("行"), c.characterId);
        EXPECT_EQ(tokenizer.clsId(), c.clsId);
    }
    platform::system::writeFileAtomically(path, std::string(""));
    const auto empty =
        thrown<MandarinBertTokenizer::LoadError>([&] { (void)MandarinBertTokenizer::fromVocabFile(path); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->description(), "BERT vocab is missing required special token '[CLS]'");
    // Here [PAD] alone is absent and is the token named. The empty file above lacks all four, and
    // the error names [CLS].
    platform::system::writeFileAtomically(path, std::string("[CLS]\n[SEP]\n[UNK]\n"));
    const auto noPad =
        thrown<MandarinBertTokenizer::LoadError>([&] { (void)MandarinBertTokenizer::fromVocabFile(path); });
    ASSERT_TRUE(noPad);
    EXPECT_EQ(noPad->description(), "BERT vocab is missing required special token '[PAD]'");
    EXPECT_EQ(MandarinBertTokenizer::LoadError::emptyVocab("/v.txt").description(),
              "BERT vocab at /v.txt is empty");
}

TEST(MandarinBertTokenizer, EncodesCharactersWithPaddingAndTruncation) {
    const MandarinBertTokenizer tokenizer(kVocab);
    // Three characters and two special tokens fill five of the seven places; the rest is padding
    // with mask 0. X is not in the vocabulary and becomes 1. [CLS] comes first, so character i has
    // token position i + 1.
    const auto encoded = tokenizer.encode(chars({"行", "X", "业"}), 7);
    EXPECT_EQ(encoded.inputIds, (std::vector<int32_t>{2, 4, 1, 5, 3, 0, 0}));
    EXPECT_EQ(encoded.attentionMask, (std::vector<int32_t>{1, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(encoded.tokenTypeIds, std::vector<int32_t>(7, 0));
    EXPECT_EQ(encoded.tokenPositionForChar, (std::vector<int64_t>{1, 2, 3}));
    // Four places hold [CLS], two characters and [SEP]. 走 and 重 get no token position, and from
    // this predictReadings knows that it cannot decide them.
    const auto cut = tokenizer.encode(chars({"行", "业", "走", "重"}), 4);
    EXPECT_EQ(cut.inputIds, (std::vector<int32_t>{2, 4, 5, 3}));
    EXPECT_EQ(cut.tokenPositionForChar.size(), 2U);
}

class MandarinG2pwModelTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"g2pw"};
    // The model owns a mutex and can be neither copied nor moved, so the braced return has to
    // build it directly in the caller's variable.
    MandarinG2pwModel makeModel(const std::string& catalog = kCatalog, const std::string& output = "logits",
                                int64_t maxLength = 512) {
        // The 8 and 4 must agree with the size of kVocab and with the labels in kCatalog that the
        // table scores.
        testing::writeG2pwFixtureModel(folder.path(), 8, 4, scores(), output);
        return {platform::ml::MLModel::load(folder.path() / "g2pw.mlmodelc"), MandarinBertTokenizer(kVocab),
                MandarinPolyphoneCatalog::parse(catalog), maxLength};
    }
};

// In the case with several positions, 行 at 0 reads the row of 业 and 重 at 2 reads the [UNK] row
// through X. Position 1 is 业, which the catalogue does not list, and -1 and 9 lie outside the
// sentence; these three are left out without an error.
TEST_F(MandarinG2pwModelTest, ChoosesAmongEachCharactersCandidates) {
    auto model = makeModel();
    const struct {
        const char* name;
        std::vector<std::string> sentence;
        std::vector<int64_t> positions;
        std::map<int64_t, std::string> readings;
    } cases[] = {
        {"context decides", chars({"行", "业"}), {0}, {{0, "ㄏㄤˊ"}}},
        {"a tie keeps the catalogue's first", chars({"行", "走"}), {0}, {{0, "ㄒㄧㄥˊ"}}},
        {"an unknown neighbour is [UNK]", chars({"重", "庆"}), {0}, {{0, "ㄔㄨㄥˊ"}}},
        {"several positions",
         chars({"行", "业", "重", "X"}),
         {0, 2, 1, -1, 9},
         {{0, "ㄏㄤˊ"}, {2, "ㄔㄨㄥˊ"}}},
        {"nothing asked", chars({"行", "业"}), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model.predictReadings(c.sentence, c.positions), c.readings);
    }
}

TEST_F(MandarinG2pwModelTest, GivesNoDecisionPastTheEncodedLength) {
    auto model = makeModel();
    std::vector<std::string> sentence(600, "走");
    sentence[509] = "行";
    sentence[510] = "业";
    sentence[511] = "行";
    sentence[512] = "业";
    // 510 characters fit beside [CLS] and [SEP], so 509 is the last position with a token. 行 at
    // 511 is in the catalogue but gets no entry.
    const auto readings = model.predictReadings(sentence, {509, 511});
    // 509's neighbour is 业 but is cut off by the length limit: [SEP] follows, a tie.
    EXPECT_EQ(readings, (std::map<int64_t, std::string>{{509, "ㄒㄧㄥˊ"}}));
}

TEST_F(MandarinG2pwModelTest, IgnoresCandidatesOutsideTheLogits) {
    // A fifth label the model does not score: 行's candidates are 4 and 1; 4 is skipped.
    auto model = makeModel("行 ㄨ\n行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n重 ㄓㄨㄥˋ\n重 ㄔㄨㄥˊ\n");
    // ㄨ heads the candidate list but has no score. ㄒㄧㄥˊ and ㄏㄤˊ both score 2 before 走, and the one
    // listed earlier is kept.
    EXPECT_EQ(model.predictReadings(chars({"行", "走"}), {0}),
              (std::map<int64_t, std::string>{{0, "ㄒㄧㄥˊ"}}));
}

TEST_F(MandarinG2pwModelTest, ReportsAMissingOutputAndWrongShapes) {
    // Loading succeeds with the other name; the error appears at the first prediction and names
    // the output that was asked for.
    auto model = makeModel(kCatalog, "scores_out");
    const auto error = thrown<MandarinG2pwModel::InferenceError>([&] {
        (void)model.predictReadings(chars({"行", "业"}), {0});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MandarinG2pwModel::InferenceError::Kind::missingOutput);
    EXPECT_EQ(error->description(), "g2pW model output 'logits' is missing");

    // Shape {1, 512} calls for 1 * 512 = 512 values and three are given, so the call throws before
    // it creates an array.
    const int32_t values[] = {1, 2, 3};
    const auto mismatch = thrown<MandarinG2pwModel::InferenceError>([&] {
        (void)makeInt32MultiArray(values, {1, 512});
    });
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->description(),
              "g2pW shape mismatch: expected 512 elements for shape [1, 512], got 3");
}

} // namespace
} // namespace corvandeli

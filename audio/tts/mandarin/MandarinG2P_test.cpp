/*
 * Runs the Chinese-to-phoneme conversion on a tiny dictionary, so that expected strings can be
 * traced by hand. The user lexicon, the HMM segmenter and the polyphone model are added in
 * separate tests on top of that dictionary, and a changed result then points to the added stage.
 * The model tests write a small score table as a model into a temporary folder, load it from there
 * and compare the result with a converter that has no model.
 */
#include "audio/tts/mandarin/MandarinG2P.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "audio/tts/mandarin/MandarinG2PError.hpp"
#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// The entries cover the edge cases: 行 and 好 have several readings, of which the first is the
// default, 空 has none, and 嗯 has one that does not render. The phrases 中国 and 中国人 share a
// beginning, which the longest-match case needs.
std::shared_ptr<const MandarinPinyinDict> smallDict() {
    const auto singles = MandarinPinyinDict::decodeSingles(testing::pinyinSinglesBytes({
        {U'你', {"nǐ"}},  {U'好', {"hǎo", "hào"}}, {U'行', {"xíng", "háng", "xìng"}},
        {U'业', {"yè"}},  {U'走', {"zǒu"}},        {U'一', {"yī"}},
        {U'个', {"gè"}},  {U'不', {"bù"}},         {U'去', {"qù"}},
        {U'花', {"huā"}}, {U'儿', {"ér"}},         {U'中', {"zhōng"}},
        {U'国', {"guó"}}, {U'人', {"rén"}},        {U'我', {"wǒ"}},
        {U'三', {"sān"}}, {U'元', {"yuán"}},       {U'嗯', {"ńg"}},
        {U'空', {}},
    }));
    const auto phrases = MandarinPinyinDict::decodePhrases(testing::pinyinPhrasesBytes({
        {"你好", {"nǐ", "hǎo"}},
        {"中国", {"zhōng", "guó"}},
        {"中国人", {"zhōng", "guó", "rén"}},
    }));
    return std::make_shared<const MandarinPinyinDict>(phrases, singles);
}

// A third tone before another becomes a second: 你好 has tones 3 3 and comes out as 2 3. A comma
// ends the run, so 你好，你好 gives 2 3 twice, while 你好我 is one run over two segments and gives 2 2 3.
// In 花儿 the erhua symbol goes before the tone digit of 花. A character without a reading is copied
// through, but 嗯 has a reading that cannot be rendered and disappears.
TEST(MandarinG2P, RendersTextWithoutAModel) {
    const MandarinG2P g2p(smallDict(), std::nullopt, nullptr);
    const struct {
        const char* name;
        const char* text;
        const char* phonemes;
    } cases[] = {
        {"phrase with sandhi", "你好", "ㄋㄧ2ㄏㄠ3"},
        {"full-width comma stops sandhi", "你好，你好", "ㄋㄧ2ㄏㄠ3,ㄋㄧ2ㄏㄠ3"},
        {"third tones across phrases", "你好我", "ㄋㄧ2ㄏㄠ2我3"},
        {"comma between phrases", "中国，你好", "ㄓ中1ㄍ我2,ㄋㄧ2ㄏㄠ3"},
        {"longest phrase wins", "中国人", "ㄓ中1ㄍ我2ㄖㄣ2"},
        {"white space becomes one space", " 你 \t\n 好 ", "ㄋㄧ3 ㄏㄠ3"},
        {"latin letters", "abc", "abc"},
        {"latin inside", "我a好", "我3aㄏㄠ3"},
        {"one comma", "，", ","},
        {"corner quotes", "「好」", "\u201Cㄏㄠ3\u201D"},
        {"bu before a fourth tone", "不去", "ㄅㄨ2ㄑㄩ4"},
        {"yi before a fourth tone", "一个", "ㄧ2ㄍㄜ4"},
        {"erhua", "花儿", "ㄏ穵ㄦ1"},
        {"numbers first", "3元", "ㄙㄢ1元2"},
        {"polyphone takes its first reading", "行", "ㄒ应2"},
        {"character without readings", "空好", "空ㄏㄠ3"},
        {"unknown character", "丼", "丼"},
        {"untranslatable syllable dropped", "嗯好", "ㄏㄠ3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(g2p.phonemize(c.text), c.phonemes);
    }
}

// The two failures come from different stages: blanks are trimmed to nothing by normalisation,
// while 嗯 survives it, becomes a syllable and is lost only in rendering. The second message
// therefore quotes the input.
TEST(MandarinG2P, FailsOnEmptyInputAndOnNothingRendered) {
    const MandarinG2P g2p(smallDict(), std::nullopt, nullptr);
    const auto empty = thrown<MandarinG2PError>([&] { (void)g2p.phonemize("   "); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->description(), "Mandarin input processing failed: (empty input)");
    const auto nothing = thrown<MandarinG2PError>([&] { (void)g2p.phonemize("嗯"); });
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->message(), "Mandarin G2P produced no phonemes for input '嗯'");
}

TEST(MandarinG2P, TriesTheUserLexiconFirst) {
    // An entry part marked with @ is bopomofo that goes out as written: 中 becomes ㄓㄨㄥ1 here, but
    // ㄓ中1 through the dictionary.
    MandarinG2P g2p(smallDict(),
                    MandarinCustomLexicon::parse("重庆 chong2 qing4\n中国 @ㄓㄨㄥ1 guo2\nab wo3\n"));
    EXPECT_EQ(g2p.phonemize("走重庆"), "ㄗㄡ3ㄔ中2ㄑ应4");   // the waiting character is rendered first
    EXPECT_EQ(g2p.phonemize("中国人"), "ㄓㄨㄥ1ㄍ我2ㄖㄣ2"); // bopomofo then a syllable, before the phrase
    EXPECT_EQ(g2p.phonemize("ab"), "ab");                    // a word starting below U+0080 never matches
    // With no user entries the dictionary phrase 中国人 matches again. Before this, the user's 中国 won
    // although it is shorter.
    g2p.customLexicon = MandarinCustomLexicon::empty();
    EXPECT_EQ(g2p.phonemize("中国人"), "ㄓ中1ㄍ我2ㄖㄣ2");
}

TEST(MandarinG2P, RecordsPolyphoneTargetsAcrossHmmWords) {
    // 走 begins a word, 行 ends one: the run 走行走 is cut as 走行 | 走.
    std::vector<std::byte> start, trans, emit;
    // Appends four bytes, lowest first: 走 is U+8D70 and goes out as 70 8D 00 00.
    const auto put = [](std::vector<std::byte>& out, uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
    };
    const auto putFloat = [&](std::vector<std::byte>& out, float value) {
        // The float's bits are kept as they are. Converting -1.0f to uint32_t by value would be
        // undefined.
        put(out, std::bit_cast<uint32_t>(value));
    };
    // Equal start and transition scores leave the decision to the emissions below. There 走 scores
    // best in the first column and 行 in the third, which makes 走行 a word and leaves the last 走 on
    // its own.
    for (const float v : {-1.0f, -1.0f, -1.0f, -1.0f}) putFloat(start, v);
    for (int i = 0; i < 16; ++i) putFloat(trans, -1.0f);
    put(emit, U'走');
    for (const float v : {-1.0f, -9.0f, -9.0f, -5.0f}) putFloat(emit, v);
    put(emit, U'行');
    for (const float v : {-9.0f, -9.0f, -1.0f, -9.0f}) putFloat(emit, v);
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables::decode(start, trans, emit));
    ASSERT_EQ(hmm.segment("走行走"), (std::vector<std::string>{"走行", "走"}));

    const MandarinG2P g2p(smallDict(), hmm, nullptr);
    const auto segmentation = g2p.buildSegments({"你", "好", "走", "行", "走", ",", "好"});
    // The segments are 你好, 走, 行, 走, the comma and 好; a word found by the HMM is still split into
    // its characters. A target pairs a segment index with a position in the whole character list,
    // so 行 is {2, 3}, because 你好 is one segment but two characters. The 好 inside 你好 is no target,
    // as the phrase settles its reading, and 走 is none because it has a single reading.
    EXPECT_EQ(segmentation.segments.size(), 6U);
    EXPECT_EQ(segmentation.segments[0], (MandarinG2P::Segment{MandarinG2P::Pinyin{{"nǐ", "hǎo"}, 2}}));
    EXPECT_EQ(segmentation.segments[2], (MandarinG2P::Segment{MandarinG2P::Pinyin{{"xíng"}, 1}}));
    EXPECT_EQ(segmentation.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{2, 3}, {5, 6}}));
}

class MandarinG2PWithModel : public ::testing::Test {
protected:
    TemporaryFolder folder{"mandarin-g2p"};
    // The table has a row of four label scores for each of the six ids, and the token after the
    // polyphone picks the row. Labels are numbered in their own order, not by catalogue line: ㄒㄧㄥˊ
    // is on the first line but has number 3. An `output` other than "logits" makes predictions
    // fail, since the model class asks for that name.
    std::shared_ptr<MandarinG2pwModel> model(const std::string& output = "logits") {
        // Ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 业 4, 你 5. Labels: ㄏㄠˇ 0, ㄏㄠˋ 1, ㄏㄤˊ 2, ㄒㄧㄥˊ 3.
        std::vector<double> scores(6 * 4, 0.0);
        scores[4 * 4 + 2] = 5; // 行 before 业: háng
        scores[5 * 4 + 0] = 5; // 好 before 你: hǎo
        testing::writeG2pwFixtureModel(folder.path(), 6, 4, scores, output);
        return std::make_shared<MandarinG2pwModel>(
            platform::ml::MLModel::load(folder.path() / "g2pw.mlmodelc"),
            MandarinBertTokenizer(
                {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"业", 4}, {"你", 5}}),
            MandarinPolyphoneCatalog::parse("行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n好 ㄏㄠˇ\n好 ㄏㄠˋ\n"), 512);
    }
};

TEST_F(MandarinG2PWithModel, ModelDecisionsReplaceDictionaryReadings) {
    const MandarinG2P g2p(smallDict(), std::nullopt, model());
    // The row of 业 gives ㄏㄤˊ 5 and ㄒㄧㄥˊ 0, so háng replaces xíng, the dictionary's first reading.
    EXPECT_EQ(g2p.phonemize("行业"), "ㄏㄤ2ㄝ4");
    // The decided 好 stands apart: the third tones around it are no longer one run.
    EXPECT_EQ(g2p.phonemize("我好你"), "我3ㄏㄠ3ㄋㄧ3");
    const MandarinG2P withoutModel(smallDict(), std::nullopt, nullptr);
    EXPECT_EQ(withoutModel.phonemize("我好你"), "我2ㄏㄠ2ㄋㄧ3");
}

TEST_F(MandarinG2PWithModel, AFailingModelFallsBackToTheDictionary) {
    // The renamed output makes predictReadings throw. phonemize must not pass that on, but give
    // the same string as without a model.
    const MandarinG2P g2p(smallDict(), std::nullopt, model("other_output"));
    const MandarinG2P withoutModel(smallDict(), std::nullopt, nullptr);
    EXPECT_EQ(g2p.phonemize("我好你行业"), withoutModel.phonemize("我好你行业"));
}

TEST(MandarinG2P, FindsHanCharacters) {
    // The cases sit on the range edges: U+3400 opens one range and U+9FFF closes the other, while
    // U+4DC0 is one past U+4DBF. U+FF76 and U+FF85 are half-width katakana.
    const struct {
        const char* text;
        bool han;
    } cases[] = {{"abc\u4E2D", true}, {"\u3400", true}, {"\uFF76\uFF85", false},
                 {"", false},         {"\u9FFF", true}, {"\u4DC0", false}};
    for (const auto& c : cases) EXPECT_EQ(MandarinG2P::containsHanCharacters(c.text), c.han) << c.text;
}

} // namespace
} // namespace corvandeli

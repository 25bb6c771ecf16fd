/*
 * These tests cover three things: padding ids into the window, splitting text at the IPA bars, and
 * tokenizing with real files in a temporary folder. The padding and parsing tests need no files,
 * while the fixture class writes a fresh tokenizer folder for each of its tests. Most checks
 * compare only the real ids, with the padding cut off.
 */
#include "audio/tts/magpie/MagpieTokenizer.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/MagpieIpaOverride.hpp"
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace O = MagpieIpaOverride;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;
using Ids = std::vector<int32_t>;

constexpr int32_t kEos = 99;

// Takes the first realLength ids, so the expected lists need not spell out the zeros that fill the
// window.
Ids realIds(const MagpieTokenizedText& text) {
    return {text.paddedIds.begin(), text.paddedIds.begin() + text.realLength};
}

TEST(MagpieTokenizerTest, TheWindowIsPaddedAndMasked) {
    // The constructor only stores the path, and padTokenIds() never opens it, so a folder that
    // does not exist will do.
    const MagpieTokenizer tokenizer("/nonexistent", kEos);
    const auto empty = tokenizer.padTokenIds({});
    EXPECT_EQ(empty.realLength, 1);
    EXPECT_EQ(empty.paddedIds.size(), 256u);
    EXPECT_EQ(empty.paddedIds[0], kEos);
    EXPECT_EQ(empty.paddedIds[1], 0);
    EXPECT_EQ(empty.mask[0], 1.0f);
    EXPECT_EQ(empty.mask[1], 0.0f);

    EXPECT_EQ(realIds(tokenizer.padTokenIds({5, kEos})), Ids({5, kEos}));
    EXPECT_EQ(realIds(tokenizer.padTokenIds({5, 6})), Ids({5, 6, kEos}));

    // 255 ids leave exactly one place, which the end-of-text id takes, so no zero remains in the
    // mask.
    const auto full = tokenizer.padTokenIds(Ids(255, 7));
    EXPECT_EQ(full.realLength, 256);
    EXPECT_EQ(full.mask, std::vector<float>(256, 1.0f));
    // The list already ends with the end-of-text id, so nothing is appended and 256 ids just fit.
    EXPECT_EQ(tokenizer.padTokenIds(Ids(256, kEos)).realLength, 256);

    // The same length without that ending grows to 257. The error carries the grown count, not the
    // caller's 256.
    const auto error = thrown<MagpieError>([&] { (void)tokenizer.padTokenIds(Ids(256, 7)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::textTooLong);
    EXPECT_EQ(error->number(), 257);
    EXPECT_EQ(error->secondNumber(), 256);
    EXPECT_STREQ(error->what(), "Text produced 257 tokens; Magpie accepts at most 256.");
}

TEST(MagpieIpaOverrideTest, BarsMarkIpaTokens) {
    struct Case {
        const char* text;
        std::vector<O::Segment> segments;
    };
    // Bars with nothing or only blanks between them yield no segment, yet still split the text
    // around them. A bar without a partner stays in the text, at the head of a segment of its own.
    const Case cases[] = {
        {"", {}},
        {"plain text", {O::TextSegment{"plain text"}}},
        {"Say |h ə l oʊ| twice",
         {O::TextSegment{"Say "}, O::IpaSegment{{"h", "ə", "l", "oʊ"}}, O::TextSegment{" twice"}}},
        {"a||b", {O::TextSegment{"a"}, O::TextSegment{"b"}}},
        {"a| \t |b", {O::TextSegment{"a"}, O::TextSegment{"b"}}},
        {"a|b c", {O::TextSegment{"a"}, O::TextSegment{"|b c"}}},
        {"|x|", {O::IpaSegment{{"x"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(O::parse(c.text), c.segments) << c.text;
}

class MagpieTokenizerFilesTest : public ::testing::Test {
protected:
    void SetUp() override { testing::writeMagpieTokenizerFiles(folder.path()); }
    [[nodiscard]] fs::path tokenizerFolder() const { return folder.path() / "tokenizer"; }
    TemporaryFolder folder;
};

TEST_F(MagpieTokenizerFilesTest, TheOverrideIsHonouredOnlyWhenAllowed) {
    MagpieTokenizer tokenizer(tokenizerFolder(), kEos);
    // Left at its defaults, which must allow the override for the first check to hold. There the
    // text segment "hello " accounts for 6, 7, 8, 9, 1, 1 and the bars for 10, 11.
    MagpieSynthesisOptions on;
    MagpieSynthesisOptions off;
    off.allowIpaOverride = false;
    // Fixture ids: " " 1, "h" 6, "ə" 7, "l" 8, "oʊ" 9, "w" 10, "ɝ" 11, "d" 12.
    EXPECT_EQ(realIds(tokenizer.tokenize("hello |w ɝ|", MagpieLanguage::english, on)),
              Ids({6, 7, 8, 9, 1, 1, 10, 11, kEos}));
    // Off: the bars are looked up as characters (none has an id) and the letters spelled out.
    const auto plain = realIds(tokenizer.tokenize("|d|", MagpieLanguage::english, off));
    // The 17 tokens take ids 1 to 17, so "A" is 18 and "D", three further on, is 21.
    EXPECT_EQ(plain, Ids({1 + 17 + 3, kEos})); // "D": the capital letters follow the 17 tokens

    // "h" is known and "ʒ" is not; one unknown token fails the whole call rather than being
    // skipped.
    const auto error =
        thrown<MagpieError>([&] { (void)tokenizer.tokenize("hello |h ʒ|", MagpieLanguage::english, on); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::invalidConstants);
    EXPECT_STREQ(error->what(), "Magpie constants invalid: IPA override token 'ʒ' is not in en token2id map");
}

TEST_F(MagpieTokenizerFilesTest, AFailedLoadIsTriedAgain) {
    MagpieTokenizer tokenizer(tokenizerFolder(), kEos);
    const auto hindi = tokenizerFolder() / "hindi_chartokenizer_token2id.json";
    const auto error = thrown<MagpieError>([&] { (void)tokenizer.tokenizer(MagpieLanguage::hindi); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MagpieError::Kind::tokenizerDataMissing);
    EXPECT_STREQ(
        error->what(),
        "Tokenizer data missing for hindi_chartokenizer_token2id: hindi_chartokenizer_token2id.json");
    // The temporary stream is closed at the end of this statement, so the complete file is on disk
    // before the next line loads it.
    std::ofstream(hindi) << "{\"\xE0\xA4\x95\": 4}";
    EXPECT_EQ(realIds(tokenizer.tokenize("\xE0\xA4\x95", MagpieLanguage::hindi, {})), Ids({4, kEos}));
    // Loaded once: the file is not read again.
    fs::remove(hindi);
    EXPECT_EQ(realIds(tokenizer.tokenize("\xE0\xA4\x95", MagpieLanguage::hindi, {})), Ids({4, kEos}));
}

} // namespace
} // namespace corvandeli

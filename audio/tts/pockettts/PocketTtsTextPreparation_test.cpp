/*
 * Pins the text preparation with tables of inputs and exact expected outputs, each row traced by
 * its own text so a failure names it. The cutting tests run from sentences and clauses to whole
 * chunks under a token budget, sharing one character-level tokenizer whose counts can be worked
 * out by hand. The remaining tests take the later steps separately: the prepared text with its
 * margin, the frame budget and the embedding rows. No step feeds another here, so each test can
 * fail alone.
 */
#include "audio/tts/pockettts/PocketTtsTextPreparation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/testing/SentencePieceModelWriter.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace S = PocketTtsSynthesizer;
using Texts = std::vector<std::string>;

// One token per character plus the leading boundary, so budgets are easy to follow.
const SentencePieceTokenizer& tokenizer() {
    // Built on the first call and then shared, so the tests that need it use the same model.
    static const SentencePieceTokenizer instance(testing::characterModel());
    return instance;
}

TEST(PocketTtsTextPreparation, SplitsSentencesAndClauses) {
    // The clause table below reuses this type; there the `sentences` field holds the expected
    // clauses.
    struct Case {
        const char* text;
        Texts sentences;
    };
    // A point cuts only where the row shows a new element: "3.5" stays whole because a digit
    // follows, "Dr." because it is an abbreviation, "J." because it is a single capital. "A.B."
    // does cut, since its last word is longer than one letter.
    const Case sentences[] = {
        {"Dr. Smith arrived. It was 3.5 km.", {"Dr. Smith arrived.", "It was 3.5 km."}},
        {"J. Doe left.", {"J. Doe left."}},
        {"He left. she stayed.", {"He left.", "she stayed."}},
        {"Wow! Really? Yes", {"Wow!", "Really?", "Yes"}},
        {"We met the Rev. Green, etc. and left.", {"We met the Rev. Green, etc. and left."}},
        {"a. b.", {"a.", "b."}}, // a lower-case single letter is no initial
        {"  Spaced out.   ", {"Spaced out."}},
        {"", {}},
        // The last word is what stands after the last blank once leading white space is gone.
        {"\u3000Dr. Who. Yes.", {"Dr. Who.", "Yes."}},
        {"\tJ. Doe left.", {"J. Doe left."}},
        {"Ask Dr . Who.", {"Ask Dr . Who."}},
        {"Ask Dr\t. Who.", {"Ask Dr\t.", "Who."}},
        {"See x\u3000Dr. Who.", {"See x\u3000Dr.", "Who."}},
        {"\u00C9. Durand came.", {"\u00C9. Durand came."}},
        {"E\u0301. Durand came.", {"E\u0301. Durand came."}},
        {"1.2.3.4 and 5.6. End.", {"1.2.3.4 and 5.6.", "End."}},
        {"A.B. Cole left.", {"A.B.", "Cole left."}},
    };
    for (const auto& c : sentences) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S::splitSentences(c.text), c.sentences);
    }
    // A mark stays at the end of the clause it closes. A comma between two digits does not cut, so
    // "1,000" survives, while "x,1" is cut because only one side is a digit.
    const Case clauses[] = {
        {"1,000 people, maybe more", {"1,000 people,", "maybe more"}},
        {"a; b: c", {"a;", "b:", "c"}},
        {",a", {",", "a"}},
        {"a,", {"a,"}},
        {"x,1", {"x,", "1"}},
    };
    for (const auto& c : clauses) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S::splitClauses(c.text), c.sentences);
    }
}

TEST(PocketTtsTextPreparation, ChunksFitTheBudgetWhereTheTextAllows) {
    struct Case {
        const char* text;
        int64_t maxTokens;
        Texts chunks;
    };
    // Spaces count as characters. With a budget of 12, "Aa bb." costs 6 + 1 = 7 tokens, but joined
    // with " Cc dd." it would cost 14, so the two part. "Ee ff gg hh" costs exactly 12 and still
    // fits.
    const Case cases[] = {
        {"One. Two. Three.", 50, {"One. Two. Three."}},
        {"", 50, {""}},
        {" \n\t ", 50, {""}},
        {"Aa bb. Cc dd. Ee ff gg hh ii jj kk.", 12, {"Aa bb.", "Cc dd.", "Ee ff gg hh", "ii jj kk."}},
        {"Aa bb, cc dd, ee ff gg.", 12, {"Aa bb,", "cc dd,", "ee ff gg."}},
        {"Aa. Bb. Cc dd ee.", 12, {"Aa. Bb.", "Cc dd ee."}},
        {"abcdefghij", 5, {"abcdefghij"}}, // one word over the budget stays whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S::chunkText(c.text, tokenizer(), c.maxTokens), c.chunks);
    }
    // The empty text does not even get the leading boundary, while "ab c" costs 4 + 1 = 5.
    EXPECT_EQ(S::tokenCount("", tokenizer()), 0);
    EXPECT_EQ(S::tokenCount("ab c", tokenizer()), 5);
}

TEST(PocketTtsTextPreparation, PreparesChunksForTheModel) {
    const std::string pad(8, ' ');
    struct Case {
        const char* chunk;
        std::string text;
        int64_t eosMargin;
    };
    // The word count picks the padding and margin: four words are padded with margin 3, five are
    // not and get 1. Text that is blank or only marks ends up as bare padding, without an added
    // point. Upper-casing may lengthen the text, as the sharp s turning into "SS" shows.
    const Case cases[] = {
        {"hello world", pad + "Hello world.", 3},
        {"  one two three four five  ", "One two three four five.", 1},
        {"one two three four", pad + "One two three four.", 3},
        {"wait,;", pad + "Wait.", 3},
        {"", pad, 3},
        {" \n ", pad, 3},
        {"a\n\n b\t\u00A0c", pad + "A b c.", 3},
        {"\u00E9lan vital", pad + "\u00C9lan vital.", 3},
        {"\u00DFig", pad + "SSig.", 3},
        {"Done!", pad + "Done!", 3},
        {"why?", pad + "Why?", 3},
        {"1 2 3 4 5,", "1 2 3 4 5.", 1},
        {"so,;:,,", pad + "So.", 3},
        {",,,", pad, 3},
        // A mark that a prepended concatenation mark joins is no mark of its own: it stays.
        {"a\u0600,", pad + "A\u0600,.", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        const auto [text, margin] = S::prepareText(c.chunk);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(margin, c.eosMargin);
    }
}

TEST(PocketTtsTextPreparation, FinishesLongRunsOfPointsAndMarks) {
    // Each point or mark costs a look at the text gathered so far when it is read again every
    // time; these take minutes then.
    std::string points;
    // Every point but the last has a digit after it, so all 200,000 characters must come back as
    // one sentence.
    for (int i = 0; i < 100'000; ++i) points += "1.";
    EXPECT_EQ(S::splitSentences(points), Texts{points});

    const auto [text, margin] = S::prepareText("well" + std::string(200'000, ','));
    EXPECT_EQ(text, std::string(8, ' ') + "Well.");
    EXPECT_EQ(margin, 3);
}

TEST(PocketTtsTextPreparation, FrameBudgetFollowsTheRawWords) {
    // Worked through: (0 + 2) x 12.5 = 25, and one word gives 37.5, cut to 37. The double space in
    // "a  b" adds no word, so the result is 50.
    EXPECT_EQ(S::maxFrames(""), 25);
    EXPECT_EQ(S::maxFrames("one"), 37);
    EXPECT_EQ(S::maxFrames("a  b"), 50);
    EXPECT_EQ(S::maxFrames("1 2 3 4 5 6 7 8 9 10"), 150);
}

TEST(PocketTtsTextPreparation, EmbedsRowsAndClampsIdsOutsideTheTable) {
    std::vector<float> table(3 * 1024);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The whole part is the row number and the column adds at most 0.1023, so a value shows
        // which row it came from.
        table[i] = static_cast<float>(i / 1024) + static_cast<float>(i % 1024) * 1e-4F;
    }
    // Of rows 0 to 2, id -3 clamps up to 0 and id 8 down to 2; ids 1 and 2 are taken as they are.
    const std::vector<int32_t> ids = {1, -3, 8, 2};
    const auto rows = S::embedTokens(ids, table);
    ASSERT_EQ(rows.size(), 4U);
    const int expectedRows[] = {1, 0, 2, 2};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 1024U);
        EXPECT_EQ(rows[i].front(), static_cast<float>(expectedRows[i]));
        // The last column proves that the copy runs to the end of the right row, not just that it
        // starts there.
        EXPECT_EQ(rows[i].back(), table[static_cast<std::size_t>(expectedRows[i]) * 1024 + 1023]);
    }
    EXPECT_TRUE(S::embedTokens({}, table).empty());

    // A table without a whole row has nothing to clamp to.
    const std::vector<float> tooSmall(1023);
    const auto error =
        platform::testing::thrown<PocketTTSError>([&] { (void)S::embedTokens(ids, tooSmall); });
    // Stops the test here when nothing was thrown, so the next line never reads an empty result.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
}

} // namespace
} // namespace corvandeli

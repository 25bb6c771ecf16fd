/*
 * Checks the text preprocessor as a whole chain and also step by step, with the verbalization
 * passes, ranges, inline overrides and merge called directly. Many tests are tables of input and
 * expected output walked by one loop, which attaches the input or a case name to a failure.
 * Calling a step directly matters where another pass would change the same text first. The test on
 * long texts has no time limit of its own; a step whose work grows with the square of the length
 * shows by running very long.
 */
#include "audio/tts/g2p/TtsTextPreprocessor.hpp"

#include <gtest/gtest.h>

#include "audio/tts/g2p/TtsVerbalization.hpp"

namespace corvandeli {
namespace {

struct Row {
    const char* input;
    const char* expected;
};

// Each row goes through the whole chain, so an expected text can be the work of several passes:
// "$5-$10" becomes "$5 to $10" as a range, and then money turns both amounts into words. Rows that
// come back unchanged fix the limits, such as numbers too long to be spelled out.
TEST(TtsTextPreprocessorTest, WritesOutNumbersMoneyTimesUnitsAndAbbreviations) {
    const Row rows[] = {
        {"", ""},
        {"“Hi” and ‘it’s’", "\"Hi\" and 'it's'"},
        // digit groups and ranges
        {"1,234 apples, pears", "one thousand two hundred thirty-four apples, pears"},
        {"1,000,000", "one million"},
        {"1,2,3", "one,two,three"},
        {"1,000 and 2,000", "one thousand and two thousand"},
        {"5-10", "five to ten"},
        {"$5-$10", "five dollars to ten dollars"},
        // money
        {"$1", "one dollar"},
        {"$3.05", "three dollars and five cents"},
        {"$5.00", "five dollars"},
        {"€0.99", "zero euros and ninety-nine cents"},
        {"£1.01", "one pound and one pence"},
        {"$1.5", "one dollar and fifty cents"},
        {"$5 million", "five million dollars"},
        {"$5.5 million", "five point five million dollars"},
        {"$99999999999999999999", "$99999999999999999999"},
        // clock times
        {"3:00", "three o'clock"},
        {"3:05", "three oh five"},
        {"12:30", "twelve thirty"},
        {"13:00", "thirteen:zero"},
        // decimals
        {"3.14", "three point one four"},
        {"10.05", "ten point zero five"},
        {"a .5", "a .five"},
        // units
        {"5kg", "five kilograms"},
        {"1 kg", "one kilogram"},
        {"One kg", "One kilogram"},
        {"2.5kg", "two point five kilograms"},
        {"5 lbs", "five pounds"},
        {"1 lb", "one pound"},
        {"3 ft", "three feet"},
        {"20°C", "twenty degrees Celsius"},
        {"2 fl oz", "two fluid ounces"},
        {"2 in the box", "two inches the box"},
        // abbreviations
        {"vs. Smith", "versus Smith"},
        {"Dr. Who and DR. Who", "Doctor Who and Doctor Who"},
        {"ST. Louis", "Saint Louis"},
        {"and so on etc.", "and so on etcetera"},
        // integers
        {"2024", "two thousand twenty-four"},
        {"007", "seven"},
        {"1234567890123456789012345", "1234567890123456789012345"},
        // bracket annotations
        {"[tomato](təˈmeɪtoʊ)", "təˈmeɪtoʊ"},
        {"[see](below)", "below"},
        {"[word](x)", "x"},
        {"[ ](/x/)", "[ ](/x/)"},
        {"[word](/ /)", "[word](/ /)"},
    };
    for (const auto& row : rows) {
        const auto result = TtsTextPreprocessor::preprocess(row.input);
        EXPECT_EQ(result.text, row.expected) << row.input;
        // Holds for the bracket rows too: "[word](x)" is reduced to its content, and "[word](/ /)"
        // has no phonemes, so neither yields an override.
        EXPECT_TRUE(result.phoneticOverrides.empty()) << row.input;
    }
}

// Alone, a pass shows what it leaves to others: times give "9 oh 7" with the digits still in
// place, since spelling out integers is a separate step.
TEST(TtsTextPreprocessorTest, VerbalisationPassesOnTheirOwn) {
    using namespace TtsVerbalization;
    EXPECT_EQ(normalizeCurrency("$5 million"), "five million dollars");
    EXPECT_EQ(normalizeCurrency("$1.505"), "one dollar and fifty cents");
    EXPECT_EQ(normalizeTimes("at 9:07, 10:45 and 09:00"), "at 9 oh 7, 10 45 and 09:00");
    EXPECT_EQ(normalizeDecimals("2.5°C"), "2.5°C");
    EXPECT_EQ(normalizeUnits("1.0 kg and two point five kg", massUnits()),
              "1.0 kilogram and two point five kilograms");
    // A number word of one in any letter case takes the singular, and the word itself is kept as
    // written.
    EXPECT_EQ(normalizeUnits("ONE kg", massUnits()), "ONE kilogram");
    // "fl oz" is not in the mass table, so it waits for the volume table tested next.
    EXPECT_EQ(normalizeUnits("five KG, 3 kg and 1.5 fl oz", massUnits()),
              "five kilograms, 3 kilograms and 1.5 fl oz");
    EXPECT_EQ(normalizeUnits("1.5 fl oz", volumeUnits()), "1.5 fluid ounces");
    EXPECT_EQ(expandAbbreviations("e.g. this, i.e. that; exg. stays"),
              "for example this, that is that; exg. stays");
    EXPECT_EQ(spellOutIntegers("9223372036854775808 and 42"), "9223372036854775808 and forty-two");
}

TEST(TtsTextPreprocessorTest, RangesReadTheirDashAsTo) {
    // The last row is written as two literals because a hex escape takes in every hex digit that
    // follows it: "\xFF1" in one piece would be read as a single, too large escape. Its bad byte
    // comes back as the replacement character, and the range after it is still found.
    const Row rows[] = {
        {"1-2-3", "1 to 2-3"},
        {"12$34-5", "12$34 to 5"},
        {"$-5", "$-5"},
        {"5$-3", "5$-3"},
        {"1-$2x", "1 to $2x"},
        {"\u0663-\u0664", "\u0663 to \u0664"},
        {"1--2", "1--2"},
        {"a1-2b", "a1 to 2b"},
        {"\xFF"
         "1-2",
         "\uFFFD1 to 2"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(TtsTextPreprocessor::expandNumericRanges(row.input), row.expected) << row.input;
}

// The blanks between the number words and the unit, of whatever kind and number, become one space,
// while blanks inside the number run stay. "someone" and "teen" are not number words by
// themselves, so the unit after them is left alone.
TEST(TtsTextPreprocessorTest, SpelledUnitsFollowAWholeRunOfNumberWords) {
    using namespace TtsVerbalization;
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"one two  kg", "one two kilograms"},
        {"ONE\tKG.", "ONE kilogram."},
        {"twenty one\n\nkg", "twenty one kilograms"},
        {"x-one kg", "x-one kilogram"},
        {"someone kg", "someone kg"},
        {"one kgs", "one kgs"},
        {"fourteen kg and four teen kg", "fourteen kilograms and four teen kg"},
        {"one two t three four t", "one two tons three four tons"},
        {"one two three", "one two three"},
        {"one two kg kg", "one two kilograms kg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Every row uses the mass table, where "t" stands for tons; that "three" also starts with
        // a "t" must not cut the run of number words short.
        EXPECT_EQ(normalizeUnits(c.input, massUnits()), c.output);
    }
}

TEST(TtsTextPreprocessorTest, ReadsInlineOverrides) {
    auto result = TtsTextPreprocessor::preprocess("Say [hello](/həˈloʊ/) now");
    EXPECT_EQ(result.text, "Say hello now");
    ASSERT_EQ(result.phoneticOverrides.size(), 1U);
    const auto& hello = result.phoneticOverrides[0];
    EXPECT_EQ(hello.wordIndex, 1);
    EXPECT_EQ(hello.word, "hello");
    EXPECT_EQ(hello.raw, "həˈloʊ");
    EXPECT_EQ(hello.tokens, std::vector<std::string>{"həˈloʊ"});
    // One entry for each Unicode scalar, so the stress mark stands as an entry of its own.
    EXPECT_EQ(hello.scalarTokens, (std::vector<std::string>{"h", "ə", "ˈ", "l", "o", "ʊ"}));

    result = TtsTextPreprocessor::preprocess("[New York](/nuː jɔɹk/) [is](/ɪz/) big");
    EXPECT_EQ(result.text, "New York is big");
    ASSERT_EQ(result.phoneticOverrides.size(), 2U);
    EXPECT_EQ(result.phoneticOverrides[0].tokens, (std::vector<std::string>{"nuː", "jɔɹk"}));
    // Entries 0 to 2 are "n", "u" and "ː"; the blank between the two words is kept as entry 3,
    // although `tokens` splits on it.
    EXPECT_EQ(result.phoneticOverrides[0].scalarTokens[3], " ");
    // "New York" takes up the indices 0 and 1, so the next override starts at 2.
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 2);

    result = TtsTextPreprocessor::preprocess("abc[def](/dɛf/)");
    EXPECT_EQ(result.text, "abcdef");
    ASSERT_EQ(result.phoneticOverrides.size(), 1U);
    // The open word "abc" is counted before the override, which gives index 1 although the text
    // reads as the single word "abcdef".
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 1);

    // Digits inside the brackets are words by the time the override is read.
    result = TtsTextPreprocessor::preprocess("[2](/tuː/)");
    EXPECT_EQ(result.text, "two");
    ASSERT_EQ(result.phoneticOverrides.size(), 1U);
    EXPECT_EQ(result.phoneticOverrides[0].word, "two");

    // A bracketed word beyond step 10's limit is still an override.
    const std::string longWord(300, 'a');
    result = TtsTextPreprocessor::preprocess("[" + longWord + "](/a/)");
    EXPECT_EQ(result.text, longWord);
    EXPECT_EQ(result.phoneticOverrides.size(), 1U);
}

TEST(TtsTextPreprocessorTest, SsmlOverridesFollowTheirWordThroughLaterPasses) {
    // "$5" is one word in the SSML text and two in the final one.
    const auto result = TtsTextPreprocessor::preprocess(
        "I paid $5 for a <phoneme ph=\"təˈmɑːtoʊ\">tomato</phoneme> [now](/naʊ/)");
    EXPECT_EQ(result.text, "I paid five dollars for a tomato now");
    ASSERT_EQ(result.phoneticOverrides.size(), 2U);
    EXPECT_EQ(result.phoneticOverrides[0].word, "tomato");
    // Numbered 5 in the SSML text, after "I", "paid", "$5", "for" and "a". The amount then grows
    // into "five dollars", and the merge moves the override to 6.
    EXPECT_EQ(result.phoneticOverrides[0].wordIndex, 6);
    EXPECT_EQ(result.phoneticOverrides[1].word, "now");
    // Read from the final text, so this index needs no moving.
    EXPECT_EQ(result.phoneticOverrides[1].wordIndex, 7);
}

// Uses the extraction step directly, because through `preprocess` a row like "[a](p/)" would lose
// its brackets to the annotation pass before it got here. Rows whose slash carries a combining
// mark stay unchanged, since slash and mark together form one different character.
TEST(TtsTextPreprocessorTest, InlineOverridesNeedAWordAndPhonemesBetweenSlashes) {
    const struct {
        const char* input;
        const char* text;
        std::vector<std::string> raws;
    } cases[] = {
        {"[a]( /p/ ) b", "a b", {"p"}},
        {"[](/p/)", "[](/p/)", {}},
        {"[a](/ \n /)", "[a](/ \n /)", {}},
        {"[a](p/) [b](/q)", "[a](p/) [b](/q)", {}},
        {"[a] (/p/)", "[a] (/p/)", {}},
        {"[a](/p/\u0301)", "[a](/p/\u0301)", {}},
        {"[a](/\u0301p/)", "[a](/\u0301p/)", {}},
        // An override reads up to the first ")": a later "[" inside it is part of its phonemes.
        {"[a](/x [b](/y/) c", "a c", {"x [b](/y"}},
        {"[a](x [b](/y/) c", "[a](x b c", {"y"}},
        {"[](/x [](/y [b](/z/) e", "[](/x [](/y b e", {"z"}},
        {"[a](/x [b](/y [c](/z  )", "[a](/x [b](/y [c](/z  )", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto [text, overrides] = TtsTextPreprocessor::extractPhoneticOverrides(c.input);
        EXPECT_EQ(text, c.text);
        std::vector<std::string> raws;
        for (const auto& o : overrides) raws.push_back(o.raw);
        // Comparing the raw phonemes in order checks both how many overrides were found and which
        // brackets they came from.
        EXPECT_EQ(raws, c.raws);
    }
}

// The first six rows move: in "a b a c a" the "a" at 2 is the second of its kind, and the second
// "a" of the final text stands at 5. The last four keep their index, because it lies past the
// text, another word stands there, the third "a" has no counterpart left, or "!" contains no word.
TEST(TtsTextPreprocessorTest, MergeFindsEachSsmlOverridesOccurrenceInTheFinalText) {
    const struct {
        const char* name;
        const char* ssmlText;
        const char* finalText;
        int64_t index;
        const char* word;
        int64_t expected;
    } cases[] = {
        {"first of three", "a b a c a", "x a y b z a c a", 0, "a", 1},
        {"second of three", "a b a c a", "x a y b z a c a", 2, "a", 5},
        {"third of three", "a b a c a", "x a y b z a c a", 4, "a", 7},
        {"another word", "a b a c a", "x a y b z a c a", 1, "b", 3},
        {"two words", "a b a c a", "x a y b z a c a", 3, "c a", 6},
        {"canonically equal", "a e\u0301", "x a \u00E9", 1, "\u00E9", 2},
        {"beyond the text", "a b", "x a b", 5, "a", 5},
        {"another word at the index", "a b", "x a b", 1, "a", 1},
        {"occurrence gone", "a a a", "a x", 2, "a", 2},
        {"no words", "a b", "x a b", 0, "!", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TtsPhoneticOverride o{
            .wordIndex = c.index, .tokens = {"p"}, .scalarTokens = {}, .raw = "p", .word = c.word};
        // With no inline overrides the merged list is just the SSML one, so the index seen is the
        // result of the move alone.
        const auto merged = TtsTextPreprocessor::mergePhoneticOverrides({o}, c.ssmlText, {}, c.finalText);
        ASSERT_EQ(merged.size(), 1U);
        EXPECT_EQ(merged[0].wordIndex, c.expected);
    }
}

TEST(TtsTextPreprocessorTest, FinishesLongTextsOfOverrides) {
    // Work once per override over the whole text takes minutes on these.
    std::string elements;
    std::string words;
    for (int i = 0; i < 20'000; ++i) {
        elements += "<phoneme ph='p'>w</phoneme> ";
        words += i == 0 ? "w" : " w";
    }
    const auto result = TtsTextPreprocessor::preprocess(elements);
    // Each element is followed by a blank, and the last one stays at the end of the text.
    EXPECT_EQ(result.text, words + " ");
    ASSERT_EQ(result.phoneticOverrides.size(), 20'000U);
    for (std::size_t i = 0; i < result.phoneticOverrides.size(); ++i)
        ASSERT_EQ(result.phoneticOverrides[i].wordIndex, static_cast<int64_t>(i));

    // A long number, and a long run of number words before a word that starts like a unit.
    const std::string digits(300'000, '4');
    // Too large to be spelled out, so the digits come back unchanged; what matters is that the
    // passes get through a run this long.
    EXPECT_EQ(TtsTextPreprocessor::preprocess(digits).text, digits);
    std::string numberWords;
    for (int i = 0; i < 3'000; ++i) numberWords += "one two three four five six seven eight nine zero ";
    numberWords += "tons";
    EXPECT_EQ(TtsTextPreprocessor::preprocess(numberWords).text, numberWords);

    std::string unfinished;
    // All these brackets share the one ")" at the end, and the last filled character before it is
    // "x" and not "/". Each bracket is therefore refused by the check on the content's ends,
    // without the long content being put together 50,000 times.
    for (int i = 0; i < 50'000; ++i) unfinished += "[a](/x ";
    unfinished += ")";
    const auto [text, overrides] = TtsTextPreprocessor::extractPhoneticOverrides(unfinished);
    EXPECT_EQ(text, unfinished);
    EXPECT_TRUE(overrides.empty());
}

// Both texts are "a b c", so no index moves and the order seen comes from the merge alone: the
// SSML override at 1, then the inline one at 1, then the SSML one at 2, which is left over after
// the inline list has ended.
TEST(TtsTextPreprocessorTest, MergeOrdersSsmlFirstOnEqualIndices) {
    const TtsPhoneticOverride ssml{
        .wordIndex = 1, .tokens = {"a"}, .scalarTokens = {}, .raw = "a", .word = "b"};
    const TtsPhoneticOverride inlineOverride{
        .wordIndex = 1, .tokens = {"x"}, .scalarTokens = {}, .raw = "x", .word = "b"};
    const TtsPhoneticOverride later{
        .wordIndex = 2, .tokens = {"y"}, .scalarTokens = {}, .raw = "y", .word = "c"};
    const auto merged =
        TtsTextPreprocessor::mergePhoneticOverrides({ssml, later}, "a b c", {inlineOverride}, "a b c");
    ASSERT_EQ(merged.size(), 3U);
    EXPECT_EQ(merged[0].raw, "a");
    EXPECT_EQ(merged[1].raw, "x");
    EXPECT_EQ(merged[2].raw, "y");
}

} // namespace
} // namespace corvandeli

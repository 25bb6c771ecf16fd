/*
 * Runs the SSML processor on short inputs and compares the spoken text and the overrides, then
 * checks the tag parser's order and the word counting beneath them. The word rule is tested
 * directly because override indices depend on it: the processor hands it byte offsets and stores
 * the numbers it gets back. Most cases sit in tables whose rows are named in a failure message by
 * SCOPED_TRACE.
 */
#include "audio/tts/g2p/SSMLProcessor.hpp"

#include <gtest/gtest.h>

#include "audio/tts/g2p/TtsWordRule.hpp"

namespace corvandeli {
namespace {

TEST(SSMLProcessor, ReplacesElementsAndLeavesOtherMarkup) {
    // In the row with a say-as inside a sub, the outer element does not match because its content
    // must run straight to a closing tag; it stays as written while the inner one is replaced.
    // Content may span lines, as the last row shows.
    const struct {
        const char* name;
        const char* input;
        const char* text;
    } cases[] = {
        {"no markup", "Plain text & more", "Plain text & more"},
        {"sub", "Call the <sub alias=\"World Wide Web Consortium\">W3C</sub> now",
         "Call the World Wide Web Consortium now"},
        {"capital names", "<SUB ALIAS='x'>y</SUB>", "x"},
        {"say-as", "Room <say-as interpret-as=\"ordinal\">3</say-as>", "Room third"},
        {"say-as with format", "<say-as interpret-as=\"date\" format=\"dmy\">1/2/2020</say-as>",
         "first February twenty twenty"},
        {"say-as of a decimal", "<say-as interpret-as=\"cardinal\">3.5</say-as>", "three point five"},
        {"phoneme without ph", "<phoneme alphabet=\"ipa\">x</phoneme>",
         "<phoneme alphabet=\"ipa\">x</phoneme>"},
        {"say-as without interpret-as", "<say-as format=\"y\">2000</say-as>",
         "<say-as format=\"y\">2000</say-as>"},
        {"self-closing and root", "<speak>a<break time=\"1s\"/></speak>",
         "<speak>a<break time=\"1s\"/></speak>"},
        {"say-as inside sub", "<sub alias=\"x\">a <say-as interpret-as=\"digits\">12</say-as></sub>",
         "<sub alias=\"x\">a one two</sub>"},
        {"unclosed", "<sub alias=\"x\">y", "<sub alias=\"x\">y"},
        {"content over lines", "<sub alias=\"a\">b\nc</sub>", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text);
        // Sub and say-as change the text without adding overrides, and a phoneme element without
        // its "ph" value adds none either.
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessor, MakesOverridesNumberedByWordInTheResult) {
    const auto result = SSMLProcessor::process(
        "Say <phoneme alphabet=\"ipa\" ph=\"ɛks\">x</phoneme> and <phoneme ph='w aɪ'>y</phoneme>");
    // The words count from 0: Say, x, and, y, which puts the two overrides at 1 and 3.
    EXPECT_EQ(result.text, "Say x and y");
    ASSERT_EQ(result.phoneticOverrides.size(), 2U);
    // The fields are the word index, the tokens split at spaces, the single scalars, the value as
    // written and the word.
    EXPECT_EQ(result.phoneticOverrides[0], (TtsPhoneticOverride{1, {"ɛks"}, {"ɛ", "k", "s"}, "ɛks", "x"}));
    // The space separates tokens in the first list but is an entry of its own in the second.
    EXPECT_EQ(result.phoneticOverrides[1],
              (TtsPhoneticOverride{3, {"w", "aɪ"}, {"w", " ", "a", "ɪ"}, "w aɪ", "y"}));
}

TEST(SSMLProcessor, CountsWordsAfterEveryReplacementToTheLeft) {
    // Indices refer to the finished text, not the source: "12" is spoken as two words, which moves
    // "go" to index 2, while "a b c" shrinks to "A" and leaves it at 1. The apostrophe in "don't"
    // closes no word, otherwise "stop" would be at 2.
    const struct {
        const char* name;
        const char* input;
        const char* text;
        int64_t wordIndex;
        const char* word;
    } cases[] = {
        {"apostrophe inside a word", "don't <phoneme ph=\"stɑp\">stop</phoneme>", "don't stop", 1, "stop"},
        {"a say-as before it grows the text",
         "<say-as interpret-as=\"digits\">12</say-as> <phoneme ph=\"p\">go</phoneme>", "one two go", 2, "go"},
        {"a sub before it shrinks the text", "<sub alias=\"A\">a b c</sub> <phoneme ph=\"p\">go</phoneme>",
         "A go", 1, "go"},
        {"spaces around content", "x <phoneme ph=\"p\">  hi </phoneme>", "x   hi ", 1, "hi"},
        {"mixed-quote attribute", "<phoneme ph=\"tə'>the</phoneme>", "the", 0, "the"},
        {"emoji is a word", "😀 <phoneme ph=\"p\">a</phoneme>", "😀 a", 1, "a"},
        {"number is a word", "3 <phoneme ph=\"p\">a</phoneme>", "3 a", 1, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text);
        // An assertion that ends the test, because the lines below index into the list.
        ASSERT_EQ(result.phoneticOverrides.size(), 1U);
        EXPECT_EQ(result.phoneticOverrides[0].wordIndex, c.wordIndex);
        // The override's word is trimmed although the text keeps the spaces: "  hi " is stored as
        // "hi".
        EXPECT_EQ(result.phoneticOverrides[0].word, c.word);
    }
}

TEST(SSMLProcessor, KeepsAnEmptyPhonemeValue) {
    const auto result = SSMLProcessor::process("<phoneme ph=\"\">word</phoneme>");
    EXPECT_EQ(result.text, "word");
    ASSERT_EQ(result.phoneticOverrides.size(), 1U);
    // An empty "ph" still counts as present, so an override is made; it holds one empty token but
    // no scalars.
    EXPECT_EQ(result.phoneticOverrides[0], (TtsPhoneticOverride{0, {""}, {}, "", "word"}));
}

TEST(SSMLProcessor, ParsesTagsLastFirst) {
    // The sub element takes 22 bytes and one space follows, so the phoneme element starts at 23.
    const auto tags = SSMLProcessor::parseTags("<sub alias=\"a\">b</sub> <phoneme ph=\"p\">c</phoneme>");
    ASSERT_EQ(tags.size(), 2U);
    EXPECT_EQ(tags[0].range.offset, 23);
    EXPECT_TRUE(std::holds_alternative<SSMLParsedTag::Phoneme>(tags[0].type));
    // The tag names no alphabet, so this is the default.
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[0].type).alphabet, "ipa");
    EXPECT_EQ(tags[1].range, (platform::text::TextRange{0, 22}));
}

TEST(TtsWordRule, ClosesWordsAtNonWordCharacters) {
    EXPECT_EQ(ttsWordIndex("", 0), 0);
    // The index is the number of words closed before the offset. At 3 the space has not been
    // passed yet, so "one" is still open; at 4 it is closed.
    EXPECT_EQ(ttsWordIndex("one two", 3), 0);
    EXPECT_EQ(ttsWordIndex("one two", 4), 1);
    // Two spaces in a row close one word, not two.
    EXPECT_EQ(ttsWordIndex("one  two ", 9), 2);
    // An offset past the end counts as the end: "rock" and "n" are closed and "roll" is still
    // open, which gives 2. With U+02BC below, "rock" and "n" stay one word, which gives 1.
    EXPECT_EQ(ttsWordIndex("rock\u2019n roll", 100), 2); // U+2019 is no apostrophe-like character
    EXPECT_EQ(ttsWordIndex("rock\u02BCn roll", 100), 1);
    EXPECT_TRUE(isTtsWordCharacter("é"));
    EXPECT_TRUE(isTtsWordCharacter("½"));
    EXPECT_FALSE(isTtsWordCharacter("-"));
}

TEST(TtsWordRule, CountsManyOffsetsInOnePassAsOneAtATime) {
    // Offsets at every scalar, some inside a character: before a combining mark, inside an emoji
    // sequence, after an apostrophe that a mark later joins.
    const char* const texts[] = {
        "don't stop",       "a\u0301b c", "x '\u0301 y", "\U0001F44D\U0001F3FD ok", " \U0001F3FB a b",
        "rock\u2019n roll", "",           "one  two ",
    };
    for (const std::string text : texts) {
        SCOPED_TRACE(text);
        std::vector<int64_t> offsets;
        // Bytes of the form 10xxxxxx continue a character and are skipped, so the text of "a",
        // U+0301, "b c" yields the offsets 0, 1, 3, 4, 5 and the end, 6.
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                offsets.push_back(static_cast<int64_t>(i));
        // An offset beyond the text, which also keeps the list ascending, as the processor's
        // positions are.
        offsets.push_back(static_cast<int64_t>(text.size()) + 5);
        const auto indices = ttsWordIndices(text, offsets);
        ASSERT_EQ(indices.size(), offsets.size());
        // Counting one offset at a time is the reference here, so a difference points at state
        // carried along in the single pass.
        for (std::size_t i = 0; i < offsets.size(); ++i)
            EXPECT_EQ(indices[i], ttsWordIndex(text, offsets[i])) << "at " << offsets[i];
    }
}

} // namespace
} // namespace corvandeli

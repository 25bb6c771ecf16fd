/*
 * Checks the custom lexicon from parsing to lookup: which entries a text yields, which message and
 * line number a bad line yields, which form of a word wins, and how merged lexicons override each
 * other. Parsing is compared through the raw entries, while precedence is observed through
 * phonemes, which also exercises the derived maps. Only the merging test touches the disk, inside
 * a temporary folder.
 */
#include "audio/tts/kokoro/TtsCustomLexicon.hpp"

#include <gtest/gtest.h>

#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;
using Tokens = std::vector<std::string>;

TEST(TtsCustomLexiconTest, ParsesLinesCommentsAndPhonemeRuns) {
    const auto lexicon = TtsCustomLexicon::fromText("# names\n"
                                                    "   # indented comment\n"
                                                    "\n"
                                                    "\thello = h \t ə  l oʊ \n"
                                                    "word # note=x\n"
                                                    "a=b=c\n"
                                                    "tomato=t\n"
                                                    "tomato=m\n"
                                                    "e\u0301t\u00e9=e\u0301\u2003x\n");
    // The "oʊ" of the input comes out as two tokens, since parsing splits by character and knows
    // nothing of diphthongs. The repeated "tomato" keeps its last line.
    const PhonemeLexicon expected{{"hello", {"h", " ", "ə", " ", "l", " ", "o", "ʊ"}},
                                  {"word # note", {"x"}},
                                  {"a", {"b", "=", "c"}},
                                  {"tomato", {"m"}},
                                  // A letter with its combining mark is one token; an em space is
                                  // white space.
                                  {"e\u0301t\u00e9", {"e\u0301", " ", "x"}}};
    EXPECT_EQ(lexicon.entries(), expected);
    // Text with nothing but comments and blanks is a valid, empty lexicon rather than a format
    // error.
    EXPECT_TRUE(TtsCustomLexicon::fromText("# only\n\n  \n").isEmpty());
}

TEST(TtsCustomLexiconTest, FormatErrorsNameTheirLineCountingEveryNewlineCharacter) {
    struct Row {
        const char* text;
        const char* message;
    };
    // In the last row, trimming the line first leaves "x =", so the part after the separator is
    // empty and is reported as missing phonemes.
    const Row rows[] = {
        {"=x", "Invalid lexicon format at line 1: empty word"},
        {"ok=a\nhello=", "Invalid lexicon format at line 2: empty phonemes for 'hello'"},
        {"ok=a\nhello", "Invalid lexicon format at line 2: missing '=' separator"},
        // CR LF yields an empty line in between.
        {"ok=a\r\nbad", "Invalid lexicon format at line 3: missing '=' separator"},
        // Other Unicode line separators cut lines too.
        {"ok=a\u2028bad", "Invalid lexicon format at line 2: missing '=' separator"},
        {"ok=a\u0085bad", "Invalid lexicon format at line 2: missing '=' separator"},
        {"x = \t ", "Invalid lexicon format at line 1: empty phonemes for 'x'"},
    };
    for (const auto& row : rows) {
        const auto error = thrown<TTSError>([&] { (void)TtsCustomLexicon::fromText(row.text); });
        // ASSERT ends the test when a row does not throw, so the checks below never read an absent
        // error.
        ASSERT_TRUE(error) << row.text;
        EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
        EXPECT_EQ(error->message(), row.message) << row.text;
    }
}

TEST(TtsCustomLexiconTest, LookupTriesExactLowerCasedThenNormalisedForms) {
    // The entries are rivals on purpose: "Apple" and "apple" share a lower-cased form that one of
    // them already has, "NASA" and "Nasa" share one that neither has, and "-" normalises to
    // nothing.
    const TtsCustomLexicon lexicon(PhonemeLexicon{{"hello", {"h"}},
                                                  {"Apple", {"A"}},
                                                  {"apple", {"a"}},
                                                  {"NASA", {"N"}},
                                                  {"Nasa", {"n"}},
                                                  {"hello's", {"s"}},
                                                  {"-", {"d"}}});
    struct Row {
        const char* word;
        std::optional<Tokens> tokens;
    };
    // "Hello’s" misses the first two forms because of its curly apostrophe and matches once that
    // becomes "'". The opening quote in "‘hello" is not among the apostrophe variants, so it is
    // dropped instead. "APPLE" finds the entry already in lower case, while "Apple" is matched as
    // written.
    const Row rows[] = {
        {"hello", Tokens{"h"}}, {"HELLO", Tokens{"h"}},  {"hello!", Tokens{"h"}},   {"Hello’s", Tokens{"s"}},
        {"APPLE", Tokens{"a"}}, {"Apple", Tokens{"A"}},  {"nasa", Tokens{"N"}},     {"-", Tokens{"d"}},
        {"--", std::nullopt},   {"‘hello", Tokens{"h"}}, {"goodbye", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(lexicon.phonemes(row.word), row.tokens) << row.word;
}

TEST(TtsCustomLexiconTest, MergingPutsTheOtherLexiconsEntriesOverAndReadsFiles) {
    platform::testing::TemporaryFolder folder;
    platform::system::writeFileAtomically(folder.path() / "a.txt", "tomato=t o\npotato=p\n");
    platform::system::writeFileAtomically(folder.path() / "b.txt", "Tomato=m\n");
    const auto first = TtsCustomLexicon::fromFile(folder.path() / "a.txt");
    const auto merged = first.merged(TtsCustomLexicon::fromText("tomato=m a"))
                            .merged(TtsCustomLexicon::fromFile(folder.path() / "b.txt"));
    EXPECT_EQ(merged.phonemes("tomato"), (Tokens{"m", " ", "a"}));
    EXPECT_EQ(merged.phonemes("Tomato"), (Tokens{"m"}));
    // "TOMATO" is no entry itself, and "tomato" and "Tomato" compete for its lower-cased form; the
    // word already in lower case wins.
    EXPECT_EQ(merged.phonemes("TOMATO"), (Tokens{"m", " ", "a"}));
    EXPECT_EQ(merged.phonemes("potato"), (Tokens{"p"}));
    // The first lexicon still gives its own tokens after two merges on top of it.
    EXPECT_EQ(first.phonemes("tomato"), (Tokens{"t", " ", "o"}));
}

} // namespace
} // namespace corvandeli

/*
 * Checks the ARPA reader and its scorer by writing small model texts into a temporary folder,
 * loading them back and comparing the tables, scores and failures with expected ones. One shared
 * text in the standard layout feeds both the parsing test and the scoring test, so a change to its
 * numbers moves the expectations of both. The remaining tests build their own input for odd lines
 * and for unreadable files, and they pin the exact wording of a warning and of the error
 * descriptions.
 */
#include "audio/asr/ctc/ARPALanguageModel.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using Entry = ARPALanguageModel::Entry;

// The model is returned by value with its own maps, so it stays usable after the folder goes out
// of scope here.
ARPALanguageModel loaded(const std::string& content) {
    TemporaryFolder folder;
    platform::system::writeFileAtomically(folder.path() / "lm.arpa", content);
    return ARPALanguageModel::load(folder.path() / "lm.arpa");
}

// The layout language-model tools write: tab after the log-probability, spaces between words.
constexpr const char* kStandard = "\\data\\\r\n"
                                  "ngram 1=3\r\n"
                                  "ngram 2=2\r\n"
                                  "\r\n"
                                  "\\1-grams:\r\n"
                                  "-1.0\thello\t-0.5\r\n"
                                  "-2.0\tworld\r\n"
                                  "-0.5\t</s>\tnot-a-number\r\n"
                                  "\r\n"
                                  "\\2-grams:\r\n"
                                  "-0.25\thello world\t-0.1\r\n"
                                  "-0.75\tworld\t</s>\r\n"
                                  "\r\n"
                                  "\\3-grams:\r\n"
                                  "-0.1\thello world </s>\r\n"
                                  "\\end\\\r\n"
                                  "-1.0\tafter\r\n";

// Entry compares its floats exactly, so the expected values repeat the same float multiplication
// by log10ToNat. A loader that converted through another constant or a wider type could miss them
// by the last bit.
TEST(ARPALanguageModel, ReadsTheStandardLayoutWithCrLf) {
    const auto lm = loaded(kStandard);
    const float ln10 = ARPALanguageModel::log10ToNat;
    EXPECT_EQ(lm.unigrams.size(), 3U);
    EXPECT_EQ(lm.unigrams.at("hello"), (Entry{-1.0F * ln10, -0.5F * ln10}));
    EXPECT_EQ(lm.unigrams.at("world"), (Entry{-2.0F * ln10, 0.0F}));
    // The back-off field "not-a-number" does not parse, yet the line is kept and its back-off
    // falls to 0.
    EXPECT_EQ(lm.unigrams.at("</s>"), (Entry{-0.5F * ln10, 0.0F}));
    EXPECT_EQ(lm.bigrams.at("hello").at("world"), (Entry{-0.25F * ln10, -0.1F * ln10}));
    // Here each word has a field of its own, so the last field must be read as the second word and
    // not as a back-off.
    EXPECT_EQ(lm.bigrams.at("world").at("</s>"), (Entry{-0.75F * ln10, 0.0F}));
    // The outer map is keyed by the previous word, so this counts hello and world, not the bigrams
    // themselves.
    EXPECT_EQ(lm.bigrams.size(), 2U);
    EXPECT_FALSE(lm.unigrams.contains("after"));
    EXPECT_FLOAT_EQ(lm.unigrams.at("hello").logProb, -2.3025851F);
}

TEST(ARPALanguageModel, Scoring) {
    const auto lm = loaded(kStandard);
    const std::string hello = "hello", world = "world", nobody = "nobody";
    const float ln10 = ARPALanguageModel::log10ToNat;
    const struct {
        const char* name;
        std::string word;
        // Null means there is no previous word; a pointer to a word the model lacks is a separate
        // case, though both end at the plain unigram score.
        const std::string* prev;
        float expected;
    } cases[] = {
        {"bigram alone, no back-off added", "world", &hello, -0.25F * ln10},
        {"back-off plus unigram", "hello", &hello, -0.5F * ln10 + -1.0F * ln10},
        {"unknown word after a back-off", "zzz", &hello, -0.5F * ln10 + ARPALanguageModel::unkLogProb},
        {"no previous word", "world", nullptr, -2.0F * ln10},
        {"unknown previous word", "world", &nobody, -2.0F * ln10},
    };
    // For hello after hello there is no bigram, so the score is (-0.5 + -1.0) * 2.3025851, about
    // -3.454. For world after hello the bigram exists, so -0.25 gives about -0.576 and the -0.5
    // back-off stays out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(lm.score(c.word, c.prev), c.expected);
    }
    // With empty tables there is neither a bigram nor a back-off to find, so the unknown-word
    // constant is all that remains.
    EXPECT_FLOAT_EQ(ARPALanguageModel{}.score("x", &world), -23.026F);
}

TEST(ARPALanguageModel, LinesOfEveryKind) {
    // Created before the load, because the warnings are issued while the file is read.
    platform::system::LogCapture capture;
    const auto lm = loaded("-1.0\tearly\n" // before any section: dropped
                           "\\1-grams:\n"
                           "-1.0 spaced -0.5\n" // one field, not a number: warned and skipped
                           "-1.0\ta\n"
                           "\\2-grams:\n"
                           "-0.5\ta\tb\t-0.2\n" // one field per word still reads
                           "-0.5\tlonely\n"     // too few fields
                           "-0.3\ta c");        // the last line without a line feed
    EXPECT_EQ(lm.unigrams.size(), 1U);
    // With four fields the two in the middle are the words and the last is the back-off.
    EXPECT_FLOAT_EQ(lm.bigrams.at("a").at("b").backoff, -0.2F * ARPALanguageModel::log10ToNat);
    // Holds only if the reader also handles the text left over after the final line feed.
    EXPECT_TRUE(lm.bigrams.at("a").contains("c"));
    EXPECT_FALSE(lm.bigrams.contains("lonely"));
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Skipping malformed ARPA line: -1.0 spaced -0.5"),
              messages.end());
}

TEST(ARPALanguageModel, Failures) {
    TemporaryFolder folder;
    const auto missing = platform::testing::thrown<ARPAError>(
        [&] { (void)ARPALanguageModel::load(folder.path() / "absent.arpa"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "Cannot open ARPA file: " + (folder.path() / "absent.arpa").string());
    // A folder exists but is no readable file, and this too must surface as ARPAError.
    EXPECT_TRUE(platform::testing::thrown<ARPAError>([&] { (void)ARPALanguageModel::load(folder.path()); }));
    platform::system::writeFileAtomically(folder.path() / "bad.arpa",
                                          "\\1-grams:\n-1.0\tok\n-1.0\tb\xff\xfe\n");
    const auto invalid = platform::testing::thrown<ARPAError>(
        [&] { (void)ARPALanguageModel::load(folder.path() / "bad.arpa"); });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->kind(), ARPAError::Kind::invalidUtf8);
    EXPECT_EQ(invalid->description(),
              "Invalid UTF-8 in ARPA file " + (folder.path() / "bad.arpa").string() + " at line 3");
}

} // namespace
} // namespace corvandeli

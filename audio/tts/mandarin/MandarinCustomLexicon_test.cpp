/*
 * Exercises the lexicon through its public functions: the file format, line endings, error
 * messages, direct token checks, matching, merging and loading. Failing calls are wrapped in
 * thrown, which hands back the exception so that its text can be compared exactly. Most inputs are
 * literals; only the load test writes to disk, in a temporary folder.
 */
#include "audio/tts/mandarin/MandarinCustomLexicon.hpp"

#include <gtest/gtest.h>

#include "audio/tts/mandarin/MandarinG2PError.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Token = MandarinCustomLexicon::Token;

// The second line holds nothing but blanks, among them an ideographic space, and is skipped. The
// entry for "乐" is surrounded by tabs and written in capitals, yet is stored as "yue".
TEST(MandarinCustomLexicon, ReadsItsFileFormat) {
    const auto lexicon = MandarinCustomLexicon::parse("# names\n"
                                                      "  \u3000\t\n"
                                                      "张三 zhang1 san1\n"
                                                      "\t乐\tYUE4 \n"
                                                      "重庆 @ㄔㄨㄥ2 qing4 @中1\n");
    ASSERT_EQ(lexicon.entries().size(), 3U);
    EXPECT_EQ(lexicon.entries().at("张三"),
              (std::vector<Token>{Syllable{"zhang", 1, false}, Syllable{"san", 1, false}}));
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
    EXPECT_EQ(lexicon.entries().at("乐"), (std::vector<Token>{Syllable{"yue", 4, false}}));
    // Tokens of both kinds may be mixed in one entry and keep their order.
    EXPECT_EQ(lexicon.entries().at("重庆"),
              (std::vector<Token>{MandarinCustomLexicon::Bopomofo{"ㄔㄨㄥ2"}, Syllable{"qing", 4, false},
                                  MandarinCustomLexicon::Bopomofo{"中1"}}));
}

TEST(MandarinCustomLexicon, ReadsFilesWithCarriageReturnLineFeeds) {
    const auto lexicon = MandarinCustomLexicon::parse("# comment\r\n张三 zhang1 san1\r\n李四 li3 si4\r\n");
    EXPECT_EQ(lexicon.entries().size(), 2U);
    EXPECT_EQ(lexicon.entries().at("李四"),
              (std::vector<Token>{Syllable{"li", 3, false}, Syllable{"si", 4, false}}));
    // The quoted line in the message is exactly 'a', which shows that the carriage return was
    // removed before the error was built.
    const auto error = thrown<MandarinG2PError>([] { (void)MandarinCustomLexicon::parse("a\r\nb c1\r\n"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "MandarinCustomLexicon: line 1 has no tokens: 'a'");
}

TEST(MandarinCustomLexicon, ReportsEachFaultWithItsMessage) {
    const struct {
        const char* name;
        const char* file;
        const char* message;
    } cases[] = {
        {"no tokens", "# c\n\n中 zhong1\n文\n", "MandarinCustomLexicon: line 4 has no tokens: '文'"},
        {"duplicate", "中 zhong1\n文 wen2\n中 zhong4\n",
         "MandarinCustomLexicon: duplicate word '中' on line 3"},
        {"bare @", "中 @\n", "MandarinCustomLexicon: '中' has a bare '@' token"},
        {"latin in @", "中 @ㄓx\n",
         "MandarinCustomLexicon: '中' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
        {"no tone", "字 zi\n",
         "MandarinCustomLexicon: '字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"tone 0", "字 zi0\n",
         "MandarinCustomLexicon: '字' has invalid pinyin token 'zi0' (expected base+tone-digit, e.g. 'zi4')"},
        {"tone 6", "字 zi6\n",
         "MandarinCustomLexicon: '字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"cannot encode", "字 xx1\n",
         "MandarinCustomLexicon: '字' token 'xx1' parsed but MandarinBopomofoMap can't encode it"},
        {"hash token", "乐 yue4 #\n",
         "MandarinCustomLexicon: '乐' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<MandarinG2PError>([&] { (void)MandarinCustomLexicon::parse(c.file); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MandarinG2PError::Kind::inputProcessingFailed);
        EXPECT_EQ(error->message(), c.message);
        // description adds a prefix for the error kind, while message stays as thrown.
        EXPECT_EQ(error->description(), std::string("Mandarin input processing failed: ") + c.message);
    }
}

// parse cannot produce an empty word, an empty token list or an empty token, because it drops
// empty fields and rejects lines with fewer than two. These checks are therefore reached by
// calling the functions directly.
TEST(MandarinCustomLexicon, ChecksRawEntriesAndTokens) {
    const auto emptyWord = thrown<MandarinG2PError>([] {
        (void)MandarinCustomLexicon::fromRawEntries({{"", {"a1"}}});
    });
    ASSERT_TRUE(emptyWord);
    EXPECT_EQ(emptyWord->message(), "MandarinCustomLexicon: empty word");
    const auto noTokens = thrown<MandarinG2PError>([] {
        (void)MandarinCustomLexicon::fromRawEntries({{"中", {}}});
    });
    ASSERT_TRUE(noTokens);
    EXPECT_EQ(noTokens->message(), "MandarinCustomLexicon: '中' has no tokens");
    const auto emptyToken =
        thrown<MandarinG2PError>([] { (void)MandarinCustomLexicon::parseToken("", "中"); });
    ASSERT_TRUE(emptyToken);
    EXPECT_EQ(emptyToken->message(), "MandarinCustomLexicon: '中' has an empty token");

    EXPECT_EQ(MandarinCustomLexicon::parseToken("ZI4", "字"), Token(Syllable{"zi", 4, false}));
    // "ü" and "v" have to give equal tokens, since the finals table knows only the "v" spelling.
    EXPECT_EQ(MandarinCustomLexicon::parseToken("lü3", "绿"), MandarinCustomLexicon::parseToken("lv3", "绿"));
    // A space is allowed inside a "@" token here, but a file cannot express it because white space
    // separates fields.
    EXPECT_EQ(MandarinCustomLexicon::parseToken("@ㄌㄩ3, ", "绿"),
              Token(MandarinCustomLexicon::Bopomofo{"ㄌㄩ3, "}));
}

TEST(MandarinCustomLexicon, MatchesTheLongestKeyAndMerges) {
    const auto lexicon = MandarinCustomLexicon::parse("重 zhong4\n重庆 chong2 qing4\n");
    const std::vector<std::string> both{"重", "庆", "市"};
    const auto match = lexicon.longestMatch(both, 0);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->first, 2);
    const std::vector<std::string> one{"重", "要"};
    // For "重要" the two-character key misses and the search falls back to "重".
    EXPECT_EQ(lexicon.longestMatch(one, 0)->first, 1);
    EXPECT_FALSE(lexicon.longestMatch(one, 1));
    // An index equal to the number of characters is out of range and gives nothing rather than
    // failing.
    EXPECT_FALSE(lexicon.longestMatch(one, 2));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(both, 0));

    const auto merged = lexicon.merging(MandarinCustomLexicon::parse("重 chong2\n"));
    EXPECT_EQ(merged.entries().at("重"), (std::vector<Token>{Syllable{"chong", 2, false}}));
    // The longest key is still "重庆", which the merge kept.
    EXPECT_EQ(merged.maxKeyCharCount(), 2);
}

TEST(MandarinCustomLexicon, LoadsOnlyUtf8Files) {
    platform::testing::TemporaryFolder folder("mandarin-lexicon");
    const auto path = folder.path() / "lexicon.txt";
    // The bytes 0xFF and 0xFE never occur in valid UTF-8.
    platform::system::writeFileAtomically(path, std::string("\xFF\xFE"));
    const auto error = thrown<MandarinG2PError>([&] { (void)MandarinCustomLexicon::load(path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "MandarinCustomLexicon: file is not valid UTF-8 at " + path.string());
    platform::system::writeFileAtomically(path, std::string("中 zhong1\n"));
    EXPECT_EQ(MandarinCustomLexicon::load(path).entries().size(), 1U);
    // A missing file surfaces as the file system's own error type, not as MandarinG2PError.
    EXPECT_TRUE(thrown<platform::system::FileError>(
        [&] { (void)MandarinCustomLexicon::load(folder.path() / "none"); }));
}

} // namespace
} // namespace corvandeli

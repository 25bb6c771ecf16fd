/*
 * Checks the binary dictionary decoders on records built in memory, on records cut or damaged at
 * each check, and finally on real files in a temporary folder. The well-formed input comes from
 * the fixture builders, while the broken input is spelled out byte by byte so that each row stops
 * at one particular check. Error texts are compared in full, because they tell which part of a
 * record failed.
 */
#include "audio/tts/mandarin/MandarinPinyinDict.hpp"

#include <gtest/gtest.h>

#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using Bytes = std::vector<std::byte>;
using platform::testing::thrown;

// Lets the tables list plain numbers and letters; std::byte has no implicit conversion from int,
// so each value is cast here.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (const int value : values) out.push_back(static_cast<std::byte>(value));
    return out;
}

TEST(MandarinPinyinDict, DecodesRecordsTheLastOfAKeyWinning) {
    const auto singles = MandarinPinyinDict::decodeSingles(testing::pinyinSinglesBytes(
        {{U'行', {"xíng", "háng"}}, {U'的', {}}, {U'行', {"xìng"}}, {0x110000, {"x"}}}));
    // Four records but three keys: the second 行 replaces the first one's readings instead of
    // adding to them, and 的 stays in the map with an empty list.
    EXPECT_EQ(singles.size(), 3U);
    EXPECT_EQ(singles.at(U'行'), (std::vector<std::string>{"xìng"}));
    EXPECT_TRUE(singles.at(U'的').empty());
    EXPECT_EQ(singles.at(0x110000), (std::vector<std::string>{"x"})); // code points are not checked

    const auto phrases =
        MandarinPinyinDict::decodePhrases(testing::pinyinPhrasesBytes({{"银行", {"yín", "háng"}},
                                                                       {"中国人", {"zhōng", "guó", "rén"}},
                                                                       {"银行", {"yín", "xíng"}},
                                                                       {"", {}}}));
    // The empty key is a valid record and counts, so the four records leave three entries once the
    // second 银行 has replaced the first.
    EXPECT_EQ(phrases.size(), 3U);
    EXPECT_EQ(phrases.at("银行"), (std::vector<std::string>{"yín", "xíng"}));

    const MandarinPinyinDict dict(phrases, singles);
    EXPECT_EQ(dict.maxPhraseCharCount(), 3); // nine bytes, three characters
    // An empty span means no records, not a truncated one, and the longest phrase then stays at 1.
    const MandarinPinyinDict empty(MandarinPinyinDict::decodePhrases({}),
                                   MandarinPinyinDict::decodeSingles({}));
    EXPECT_TRUE(empty.phrases().empty());
    EXPECT_EQ(empty.maxPhraseCharCount(), 1);
}

// The rows follow the decoders' checks in order. "singles header" has four of the five head bytes.
// "second length missing" announces two readings, supplies "a" and ends where the next length
// should be. "key not UTF-8" holds a lone lead byte 0xC3; the 0 after it is the count byte, needed
// to get past the length check and reach the text check.
TEST(MandarinPinyinDict, NamesThePartOfARecordThatIsCut) {
    const struct {
        const char* name;
        bool singles;
        Bytes bytes;
        const char* description;
    } cases[] = {
        {"singles header", true, bytes({0x4E, 0x2D, 0, 0}), "Mandarin G2P dict singles is truncated"},
        {"second length missing", true, bytes({0x2D, 0x4E, 0, 0, 2, 1, 'a'}),
         "Mandarin G2P dict singles pinyin is truncated"},
        {"reading cut", true, bytes({0x2D, 0x4E, 0, 0, 1, 5, 'a', 'b', 'c'}),
         "Mandarin G2P dict singles pinyin payload is truncated"},
        {"reading not UTF-8", true, bytes({0x2D, 0x4E, 0, 0, 1, 1, 0xFF}),
         "Mandarin G2P dict singles pinyin utf8 is truncated"},
        {"phrases header", false, bytes({2, 0}), "Mandarin G2P dict phrases is truncated"},
        {"key past the end", false, bytes({9, 0, 'a', 'b', 1}),
         "Mandarin G2P dict phrases payload is truncated"},
        {"key not UTF-8", false, bytes({1, 0, 0xC3, 0}), "Mandarin G2P dict phrases utf8 is truncated"},
        {"syllable length missing", false, bytes({1, 0, 'a', 1}),
         "Mandarin G2P dict phrases pinyin is truncated"},
        {"syllable cut", false, bytes({1, 0, 'a', 1, 4, 'x'}),
         "Mandarin G2P dict phrases pinyin payload is truncated"},
        {"syllable not UTF-8", false, bytes({1, 0, 'a', 1, 1, 0x80}),
         "Mandarin G2P dict phrases pinyin utf8 is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<MandarinPinyinDict::LoadError>([&] {
            // The two decoders return different map types, so the flag picks the call and the
            // result is dropped; only the exception matters.
            if (c.singles)
                (void)MandarinPinyinDict::decodeSingles(c.bytes);
            else
                (void)MandarinPinyinDict::decodePhrases(c.bytes);
        });
        // Has to be an assertion that ends the test, because the next line dereferences the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);
    }
}

TEST(MandarinPinyinDict, LoadsSinglesBeforePhrases) {
    platform::testing::TemporaryFolder folder("pinyin-dict");
    const auto singles = folder.path() / "pinyin_single.bin";
    const auto phrases = folder.path() / "pinyin_phrases.bin";
    // Two bytes are shorter than the head of a singles record, so decoding fails before the
    // phrases path is touched.
    platform::system::writeFileAtomically(singles, bytes({1, 2}));
    // A bad singles file is reported even though the phrases file is missing.
    EXPECT_TRUE(
        thrown<MandarinPinyinDict::LoadError>([&] { (void)MandarinPinyinDict::load(singles, phrases); }));
    // With valid singles, loading gets as far as the missing phrases file, and the error changes
    // from LoadError to FileError.
    platform::system::writeFileAtomically(singles, testing::pinyinSinglesBytes({{U'中', {"zhōng"}}}));
    EXPECT_TRUE(
        thrown<platform::system::FileError>([&] { (void)MandarinPinyinDict::load(singles, phrases); }));
    platform::system::writeFileAtomically(phrases, testing::pinyinPhrasesBytes({{"中文", {"zhōng", "wén"}}}));
    const auto dict = MandarinPinyinDict::load(singles, phrases);
    EXPECT_EQ(dict.singles().size(), 1U);
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);
    // An empty phrases file is a dictionary without phrases.
    platform::system::writeFileAtomically(phrases, std::string_view());
    // Zero bytes decode to no phrases, while the valid singles file from above is still in place.
    EXPECT_TRUE(MandarinPinyinDict::load(singles, phrases).phrases().empty());
}

} // namespace
} // namespace corvandeli

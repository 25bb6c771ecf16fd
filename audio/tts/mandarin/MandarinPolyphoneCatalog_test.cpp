/*
 * Pins down how the polyphone list is read and looked up. Parsing turns lines of one character and
 * one reading into a sorted label list, and gives each character its readings as indices into that
 * list. The tests check those indices, the exact wording of parse errors and the rewriting of a
 * final tone mark as a digit. The last test goes through real files, where bad encoding surfaces
 * as a file error before any line is judged.
 */
#include "audio/tts/mandarin/MandarinPolyphoneCatalog.hpp"

#include <gtest/gtest.h>

#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;

TEST(MandarinPolyphoneCatalog, ParsesPairsIntoSortedLabels) {
    // The text mixes a comment, a blank line, both line endings, space and tab separators, and one
    // repeated pair.
    const auto catalog = MandarinPolyphoneCatalog::parse(
        "# polyphones\r\n\r\n行 ㄒㄧㄥˊ\r\n行\tㄏㄤˊ\n重 ㄓㄨㄥˋ\n行 ㄒㄧㄥˊ\n");
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "重"}));
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄨㄥˋ"}));
    // Candidates keep the order of the lines while labels are sorted: ㄒㄧㄥˊ comes first in the text
    // but is label 1. The repeated last line adds no third candidate.
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(*catalog.candidates("重"), (std::vector<int64_t>{2}));
    EXPECT_EQ(catalog.candidates("中"), nullptr);
    EXPECT_EQ(catalog.charIndex().at("重"), 1);
    EXPECT_EQ(catalog.label(0), "ㄏㄤˊ");
    EXPECT_EQ(catalog.label(-1), std::nullopt);
    EXPECT_EQ(catalog.label(3), std::nullopt);
    EXPECT_EQ(catalog.outputLabel(2), "ㄓㄨㄥ4");

    const auto empty = MandarinPolyphoneCatalog::parse("# nothing\n\n   \n");
    EXPECT_TRUE(empty.chars().empty());
    EXPECT_TRUE(empty.labels().empty());
}

TEST(MandarinPolyphoneCatalog, RefusesMalformedLines) {
    // In the last case the first line passes with wide spaces around its reading, so the error
    // belongs to the second line, which holds nothing but spaces after the character.
    const struct {
        const char* text;
        const char* description;
    } cases[] = {
        {"行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行行 ㄏㄤˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'"},
        {"行 \t \n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
        {"行\t\u3000x\u3000\n行 \u3000\u00A0",
         "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto error = thrown<MandarinPolyphoneCatalog::LoadError>(
            [&] { (void)MandarinPolyphoneCatalog::parse(c.text); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);
    }
}

TEST(MandarinPolyphoneCatalog, TurnsToneMarksIntoDigits) {
    // A label with no final mark gets 1, even when ˙ stands in front; an empty label stays empty.
    const struct {
        const char* label;
        const char* output;
    } cases[] = {
        {"ㄒㄧㄥˊ", "ㄒㄧㄥ2"}, {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"ㄉㄜ˙", "ㄉㄜ5"},
        {"ㄋㄧˇ", "ㄋㄧ3"},     {"˙ㄉㄜ", "˙ㄉㄜ1"},   {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MandarinPolyphoneCatalog::outputForm(c.label), c.output) << c.label;
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

TEST(MandarinPolyphoneCatalog, LoadsUtf8Files) {
    platform::testing::TemporaryFolder folder("polyphones");
    const auto path = folder.path() / "POLYPHONIC_CHARS.txt";
    platform::system::writeFileAtomically(path, std::string("行 ㄒㄧㄥˊ\n"));
    EXPECT_EQ(MandarinPolyphoneCatalog::load(path).labels().size(), 1U);
    // E8 opens a three-byte sequence, but a space follows its second byte, so the text is not
    // valid UTF-8.
    platform::system::writeFileAtomically(path, std::string("\xE8\xA1 x\n"));
    EXPECT_TRUE(platform::testing::thrown<platform::system::FileError>(
        [&] { (void)MandarinPolyphoneCatalog::load(path); }));
}

} // namespace
} // namespace corvandeli

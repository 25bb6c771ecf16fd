/*
 * Checks table loading and encoding through real files in a temporary folder. The fixture writes
 * JSON text to one fixed path and loads it back, so each load replaces the content of the one
 * before. The tests cover which entries are kept, how the pad id is found, what encoding drops and
 * counts, and which error each bad file gives.
 */
#include "audio/tts/styletts2/StyleTTS2Vocab.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::thrown;

class StyleTTS2VocabTest : public ::testing::Test {
protected:
    StyleTTS2Vocab loadText(const std::string& text) {
        platform::testing::writeFileBytes(path(), text);
        return StyleTTS2Vocab::load(path());
    }
    // The file name is part of the expected error texts below, so changing it breaks those
    // comparisons.
    std::filesystem::path path() const { return folder.path() / "text_cleaner_vocab.json"; }
    platform::testing::TemporaryFolder folder{"styletts2-vocab"};
};

TEST_F(StyleTTS2VocabTest, KeepsOneCharacterKeysWithIntegerIdsAndFindsThePad) {
    // "e" + combining acute is one character of two scalars: loaded, but no scalar walk yields it.
    const auto vocab = loadText(R"({"token_to_id": {"a": 1, "ab": 2, "": 3, "ə": 4, "x": "5", "y": 1.5,
                                    "big": 9, "e\u0301": 7, "$": 0, "!": 6, "ɹ": 177},
                                    "pad_token": "!?", "other": 1})");
    // "ab" and "big" fail on length, "x" on its string value and "y" on its fraction. 177 is the
    // highest id accepted.
    EXPECT_EQ(vocab.map, (std::unordered_map<std::string, int32_t>{
                             {"a", 1}, {"\u0259", 4}, {"e\u0301", 7}, {"$", 0}, {"!", 6}, {"\u0279", 177}}));
    // The pad token "!?" is not a key itself; its first character "!" has id 6.
    EXPECT_EQ(vocab.padTokenId, 6);
    // The text is walked as "e", U+0301, "a". The first two have no entry of their own, so the id
    // 7 of the combined key does not appear.
    EXPECT_EQ(vocab.encode("e\u0301a"), std::vector<int32_t>{1});
}

// The last case shows that a numeric pad_token is not taken as an id, even though 5 is an id in
// the table.
TEST_F(StyleTTS2VocabTest, PadIdIsZeroUnlessThePadTokenIsInTheTable) {
    const std::pair<const char*, int32_t> cases[] = {
        {R"({"token_to_id": {"a": 5}})", 0},
        {R"({"token_to_id": {"a": 5}, "pad_token": "a"})", 5},
        {R"({"token_to_id": {"a": 5}, "pad_token": "b"})", 0},
        {R"({"token_to_id": {"a": 5}, "pad_token": ""})", 0},
        {R"({"token_to_id": {"a": 5}, "pad_token": 5})", 0},
    };
    for (const auto& [text, pad] : cases) EXPECT_EQ(loadText(text).padTokenId, pad) << text;
}

TEST_F(StyleTTS2VocabTest, EncodesScalarByScalarAndReportsWhatItDrops) {
    const auto vocab = loadText(R"({"token_to_id": {"h": 50, "ɪ": 102, " ": 16}})");
    EXPECT_EQ(vocab.encode("h\u026A!"), (std::vector<int32_t>{50, 102}));
    const auto [ids, unknown] = vocab.encodeReportingUnknown("h\u026A! h!?");
    // The walk gives 50, 102, a drop for "!", 16 for the space, 50, then drops for "!" and "?".
    // The ids close up with no gap where a scalar was dropped.
    EXPECT_EQ(ids, (std::vector<int32_t>{50, 102, 16, 50}));
    EXPECT_EQ(unknown, (std::map<char32_t, int64_t>{{U'!', 2}, {U'?', 1}}));
    EXPECT_TRUE(vocab.encode("").empty());
}

TEST_F(StyleTTS2VocabTest, RefusesMissingOrMalformedTables) {
    struct Case {
        std::optional<std::string> text; // nothing: no file
        StyleTTS2Error::Kind kind;
        std::string description;
    };
    // Descriptions are compared in full, including the prefix that the error kind adds. The
    // 100,000 brackets are balanced, so that text fails for its depth and not for its syntax.
    const Case cases[] = {
        // The text predictor's table has 178 rows: other ids would be read past it or wrap.
        {R"({"token_to_id": {"a": 1, "b": -1}})", StyleTTS2Error::Kind::invalidConfiguration,
         "StyleTTS2 invalid configuration: text_cleaner_vocab.json: id -1 of 'b' lies outside the model's "
         "178 "
         "symbols"},
        {R"({"token_to_id": {"a": 178}})", StyleTTS2Error::Kind::invalidConfiguration,
         "StyleTTS2 invalid configuration: text_cleaner_vocab.json: id 178 of 'a' lies outside the model's "
         "178 "
         "symbols"},
        {R"({"token_to_id": {"z": 4294967296}})", StyleTTS2Error::Kind::invalidConfiguration,
         "StyleTTS2 invalid configuration: text_cleaner_vocab.json: id 4294967296 of 'z' lies outside the "
         "model's 178 symbols"},
        {"{\"token_to_id\": {\"a\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}}",
         StyleTTS2Error::Kind::invalidConfiguration,
         "StyleTTS2 invalid configuration: text_cleaner_vocab.json: JSON nested deeper than 64 levels"},
        {std::nullopt, StyleTTS2Error::Kind::modelNotFound,
         "StyleTTS2 model text_cleaner_vocab.json not found"},
        {"[1, 2]", StyleTTS2Error::Kind::invalidConfiguration,
         "StyleTTS2 invalid configuration: text_cleaner_vocab.json: expected top-level JSON object"},
        {R"({"pad_token": "$"})", StyleTTS2Error::Kind::invalidConfiguration,
         "StyleTTS2 invalid configuration: text_cleaner_vocab.json: missing or invalid token_to_id field"},
        {R"({"token_to_id": ["a"]})", StyleTTS2Error::Kind::invalidConfiguration,
         "StyleTTS2 invalid configuration: text_cleaner_vocab.json: missing or invalid token_to_id field"},
    };
    for (const auto& c : cases) {
        // The path is shared by all cases, so without this the case that has no text would find
        // the file of the case before it. Removing a file that does not exist is no error.
        std::filesystem::remove(path());
        if (c.text) platform::testing::writeFileBytes(path(), *c.text);
        const auto error = thrown<StyleTTS2Error>([&] { (void)StyleTTS2Vocab::load(path()); });
        // The assertion ends the test here, since the next lines dereference the error.
        ASSERT_TRUE(error) << c.description;
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
    }
    // Cut-off JSON is tested apart from the table because its message ends in the parser's own
    // wording; just the file name prefix is compared.
    platform::testing::writeFileBytes(path(), "{\"token_to_id\": ");
    const auto error = thrown<StyleTTS2Error>([&] { (void)StyleTTS2Vocab::load(path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::invalidConfiguration);
    EXPECT_TRUE(error->message().starts_with("text_cleaner_vocab.json: ")) << error->message();
}

} // namespace
} // namespace corvandeli

/*
 * Checks the sanitising rules and both vocabulary loaders, mostly with tables of input and
 * expected result. Each loader test writes its text to a file in a temporary folder, loads it and
 * compares whole terms, so weights, aliases, ids and the lower-cased copy are all covered by one
 * comparison. Failures are tested by the kind of error, and skipped or doubtful terms by the
 * captured log.
 */
#include "audio/asr/ctc/CustomVocabulary.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"
#include "platform/text/TextError.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using Aliases = std::optional<std::vector<std::string>>;

// The file name is fixed, so a second write to the same folder replaces the first file. It has no
// extension: the loader that is called decides the format, not the name.
std::filesystem::path write(const TemporaryFolder& folder, const std::string& content) {
    const auto path = folder.path() / "vocabulary";
    platform::system::writeFileAtomically(path, content);
    return path;
}

// Warnings are compared as an ordered list, so changing the order of the checks in sanitizeTerm()
// breaks the "digits" and "bell kept" rows.
TEST(CustomVocabulary, SanitizingTable) {
    const struct {
        const char* name;
        std::string text;
        std::string sanitized;
        std::vector<std::string> warnings;
    } cases[] = {
        {"plain", "Zorvak", "Zorvak", {}},
        {"diacritics", "Café", "Café", {"contains diacritics - consider adding ASCII alias"}},
        {"digits", "R2-D2", "R2-D2", {"contains numbers", "contains unusual characters"}},
        {"tab removed", "new\tyork", "newyork", {"contains control characters"}},
        {"bell kept", "a\ab", "a\ab", {"contains control characters", "contains unusual characters"}},
        {"spaces kept", "  word  ", "  word  ", {}},
        {"line feed only", "\n", "", {"contains control characters"}},
        {"CR LF inside", "ab\r\ncd", "abcd", {"contains control characters"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = sanitizeTerm(c.text);
        EXPECT_EQ(result.text, c.sanitized);
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

// The texts are raw strings, so \n reaches the parser as a JSON escape and turns into a real line
// feed there. The "every field" row also holds an unknown key, which must be ignored, and an alias
// that sanitises to nothing.
TEST(CustomVocabulary, JsonFileTable) {
    const struct {
        const char* name;
        std::string json;
        std::vector<CustomVocabularyTerm> terms;
        float minSimilarity;
        int64_t minTermLength;
    } cases[] = {
        {"defaults", R"({"terms": [{"text": "Zorvak"}]})", {CustomVocabularyTerm("Zorvak")}, 0.52F, 3},
        {"null counts as absent",
         R"({"terms": [{"text": "Zorvak", "weight": null, "aliases": null, "tokenIds": null}], "minSimilarity": null,
             "minTermLength": null})",
         {CustomVocabularyTerm("Zorvak")},
         0.52F,
         3},
        {"every field",
         R"({"terms": [{"text": "ÉCOLE", "weight": 2.5, "aliases": ["ecole", "\n"], "tokenIds": [4],
             "ctcTokenIds": [7, 8], "other": 1}], "minSimilarity": 0.7, "minTermLength": 5, "alpha": 0.1})",
         {CustomVocabularyTerm("ÉCOLE", 2.5F, Aliases({"ecole"}), std::vector<int64_t>{4},
                               std::vector<int64_t>{7, 8})},
         0.7F,
         5},
        {"aliases that sanitise away are absent",
         R"({"terms": [{"text": "Kel", "aliases": ["\n", "\r\n"]}]})",
         {CustomVocabularyTerm("Kel")},
         0.52F,
         3},
        {"empty text dropped",
         R"({"terms": [{"text": "\n"}, {"text": "On"}]})",
         {CustomVocabularyTerm("On")},
         0.52F,
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto context = CustomVocabularyContext::load(write(folder, c.json));
        // Compares every member of each term, so a null field must give exactly the same term as a
        // missing one.
        EXPECT_EQ(context.terms, c.terms);
        EXPECT_FLOAT_EQ(context.minSimilarity, c.minSimilarity);
        EXPECT_EQ(context.minTermLength, c.minTermLength);
    }
    TemporaryFolder folder;
    // The capital É must be lowered too, which a change of ASCII letters alone would not do.
    EXPECT_EQ(CustomVocabularyContext::load(write(folder, R"({"terms": [{"text": "ÉCOLE"}]})"))
                  .terms[0]
                  .textLowercased,
              "école");
}

TEST(CustomVocabulary, JsonWarningsAreLogged) {
    TemporaryFolder folder;
    // Capturing has to start before the load, because the messages are written during it.
    platform::system::LogCapture capture;
    (void)CustomVocabularyContext::load(write(folder, R"({"terms": [{"text": "Café"}, {"text": "\n"}]})"));
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Term 'Café': contains diacritics - consider adding ASCII alias"),
              messages.end());
    // The message holds a real line feed, since the log quotes the text as parsed, before
    // sanitising.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Term '\n' is empty after sanitization, skipping"),
              messages.end());
}

// One row or more for each kind of error. Broken syntax and extreme nesting, here 100000 open
// brackets, share the kind invalidJSON; a term without its text counts as a missing key, and a
// fraction where a whole number is due as a wrong type.
TEST(CustomVocabulary, RefusedJsonFiles) {
    const struct {
        const char* name;
        std::string json;
        CustomVocabularyError::Kind kind;
    } cases[] = {
        {"not JSON", "{", CustomVocabularyError::Kind::invalidJSON},
        {"nested past any vocabulary",
         "{\"terms\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         CustomVocabularyError::Kind::invalidJSON},
        {"no terms", R"({"alpha": 1})", CustomVocabularyError::Kind::missingKey},
        {"term without text", R"({"terms": [{"weight": 1}]})", CustomVocabularyError::Kind::missingKey},
        {"text of a number", R"({"terms": [{"text": 3}]})", CustomVocabularyError::Kind::wrongType},
        {"ids of texts", R"({"terms": [{"text": "a", "tokenIds": ["1"]}]})",
         CustomVocabularyError::Kind::wrongType},
        {"length of a fraction", R"({"terms": [], "minTermLength": 2.5})",
         CustomVocabularyError::Kind::wrongType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto path = write(folder, c.json);
        const auto error = platform::testing::thrown<CustomVocabularyError>(
            [&] { (void)CustomVocabularyContext::load(path); });
        // Stops this test when nothing was thrown, as the next line reads the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
    }
}

TEST(CustomVocabulary, TermListTable) {
    TemporaryFolder folder;
    // The lines end in CR LF, a line feed or the line separator U+2028, and the last has no
    // ending, so all of these must split or close a line alike. The blank piece between the two
    // commas must not become an alias, and ":alias" must leave no term.
    const auto context =
        CustomVocabularyContext::loadFromSimpleFormat(write(folder, "# comment\r\n"
                                                                    "\r\n"
                                                                    "  Zorvak: zor vak, , Zor-Vak  \r\n"
                                                                    "Name:\n"
                                                                    ":alias\n"
                                                                    "a:b:c\u2028"
                                                                    "new\tyork"));
    // Seven lines give four terms: the comment, the blank line and the line without a term drop
    // out. Each term carries the fixed weight 10.
    const std::vector<CustomVocabularyTerm> expected{
        CustomVocabularyTerm("Zorvak", 10.0F, Aliases({"zor vak", "Zor-Vak"})),
        CustomVocabularyTerm("Name", 10.0F),
        CustomVocabularyTerm("a", 10.0F, Aliases({"b:c"})),
        CustomVocabularyTerm("newyork", 10.0F),
    };
    EXPECT_EQ(context.terms, expected);
    // Also compares the thresholds, which a list cannot set and which must therefore equal the
    // defaults.
    EXPECT_EQ(context, CustomVocabularyContext(expected));
    // The bytes FF and FE occur nowhere in valid UTF-8. The good first line does not save the
    // file: the load must throw and not return "ok" alone.
    const auto invalid = write(folder, "ok\n\xff\xfe\n");
    EXPECT_TRUE(platform::testing::thrown<platform::text::TextError>(
        [&] { (void)CustomVocabularyContext::loadFromSimpleFormat(invalid); }));
}

} // namespace
} // namespace corvandeli

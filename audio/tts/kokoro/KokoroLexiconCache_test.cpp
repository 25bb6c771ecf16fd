/*
 * Runs the lexicon cache against small JSON files in a temporary folder and checks the decoded
 * maps, the statistics, the errors thrown and the warnings logged. The fixture writes the file
 * under the name that ensureLoaded looks for, so a test steers the cache by rewriting that one
 * file between calls. The cases separate three outcomes: a file that is installed, one that
 * changes nothing, and one that empties the cache.
 */
#include "audio/tts/kokoro/KokoroLexiconCache.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using Tokens = std::vector<std::string>;

// Each test gets its own fixture and folder, so the file is absent until the test calls write.
class KokoroLexiconCacheTest : public ::testing::Test {
protected:
    void write(std::string_view json) {
        platform::system::writeFileAtomically(folder.path() / "us_lexicon_cache.json", json);
    }
    // Gives the TTSError that ensureLoaded threw, so a test can look at both its kind and its
    // text.
    std::optional<TTSError> ensureFails(KokoroLexiconCache& cache, const PhonemeSet& allowed) {
        return platform::testing::thrown<TTSError>([&] { cache.ensureLoaded(folder.path(), allowed); });
    }
    TemporaryFolder folder;
};

TEST_F(KokoroLexiconCacheTest, LoadsBothMapsReducedToTheVocabulary) {
    // "Q" is outside the vocabulary passed below, and the extra key "x" is ignored because load
    // looks up just its two keys.
    write(R"({"lower": {"cat": ["k", "æ", "t"], "ok": ["Q"]}, "caseSensitive": {"US": ["j", "u"]}, "x": 1})");
    KokoroLexiconCache cache;
    cache.ensureLoaded(folder.path(), {"k", "æ", "t", "j", "u"});
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(cache.wordToPhonemes()->at("cat"), (Tokens{"k", "æ", "t"}));
    EXPECT_EQ(cache.wordToPhonemes()->at("ok"), Tokens{}); // kept, with nothing left
    EXPECT_EQ(cache.caseSensitiveWordToPhonemes()->at("US"), (Tokens{"j", "u"}));
    // 3 entries; 3 + 0 + 2 tokens; "cat" 3 + "ok" 2 + "US" 2 words and 5 one-unit tokens.
    EXPECT_EQ(cache.statistics(), (KokoroLexiconCache::Statistics{3, 5, 12}));

    // Loaded with a case-sensitive map: the file is not read again.
    write("not json");
    // Had the file been read, the parse error would have emptied the cache and thrown. The empty
    // vocabulary has no effect either, since filtering happens while decoding.
    cache.ensureLoaded(folder.path(), {});
    EXPECT_EQ(cache.wordToPhonemes()->size(), 2U);
}

TEST_F(KokoroLexiconCacheTest, AnEmptyAllowedSetKeepsTheEntries) {
    write(R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
    KokoroLexiconCache cache;
    cache.ensureLoaded(folder.path(), {});
    EXPECT_EQ(cache.wordToPhonemes()->at("cat"), Tokens{});
}

// Absent or damaged, the file is reported missing; a damaged one's cause is named in a warning, the
// place a user looks for it. An empty "lower" map is no damage and logs nothing.
TEST_F(KokoroLexiconCacheTest, MissingOrUnusableFilesFail) {
    const std::string missing = "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)";
    // A warning reaches the system log with the error type.
    const auto warnings = [](const platform::system::LogCapture& log) {
        std::vector<std::string> lines;
        for (const auto& record : log.records())
            if (record.category == "KokoroSynthesizer" && record.level == platform::system::LogLevel::error)
                lines.push_back(record.message);
        return lines;
    };
    // One cache serves the whole test. None of the files below can be installed, so it stays empty
    // from row to row.
    KokoroLexiconCache cache;
    {
        platform::system::LogCapture log;
        EXPECT_STREQ(ensureFails(cache, {"k"})->what(), missing.c_str());
        EXPECT_EQ(warnings(log), Tokens{});
    }

    // The rows fail at different stages: the empty "lower" map after decoding, a missing key or
    // wrong type during it, the empty text in the parser, the 100,000 nested brackets in the depth
    // check before parsing, and the folder while reading.
    const struct {
        std::optional<std::string> json; // absent: a folder where the file should be
        std::string cause;               // empty: no warning
    } rows[] = {
        {R"({"lower": {}, "caseSensitive": {"A": ["k"]}})", ""},
        {R"({"lower": {"cat": ["k"]}})", "[json.exception.out_of_range.403] key 'caseSensitive' not found"},
        {R"({"lower": {"cat": "k"}, "caseSensitive": {}})", "the phonemes of 'cat' are not a list"},
        {"[1, 2]", "[json.exception.type_error.304] cannot use at() with array"},
        {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
             "value - unexpected end of input; expected '[', '{', or a literal"},
        {"{\"lower\": {\"cat\": " + std::string(100'000, '[') + std::string(100'000, ']') +
             "}, \"caseSensitive\": {}}",
         "Processing failed: us_lexicon_cache.json: JSON nested deeper than 64 levels"},
        {std::nullopt,
         "Could not read \"" + (folder.path() / "us_lexicon_cache.json").string() + "\": Is a directory"},
    };
    for (const auto& row : rows) {
        // Cut to 80 characters because the nested row is over 200,000 long.
        SCOPED_TRACE(row.json.value_or("a folder").substr(0, 80));
        if (row.json) {
            write(*row.json);
        } else {
            // The file left by the preceding row has to go before a folder can take its name. The
            // folder passes load's existence check, so the failure comes from readFile and is
            // logged, unlike an absent file.
            std::filesystem::remove(folder.path() / "us_lexicon_cache.json");
            std::filesystem::create_directory(folder.path() / "us_lexicon_cache.json");
        }
        // A new capture for each row, so that warnings of earlier rows are not counted again.
        platform::system::LogCapture log;
        const auto error = ensureFails(cache, {"k"});
        // Has to stop the test here, as the next lines dereference the optional.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
        EXPECT_STREQ(error->what(), missing.c_str());
        EXPECT_FALSE(cache.isLoaded());
        EXPECT_EQ(warnings(log),
                  row.cause.empty() ? Tokens{} : Tokens{"Failed to load lexicon cache: " + row.cause});
    }
    EXPECT_EQ(cache.statistics(), KokoroLexiconCache::Statistics{});
}

TEST_F(KokoroLexiconCacheTest, AFailedDecodeEmptiesALoadedCache) {
    KokoroLexiconCache cache;
    write(R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
    // Calls load directly to see its result. Going through ensureLoaded would turn each false into
    // an exception.
    ASSERT_TRUE(cache.load(folder.path() / "us_lexicon_cache.json", {"k"}));
    // An empty "lower" map changes nothing...
    write(R"({"lower": {}, "caseSensitive": {}})");
    EXPECT_FALSE(cache.load(folder.path() / "us_lexicon_cache.json", {"k"}));
    EXPECT_TRUE(cache.isLoaded());
    // ...an undecodable file empties the cache.
    write("{");
    // The lone brace is a parse error, so load reaches its catch block, which resets the maps that
    // the first load installed.
    EXPECT_FALSE(cache.load(folder.path() / "us_lexicon_cache.json", {"k"}));
    EXPECT_FALSE(cache.isLoaded());
    EXPECT_TRUE(cache.wordToPhonemes()->empty());
}

} // namespace
} // namespace corvandeli

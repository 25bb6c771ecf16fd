#include "audio/tts/kokoro/KokoroLexiconCache.hpp"

#include <gtest/gtest.h>

#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using Tokens = std::vector<std::string>;

class KokoroLexiconCacheTest : public ::testing::Test {
protected:
    void write(std::string_view json) {
        platform::system::writeFileAtomically(folder.path() / "us_lexicon_cache.json", json);
    }
    std::optional<TTSError> ensureFails(KokoroLexiconCache& cache, const PhonemeSet& allowed) {
        return platform::testing::thrown<TTSError>([&] { cache.ensureLoaded(folder.path(), allowed); });
    }
    TemporaryFolder folder;
};

TEST_F(KokoroLexiconCacheTest, LoadsBothMapsReducedToTheVocabulary) {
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
    cache.ensureLoaded(folder.path(), {});
    EXPECT_EQ(cache.wordToPhonemes()->size(), 2U);
}

TEST_F(KokoroLexiconCacheTest, AnEmptyAllowedSetKeepsTheEntries) {
    write(R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
    KokoroLexiconCache cache;
    cache.ensureLoaded(folder.path(), {});
    EXPECT_EQ(cache.wordToPhonemes()->at("cat"), Tokens{});
}

// An absent file is missing; one that is there but gives nothing names its cause, so that nobody
// looks for a file that is present.
TEST_F(KokoroLexiconCacheTest, MissingOrUnusableFilesFail) {
    const std::string missing = "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)";
    KokoroLexiconCache cache;
    EXPECT_STREQ(ensureFails(cache, {"k"})->what(), missing.c_str());

    const struct {
        std::string json;
        std::string cause;
    } rows[] = {
        {R"({"lower": {}, "caseSensitive": {"A": ["k"]}})", R"(its "lower" map holds no word)"},
        {R"({"lower": {"cat": ["k"]}})", R"(no "caseSensitive" member)"},
        {R"({"lower": {"cat": "k"}, "caseSensitive": {}})", "the phonemes of 'cat' are not a list"},
        {R"({"lower": {"cat": [1]}, "caseSensitive": {}})", "a phoneme of 'cat' is not a text"},
        {R"({"lower": ["cat"], "caseSensitive": {}})", "a lexicon map is not an object"},
        {"[1, 2]", "not a JSON object"},
        {"", "not valid JSON"},
        {"{\"lower\": {\"cat\": " + std::string(100'000, '[') + std::string(100'000, ']') +
             "}, \"caseSensitive\": {}}",
         "JSON nested deeper than 64 levels"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json.substr(0, 80));
        write(row.json);
        const auto error = ensureFails(cache, {"k"});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed);
        EXPECT_EQ(error->message(), "Unusable lexicon cache us_lexicon_cache.json: " + row.cause);
        EXPECT_FALSE(cache.isLoaded());
    }
    EXPECT_EQ(cache.statistics(), KokoroLexiconCache::Statistics{});
}

TEST_F(KokoroLexiconCacheTest, AFailedDecodeEmptiesALoadedCache) {
    KokoroLexiconCache cache;
    write(R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})");
    ASSERT_TRUE(cache.load(folder.path() / "us_lexicon_cache.json", {"k"}));
    // An empty "lower" map changes nothing...
    write(R"({"lower": {}, "caseSensitive": {}})");
    EXPECT_FALSE(cache.load(folder.path() / "us_lexicon_cache.json", {"k"}));
    EXPECT_TRUE(cache.isLoaded());
    // ...an undecodable file empties the cache.
    write("{");
    EXPECT_FALSE(cache.load(folder.path() / "us_lexicon_cache.json", {"k"}));
    EXPECT_FALSE(cache.isLoaded());
    EXPECT_TRUE(cache.wordToPhonemes()->empty());
}

} // namespace
} // namespace corvandeli

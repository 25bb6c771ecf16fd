#include "audio/tts/kokoro/TtsResourceDownloader.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoro/KokoroVocabulary.hpp"
#include "audio/tts/kokoro/LexiconAssetManager.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

constexpr const char* kRepo = "Quillandrovane/kokoro-82m-coreml";

class KokoroDownloadsTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::setBaseURL(hub.endpoint()); }
    [[nodiscard]] fs::path kokoro() const {
        return home.path() / ".cache" / "corvandeli" / "Models" / "kokoro";
    }
    [[nodiscard]] int64_t requestsFor(const std::string& path) const {
        const auto paths = hub.requestedPaths();
        return std::count_if(paths.begin(), paths.end(),
                             [&](const std::string& p) { return p.ends_with("/resolve/main/" + path); });
    }
    void writeLocal(const std::string& name, std::string_view content) {
        fs::create_directories((kokoro() / name).parent_path());
        platform::system::writeFileAtomically(kokoro() / name, content);
    }

    FakeHubServer hub;
    TemporaryFolder home;
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
};

TEST_F(KokoroDownloadsTest, VocabularyIsFetchedOnceAndRead) {
    hub.addFile(kRepo, "vocab_index.json", R"({"vocab": {"a": 1, "b": 2.9, "c": "x"}})");
    KokoroVocabulary vocabulary;
    const auto first = vocabulary.getVocabulary();
    EXPECT_EQ(first, (KokoroVocabulary::Vocabulary{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(vocabulary.getVocabulary(), first);
    EXPECT_EQ(requestsFor("vocab_index.json"), 1);
    EXPECT_TRUE(fs::exists(kokoro() / "vocab_index.json"));
    EXPECT_EQ(KokoroVocabulary::tokens(first), (PhonemeSet{"a", "b"}));
}

TEST_F(KokoroDownloadsTest, VocabularyFormatsAndFailures) {
    struct Row {
        std::string content;
        const char* error; // nullptr: loads
        std::size_t entries;
    };
    const Row rows[] = {
        {R"({"vocab": {}})", nullptr, 0},
        {R"({"vocab": {"a": 1}, "other": []})", nullptr, 1},
        {R"({"vocab": {"a": 0, "b": 177, "c": 177.9, "d": -0.5, "e": null}})", nullptr, 4},
        // Ids outside the models' 178 embeddings would be read past the table or wrap onto others.
        {R"({"vocab": {"a": 1, "b": -1}})",
         "Processing failed: Kokoro vocabulary id -1 of 'b' lies outside the model's 178 phonemes", 0},
        {R"({"vocab": {"a": 178}})",
         "Processing failed: Kokoro vocabulary id 178 of 'a' lies outside the model's 178 phonemes", 0},
        {R"({"vocab": {"d": 4294967296}})",
         "Processing failed: Kokoro vocabulary id 4294967296 of 'd' lies outside the model's 178 phonemes",
         0},
        {R"({"vocab": {"a": -2147483649.0}})",
         "Processing failed: Kokoro vocabulary id -2147483649.0 of 'a' lies outside the model's 178 phonemes",
         0},
        {R"({"vocab": [1]})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary", 0},
        {R"({"vocab": 3})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary", 0},
        {R"({})", "Processing failed: Missing 'vocab' key in Kokoro vocabulary", 0},
        {R"([1])", "Processing failed: Unexpected Kokoro vocabulary format", 0},
        {"", "Processing failed: Unexpected Kokoro vocabulary format", 0},
        {"{", "Processing failed: Unexpected Kokoro vocabulary format", 0},
        {"{\"vocab\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "Processing failed: Kokoro vocabulary: JSON nested deeper than 64 levels", 0},
    };
    for (const auto& row : rows) {
        writeLocal("vocab_index.json", row.content);
        KokoroVocabulary vocabulary;
        const auto error = thrown<TTSError>([&] { vocabulary.loadVocabulary(); });
        if (row.error == nullptr) {
            EXPECT_FALSE(error) << row.content;
            EXPECT_TRUE(vocabulary.isLoaded());
            EXPECT_EQ(vocabulary.getVocabulary().size(), row.entries) << row.content;
        } else {
            ASSERT_TRUE(error) << row.content;
            EXPECT_STREQ(error->what(), row.error);
            EXPECT_FALSE(vocabulary.isLoaded());
        }
    }
    // A present file is never fetched, whatever it holds.
    EXPECT_EQ(requestsFor("vocab_index.json"), 0);
}

TEST_F(KokoroDownloadsTest, AVocabularyTheHubLacksIsADownloadFailure) {
    KokoroVocabulary vocabulary;
    const auto error = thrown<TTSError>([&] { vocabulary.loadVocabulary(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TTSError::Kind::downloadFailed);
    EXPECT_EQ(error->message().rfind("Failed to obtain Kokoro vocabulary: ", 0), 0U) << error->message();
    EXPECT_FALSE(fs::exists(kokoro() / "vocab_index.json"));
}

TEST_F(KokoroDownloadsTest, VoiceEmbeddingsAreCachedOnce) {
    hub.addFile(kRepo, "voices/af_sky.json", R"({"embedding": [0.5]})");
    TtsResourceDownloader::ensureVoiceEmbedding("af_sky");
    TtsResourceDownloader::ensureVoiceEmbedding("af_sky");
    EXPECT_EQ(platform::system::readFile(kokoro() / "voices" / "af_sky.json"), R"({"embedding": [0.5]})");
    EXPECT_EQ(requestsFor("voices/af_sky.json"), 1);

    // An existing file is trusted, even empty.
    writeLocal("voices/af_bella.json", "");
    TtsResourceDownloader::ensureVoiceEmbedding("af_bella");
    EXPECT_EQ(requestsFor("voices/af_bella.json"), 0);

    const auto missing = thrown<TTSError>([] { TtsResourceDownloader::ensureVoiceEmbedding("xx_none"); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), TTSError::Kind::modelNotFound);
    EXPECT_EQ(missing->message(),
              "Voice embedding JSON unavailable for xx_none: Unexpected response (status 404) "
              "while downloading xx_none voice embedding JSON");
    EXPECT_FALSE(fs::exists(kokoro() / "voices" / "xx_none.json"));
}

TEST_F(KokoroDownloadsTest, VoiceIdsThatCouldLeaveTheCacheAreRefused) {
    for (const char* voice : {"../../escape", "a/b", "", "af heart", "af_heart.json", "..", "ä_x"}) {
        const auto error = thrown<TTSError>([&] { TtsResourceDownloader::ensureVoiceEmbedding(voice); });
        ASSERT_TRUE(error) << voice;
        EXPECT_EQ(error->kind(), TTSError::Kind::processingFailed) << voice;
    }
    EXPECT_TRUE(hub.requestedPaths().empty());
    EXPECT_TRUE(TtsResourceDownloader::isValidVoiceId("zf_xiaoxiao"));
    EXPECT_TRUE(TtsResourceDownloader::isValidVoiceId("My-Voice_2"));
}

TEST_F(KokoroDownloadsTest, LexiconAssetIsFetchedOrOnlyWarnedAbout) {
    LexiconAssetManager assets;
    assets.ensureCoreAssets(); // not on the hub: a warning, no failure
    EXPECT_FALSE(fs::exists(kokoro() / "us_lexicon_cache.json"));

    hub.addFile(kRepo, "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
    assets.ensureCoreAssets();
    assets.ensureCoreAssets();
    EXPECT_EQ(requestsFor("us_lexicon_cache.json"), 2);
    EXPECT_EQ(TtsResourceDownloader::ensureRepositoryFile("us_lexicon_cache.json"),
              kokoro() / "us_lexicon_cache.json");

    const auto error =
        thrown<TTSError>([] { (void)TtsResourceDownloader::ensureRepositoryFile("absent.json"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TTSError::Kind::modelNotFound);
    EXPECT_EQ(error->message().rfind("Failed to download absent.json: ", 0), 0U) << error->message();
}

} // namespace
} // namespace corvandeli

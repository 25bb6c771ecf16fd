/*
 * Checks the cache-first behaviour of the downloader against a fake hub, with HOME and the models
 * folder both temporary. The tests put some files on disk and others on the hub, call a function,
 * then look at the returned path, the files written and the requests made. An unchanged request
 * count shows that the cache answered; a file left off the hub plays the part of a failed
 * download.
 */
#include "audio/tts/kokoroane/KokoroAneResourceDownloader.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
namespace D = KokoroAneResourceDownloader;
using platform::hub::testing::FakeHubServer;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

constexpr const char* kRepo = "Quillandrovane/kokoro-82m-coreml";

// Redirects the hub address and HOME, so neither the real hub nor the user's own cache is meant to
// take part in a test.
class KokoroAneDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { ModelRegistry::setBaseURL(hub.endpoint()); }
    // Counts file downloads by their "/resolve/main/" address, so other kinds of request to the
    // hub do not disturb the comparison.
    [[nodiscard]] int64_t fileRequests() const {
        const auto paths = hub.requestedPaths();
        return std::count_if(paths.begin(), paths.end(),
                             [](const auto& p) { return p.find("/resolve/main/") != std::string::npos; });
    }
    // The content is a placeholder: the downloader looks at whether a file is there, not at what
    // it holds.
    static void touch(const fs::path& path, std::string_view content = "x") {
        fs::create_directories(path.parent_path());
        platform::system::writeFileAtomically(path, content);
    }

    FakeHubServer hub;
    TemporaryFolder home;
    TemporaryFolder models;
    // Must be declared after home: members are initialised in declaration order, and this one
    // reads home's path.
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
};

TEST_F(KokoroAneDownloaderTest, CompleteFoldersAreUsedAndIncompleteOnesDownloaded) {
    const fs::path english = models.path() / "kokoro-82m-coreml/ANE";
    for (const char* name : {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                             "KokoroProsody.mlmodelc", "KokoroNoise.mlmodelc", "KokoroVocoder.mlmodelc",
                             "KokoroTail.mlmodelc"}) {
        // A model bundle is a folder, so a file is put inside it. The same loop offers the
        // Mandarin bundles on the hub for the second half of the test.
        touch(english / name / "coremldata.bin");
        hub.addFile(kRepo, std::string("ANE-zh/") + name + "/coremldata.bin", "zh");
    }
    touch(english / "vocab.json");
    touch(english / "af_heart.bin");
    EXPECT_EQ(D::ensureModels(KokoroAneVariant::english, models.path()), english);
    EXPECT_TRUE(hub.requestedPaths().empty());

    // Everything but the g2pW model: the whole variant is fetched.
    const fs::path mandarin = models.path() / "kokoro-82m-coreml/ANE-zh";
    for (const char* name : {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc/coremldata.bin"})
        hub.addFile(kRepo, std::string("ANE-zh/") + name, "zh");
    // On disk are just the vocabulary and one voice, so the required list has gaps and
    // ensureModels must download, although part of the folder is there.
    touch(mandarin / "vocab.json", "local");
    touch(mandarin / "voices/zf_001.bin", "local");
    EXPECT_EQ(D::ensureModels(KokoroAneVariant::mandarin, models.path()), mandarin);
    // Both bundles existed on the hub alone, which shows that the download filled the very folder
    // that was returned.
    EXPECT_TRUE(fs::exists(mandarin / "g2pw/g2pw.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(mandarin / "KokoroTail.mlmodelc/coremldata.bin"));
}

TEST_F(KokoroAneDownloaderTest, VoicePacksHaveSanitisedNamesAndVariantPaths) {
    // ensureVoicePack works in the folder it is given, so the test can skip ensureModels and its
    // required files.
    const fs::path repo = models.path() / "ANE";
    hub.addFile(kRepo, "ANE/af_bella.bin", "bella");
    hub.addFile(kRepo, "ANE-zh/voices/zf_002.bin", "zf");
    hub.addFile(kRepo, "ANE/afheart.bin", "heart");
    EXPECT_EQ(D::ensureVoicePack("af_bella", KokoroAneVariant::english, repo), repo / "af_bella.bin");
    EXPECT_EQ(D::ensureVoicePack("zf_002", KokoroAneVariant::mandarin, repo), repo / "voices/zf_002.bin");
    EXPECT_EQ(platform::system::readFile(repo / "voices/zf_002.bin"), "zf");
    // The dots, slash and space are dropped, so the pack lands inside repo as "afheart.bin" and
    // not one level above it.
    EXPECT_EQ(D::ensureVoicePack("../af heart", KokoroAneVariant::english, repo), repo / "afheart.bin");
    // af_bella was fetched above, so asking again must leave the count as it is.
    const auto before = fileRequests();
    (void)D::ensureVoicePack("af_bella", KokoroAneVariant::english, repo);
    EXPECT_EQ(fileRequests(), before);
    // Letters beyond ASCII stay in the name, and the hub is asked for the pack's own file.
    hub.addFile(kRepo, "ANE-zh/voices/声音_1.bin", "voice");
    EXPECT_EQ(D::ensureVoicePack("声音_1", KokoroAneVariant::mandarin, repo), repo / "voices/声音_1.bin");
    // The expected path is written with plain characters although fetch sends them
    // percent-encoded; both stand for the same file.
    EXPECT_EQ(hub.requestedPaths().back(),
              std::string("/") + kRepo + "/resolve/main/ANE-zh/voices/声音_1.bin");

    // "../" consists of nothing but dropped characters, so it ends up as empty as the second name,
    // yet the message must still show what was passed.
    for (const char* name : {"../", ""}) {
        const auto error =
            thrown<KokoroAneError>([&] { (void)D::ensureVoicePack(name, KokoroAneVariant::english, repo); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(),
                  "KokoroAne download failed: Invalid voice name: " + std::string(name));
    }
    // The hub does not have this voice. The error is the asset downloader's own, since
    // ensureVoicePack does not catch or wrap it.
    const auto missing = thrown<AssetDownloaderError>(
        [&] { (void)D::ensureVoicePack("af_sky", KokoroAneVariant::english, repo); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "Unexpected response (status 404) while downloading af_sky voice pack");
    // fetch throws before it writes, so no empty file is left for the next call to mistake for a
    // cached pack.
    EXPECT_FALSE(fs::exists(repo / "af_sky.bin"));
}

TEST_F(KokoroAneDownloaderTest, MandarinTablesAndG2pwFiles) {
    const fs::path repo = models.path() / "ANE-zh";
    // jieba_hmm_trans.bin is left out on purpose; it is second in fetch order, between the start
    // and emit tables.
    for (const char* name :
         {"pinyin_phrases.bin", "pinyin_single.bin", "jieba_hmm_start.bin", "jieba_hmm_emit.bin"})
        hub.addFile(kRepo, std::string("ANE-zh/assets/") + name, name);
    EXPECT_EQ(D::ensureMandarinAssets(repo), repo / "g2p");
    EXPECT_EQ(platform::system::readFile(repo / "g2p/pinyin_single.bin"), "pinyin_single.bin");

    // The transition table is missing: no tables, the start table already fetched stays.
    EXPECT_EQ(D::ensureJiebaHmmAssets(repo), std::nullopt);
    EXPECT_TRUE(fs::exists(repo / "g2p/jieba_hmm_start.bin"));
    // The hub does offer this table, but the loop had already stopped at the missing transition
    // table before it.
    EXPECT_FALSE(fs::exists(repo / "g2p/jieba_hmm_emit.bin"));
    hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_trans.bin", "t");
    // Now the two remaining tables are fetched and the start table is taken from disk, so the
    // result is the folder.
    EXPECT_EQ(D::ensureJiebaHmmAssets(repo), repo / "g2p");

    touch(repo / "g2pw/vocab.txt");
    touch(repo / "g2pw/POLYPHONIC_CHARS.txt");
    const auto before = fileRequests();
    // Both tables are present and the bundle is not. The unchanged count on the next line shows
    // that the function does not try to download the bundle.
    EXPECT_EQ(D::ensureG2pwAssets(repo), std::nullopt);
    EXPECT_EQ(fileRequests(), before);
    touch(repo / "g2pw/g2pw.mlmodelc/coremldata.bin");
    EXPECT_EQ(D::ensureG2pwAssets(repo), repo / "g2pw");
    // The reverse case: the bundle is there, but the vocabulary is neither on disk nor on the hub,
    // so the failed fetch gives an empty result instead of an exception.
    fs::remove(repo / "g2pw/vocab.txt");
    EXPECT_EQ(D::ensureG2pwAssets(repo), std::nullopt);
}

} // namespace
} // namespace corvandeli

/*
 * Runs the store against fixture files in a temporary folder, with a fake hub that has nothing to
 * offer, so a needed download would show up as a failure. One test covers loading, a broken
 * default voice, caching and unloading; the other covers building the Mandarin front end from
 * partly unusable files. Both lay out the cache folder by hand before loadAll and end up checking
 * that the hub was not asked for anything.
 */
#include "audio/tts/kokoroane/KokoroAneModelStore.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/testing/KokoroAneFixtureRepository.hpp"
#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::hub::testing::FakeHubServer;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// Creates the parent folders first, so tests can name nested files such as "voices/zf_001.bin"
// directly.
void write(const fs::path& path, std::span<const std::byte> bytes) {
    fs::create_directories(path.parent_path());
    platform::system::writeFileAtomically(path, bytes);
}

void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    platform::system::writeFileAtomically(path, text);
}

class KokoroAneModelStoreTest : public ::testing::Test {
protected:
    // Sends downloads to the fake hub, so the empty request list checked in the tests proves that
    // the files came from disk.
    void SetUp() override { ModelRegistry::setBaseURL(hub.endpoint()); }
    FakeHubServer hub; // holds nothing: every fetch fails
    TemporaryFolder models;
};

TEST_F(KokoroAneModelStoreTest, ADefaultVoiceFailureKeepsTheModelsAndIsNotRetried) {
    const fs::path folder = models.path() / "kokoro-82m-coreml/ANE";
    testing::writeKokoroAneFixtureStages(folder);
    // The file exists, so no download is tried, but its content is not a voice pack: loadAll gets
    // through the models and fails at its last step.
    write(folder / "af_heart.bin", "tiny");
    KokoroAneModelStore store(models.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    const auto vocabulary = thrown<KokoroAneError>([&] { (void)store.vocabulary(); });
    ASSERT_TRUE(vocabulary);
    EXPECT_EQ(vocabulary->description(), "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");

    const auto error = thrown<KokoroAneError>([&] { store.loadAll(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::invalidVoicePack);
    EXPECT_TRUE(store.isLoaded());
    // The models are already stored, so loadAll stops at its first check and does not reach the
    // broken voice again, which would throw.
    store.loadAll(); // returns at once
    EXPECT_TRUE(hub.requestedPaths().empty());
    EXPECT_EQ(store.vocabulary().map.at("z"), 26);
    EXPECT_FALSE(store.vocabulary().map.contains("ab"));

    // The failed attempt cached nothing, so voicePack reads the file anew and finds the good
    // content.
    write(folder / "af_heart.bin", testing::kokoroAneFixtureVoicePack());
    EXPECT_EQ(store.voicePack("af_heart").storage().size(), 130'560U);
    // With the file gone and the hub empty, the next call can succeed from memory alone.
    fs::remove(folder / "af_heart.bin");
    EXPECT_EQ(store.voicePack("af_heart").storage().size(), 130'560U); // cached
    store.unload();
    EXPECT_FALSE(store.isLoaded());
}

TEST_F(KokoroAneModelStoreTest, TheMandarinFrontEndIsBuiltOnceWithWhatLoads) {
    const fs::path folder = models.path() / "kokoro-82m-coreml/ANE-zh";
    testing::writeKokoroAneFixtureStages(folder, {.tokens = 7});
    write(folder / "voices/zf_001.bin", testing::kokoroAneFixtureVoicePack());
    // The three g2pw files exist, so ensureG2pwAssets fetches nothing and loadG2pwModel is left to
    // cope with their content.
    write(folder / "g2pw/g2pw.mlmodelc/coremldata.bin", "not a model");
    write(folder / "g2pw/vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n");
    write(folder / "g2pw/POLYPHONIC_CHARS.txt", "");
    write(folder / "g2p/pinyin_single.bin", testing::pinyinSinglesBytes({{U'你', {"nǐ"}}, {U'好', {"hǎo"}}}));
    write(folder / "g2p/pinyin_phrases.bin", testing::pinyinPhrasesBytes({{"你好", {"nǐ", "hǎo"}}}));
    // A start table of the wrong size: no segmenter.
    for (const char* name : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"})
        write(folder / "g2p" / name, "bad");

    KokoroAneModelStore store(models.path(), KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::mandarin);
    // The variant is right but loadAll has not run, so it is the folder check that throws, not the
    // variant check.
    const auto early = thrown<KokoroAneError>([&] { (void)store.loadMandarinG2P(); });
    ASSERT_TRUE(early);
    EXPECT_EQ(early->description(),
              "KokoroAne model 'Mandarin G2P (repo not initialized)' not loaded. Call initialize() first.");
    store.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 ma1 ma1\n"));
    store.loadAll();
    const auto g2p = store.loadMandarinG2P();
    // Compares pointers: the second call must hand back the same object, not an equal one.
    EXPECT_EQ(store.loadMandarinG2P(), g2p);
    EXPECT_NE(g2p->phonemize("你好"), "ㄋㄧ2ㄏㄠ3"); // the lexicon set before the build
    // g2p is not fetched again after this, so the next line shows that the setter reaches a front
    // end already handed out.
    store.setMandarinCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(g2p->phonemize("你好"), "ㄋㄧ2ㄏㄠ3"); // changed in place
    EXPECT_TRUE(hub.requestedPaths().empty());
}

} // namespace
} // namespace corvandeli

/*
 * Runs the manager from end to end against a fake model hub, small fixture stages and temporary
 * folders. The fixture class redirects the home folder and the registry, and publish puts a
 * variant's files on the hub, which has to happen before a manager loads them. The expected
 * lengths rest on one sum: letters found in the vocabulary plus two boundary ids, times two
 * frames, times 600 samples. The tests cover English, refused input and Mandarin, and compare
 * exact error texts as well as kinds, so a reworded message fails here.
 */
#include "audio/tts/kokoroane/KokoroAneManager.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/g2p/testing/G2PFixtureModels.hpp"
#include "audio/tts/kokoroane/KokoroAneError.hpp"
#include "audio/tts/kokoroane/testing/KokoroAneFixtureRepository.hpp"
#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"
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

// Reads the data chunk's byte count at offset 40 of a plain 44-byte WAV header and divides by 2
// for 16-bit mono samples: 28'800 bytes are 14'400 samples. The caller must pass at least 44
// bytes.
int64_t wavSamples(const std::string& wav) {
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    uint32_t bytes = 0;
    std::memcpy(&bytes, wav.data() + 40, 4);
    return bytes / 2;
}

// Member order matters: homeVariable and models are initialised from home, so home must be
// declared before them.
class KokoroAneManagerTest : public ::testing::Test {
protected:
    // The base URL is set through a static call, so every test points it at its own fake hub
    // before a manager can ask for files.
    void SetUp() override { ModelRegistry::setBaseURL(hub.endpoint()); }
    // A variant folder on the hub whose stages take `tokens` ids.
    void publish(const std::string& sub, int64_t tokens, const std::vector<std::string>& voices) {
        // The folder may already hold files: the Mandarin test puts its tables there first, and
        // they are handed to the hub with the stages.
        const fs::path folder = source.path() / sub;
        testing::writeKokoroAneFixtureStages(folder, {.tokens = tokens});
        for (const auto& voice : voices) {
            // A voice name can contain a folder, as "voices/zf_001.bin" does, so its parent is
            // created first.
            fs::create_directories((folder / voice).parent_path());
            platform::system::writeFileAtomically(folder / voice, testing::kokoroAneFixtureVoicePack());
        }
        hub.addFolder(kRepo, sub, folder);
    }

    FakeHubServer hub;
    TemporaryFolder home;
    TemporaryFolder source;
    ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    const fs::path models = home.path() / ".cache/corvandeli/Models";
};

TEST_F(KokoroAneManagerTest, EnglishTextAndPhonemesBecomeWavs) {
    // The G2P files are written straight into the cache folder, while the stages and voices are
    // published on the hub for the manager to fetch.
    testing::writeEnglishG2PFixture(models / "kokoro");
    publish("ANE", 12, {"af_heart.bin", "af_bella.bin"});
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, std::nullopt,
                             KokoroAneComputeUnits::cpuOnly());
    EXPECT_FALSE(manager.isAvailable());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());

    // Ten known phonemes: 12 ids of two frames each.
    const auto wav = manager.synthesizePhonemes("abcdefghij");
    // 12 x 2 x 600 = 14'400 samples, which is 0.6 s at 24 kHz.
    EXPECT_EQ(wavSamples(wav), 12 * 2 * 600);

    // Words are trimmed of punctuation and lower-cased; the fixture's G2P reads "big" as "bɪg".
    EXPECT_EQ(manager.phonemize("  Big, big!  "), "bɪg bɪg");
    const auto errors = [&](std::string_view text) {
        const auto error = thrown<KokoroAneError>([&] { (void)manager.phonemize(text); });
        return error ? error->description() : "<none>";
    };
    EXPECT_EQ(errors(" \t\n "), "KokoroAne input processing failed: (empty input)");
    // Unlike the blank text above, this one passes the first check and fails only once every word
    // has been trimmed to nothing.
    EXPECT_EQ(errors("... !!!"),
              "KokoroAne input processing failed: G2P produced no phonemes for input '... !!!'");

    // "big big bag dog lab" holds 10 letters of the vocabulary (ɪ, æ and ɒ are not in it): 12 ids.
    manager.setDefaultVoice("af_bella");
    const auto result = manager.synthesizeDetailed("Big big bag dog lab.");
    EXPECT_EQ(result.encoderTokens, 12);
    EXPECT_EQ(std::ssize(result.samples), 12 * 2 * 600);
    // The voice was named only through setDefaultVoice, so its file in the cache shows that the
    // default was used.
    EXPECT_TRUE(fs::exists(models / "kokoro-82m-coreml/ANE/af_bella.bin"));

    // A voice problem is reported before an over-long phoneme string.
    const auto voice =
        thrown<KokoroAneError>([&] { (void)manager.synthesizePhonemes(std::string(511, 'a'), "../"); });
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->kind(), KokoroAneError::Kind::downloadFailed);
    // The same 511 characters with a usable voice now get as far as the length limit of 510.
    const auto tooLong =
        thrown<KokoroAneError>([&] { (void)manager.synthesizePhonemes(std::string(511, 'a')); });
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->kind(), KokoroAneError::Kind::phonemeSequenceTooLong);

    manager.unload();
    EXPECT_FALSE(manager.isAvailable());
    // Asks the store directly, because a synthesis call on the manager would load the store again
    // and hide the unloaded state.
    const auto pack = thrown<KokoroAneError>([&] { (void)manager.store()->voicePack("af_bella"); });
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->description(),
              "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
}

// What the engine refuses before the stages run (speeds that are not a finite number in 0 < s <= 10,
// text with nothing to speak, a voice pack of NaNs) and after the tail (audio that is not finite).
TEST_F(KokoroAneManagerTest, BadInputIsRefusedAndNoNonFiniteAudioIsHandedOut) {
    testing::writeEnglishG2PFixture(models / "kokoro");
    publish("ANE", 12, {"af_heart.bin"});
    // Four bytes of 0xFF make a float with all exponent bits and a non-zero fraction, which is a
    // NaN. The size matches a full pack, so the values are what gets refused.
    const std::string nanPack(130'560 * sizeof(float), '\xff'); // every value a NaN
    hub.addFile(kRepo, "ANE/af_nan.bin", nanPack);
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, std::nullopt,
                             KokoroAneComputeUnits::cpuOnly());
    manager.initialize();

    const TemporaryFolder nanModels;
    const fs::path nanFolder = nanModels.path() / "kokoro-82m-coreml" / "ANE";
    // These stages are laid out where a store rooted at nanModels looks for them, apart from the
    // good ones, so both managers can run in one test.
    testing::writeKokoroAneFixtureStages(nanFolder, {.tokens = 12, .audioNotFinite = true});
    platform::system::writeFileAtomically(nanFolder / "af_heart.bin", testing::kokoroAneFixtureVoicePack());
    // This manager is never initialised: synthesizePhonemes loads the store itself.
    KokoroAneManager nanTail(
        KokoroAneVariant::english, std::nullopt, std::nullopt, KokoroAneComputeUnits::cpuOnly(),
        std::make_shared<KokoroAneModelStore>(nanModels.path(), KokoroAneComputeUnits::cpuOnly(),
                                              KokoroAneVariant::english));

    const std::string speed =
        "KokoroAne input processing failed: speed must be a number above 0 and at most 10.0, got ";
    // Each call is stored as a function and runs only in the loop below. The lambdas capture by
    // reference, so both managers and nothing shorter-lived may be used in them. The speed cases
    // include one with text, which must be refused before the G2P runs. In the tail case, 14400 is
    // again 12 ids x 2 frames x 600 samples.
    const struct {
        const char* name;
        std::function<void()> call;
        KokoroAneError::Kind kind;
        std::string description;
    } cases[] = {
        {"NaN speed", [&] { (void)manager.synthesizePhonemes("abcdefghij", std::nullopt, std::nanf("")); },
         KokoroAneError::Kind::inputProcessingFailed, speed + "nan"},
        {"infinite speed",
         [&] {
             (void)manager.synthesizePhonemes("abcdefghij", std::nullopt,
                                              std::numeric_limits<float>::infinity());
         },
         KokoroAneError::Kind::inputProcessingFailed, speed + "inf"},
        {"huge speed", [&] { (void)manager.synthesizePhonemes("abcdefghij", std::nullopt, 1e30F); },
         KokoroAneError::Kind::inputProcessingFailed, speed + "1e+30"},
        {"zero speed", [&] { (void)manager.synthesizePhonemes("abcdefghij", std::nullopt, 0.0F); },
         KokoroAneError::Kind::inputProcessingFailed, speed + "0.0"},
        {"negative speed, with text",
         [&] { (void)manager.synthesizeDetailed("Big big.", std::nullopt, -1.0F); },
         KokoroAneError::Kind::inputProcessingFailed, speed + "-1.0"},
        {"empty phonemes", [&] { (void)manager.synthesizePhonemes(""); },
         KokoroAneError::Kind::inputProcessingFailed, "KokoroAne input processing failed: (empty input)"},
        {"no phoneme in the vocabulary", [&] { (void)manager.synthesizePhonemes("123 !"); },
         KokoroAneError::Kind::inputProcessingFailed,
         "KokoroAne input processing failed: no phoneme of '123 !' is in the vocabulary"},
        {"voice pack of NaNs", [&] { (void)manager.synthesizePhonemes("abcdefghij", "af_nan"); },
         KokoroAneError::Kind::invalidVoicePack,
         "KokoroAne voice pack is invalid: voice packs hold finite numbers only, but value 0 of 130560 is "
         "NaN"},
        {"tail audio that is not finite", [&] { (void)nanTail.synthesizePhonemes("abcdefghij"); },
         KokoroAneError::Kind::predictionFailed,
         "KokoroAne stage 'tail' failed: audio is not finite: sample 0 of 14400 is NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<KokoroAneError>(c.call);
        // Ends the whole test at the first case that throws nothing, since the lines after it read
        // the error. The trace above names that case.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
    }
    // Within the limits the same request speaks.
    EXPECT_EQ(wavSamples(manager.synthesizePhonemes("abcdefghij", std::nullopt, 10.0F)), 12 * 2 * 600);
}

TEST_F(KokoroAneManagerTest, MandarinLatinTextIsTakenAsPhonemes) {
    const fs::path tables = source.path() / "ANE-zh/g2p";
    fs::create_directories(tables);
    // The table holds one reading, for the character used further down. The phrase table is empty
    // and the segmentation files hold no real data; the test expects the front end to reach its
    // own "no phonemes" message all the same.
    platform::system::writeFileAtomically(tables / "pinyin_single.bin",
                                          testing::pinyinSinglesBytes({{U'嗯', {"ńg"}}}));
    platform::system::writeFileAtomically(tables / "pinyin_phrases.bin", testing::pinyinPhrasesBytes({}));
    for (const char* name : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"})
        platform::system::writeFileAtomically(tables / name, "bad");
    // Seven tokens are the five letters of "ni3 hao3" plus two boundary ids.
    publish("ANE-zh", 7, {"voices/zf_001.bin"});
    fs::create_directories(source.path() / "ANE-zh/g2pw/g2pw.mlmodelc");
    platform::system::writeFileAtomically(source.path() / "ANE-zh/g2pw/g2pw.mlmodelc/coremldata.bin", "x");
    // Added separately because these files are written after publish has handed the main folder to
    // the hub.
    hub.addFolder(kRepo, "ANE-zh/g2pw", source.path() / "ANE-zh/g2pw");
    KokoroAneManager manager(KokoroAneVariant::mandarin, std::nullopt, std::nullopt,
                             KokoroAneComputeUnits::cpuOnly());
    // Without a voice argument the variant decides the default; the next line checks that a given
    // name wins. Neither needs any model loaded.
    EXPECT_EQ(manager.defaultVoice(), "zf_001");
    EXPECT_EQ(KokoroAneManager(KokoroAneVariant::mandarin, "zf_003").defaultVoice(), "zf_003");
    // "ni3 hao3": five letters of the vocabulary.
    const auto result = manager.synthesizeDetailed("ni3 hao3");
    // The digits and the space are not in the vocabulary and are dropped, leaving n, i, h, a, o
    // and the two boundary ids.
    EXPECT_EQ(result.encoderTokens, 7);
    // The WAV path gives the same length: 7 x 2 x 600 = 8'400 samples.
    EXPECT_EQ(wavSamples(manager.synthesize("ni3 hao3")), 7 * 2 * 600);
    // What the Mandarin front end refuses (a reading it has no symbols for) is the engine's own
    // error, its message unchanged.
    const auto unspeakable = thrown<KokoroAneError>([&] { (void)manager.synthesizeDetailed("嗯"); });
    ASSERT_TRUE(unspeakable);
    EXPECT_EQ(unspeakable->kind(), KokoroAneError::Kind::inputProcessingFailed);
    EXPECT_EQ(unspeakable->description(),
              "KokoroAne input processing failed: Mandarin G2P produced no phonemes for input '嗯'");

    const auto english =
        KokoroAneModelStore(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    // The store has not been loaded, yet the message is about its variant and not about missing
    // models, so the variant check has to come first.
    const auto error =
        thrown<KokoroAneError>([&] { (void)const_cast<KokoroAneModelStore&>(english).loadMandarinG2P(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "KokoroAne input processing failed: Mandarin G2P requested on a non-mandarin store");
}

} // namespace
} // namespace corvandeli

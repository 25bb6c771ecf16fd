/*
 * Drives the manager end to end over a fixture bundle: text to phonemes and ids, ids and a voice
 * file to samples, samples to WAV bytes. The suite builds one bundle and one voice file on disk
 * and shares them between its tests, while every test gets its own fake hub, so a recorded request
 * can only come from that test. Expected samples are computed from the same ids, voice and
 * options. The remaining tests cover requests made outside the initialize/cleanup span, input that
 * is refused, and a bundle whose configuration does not fit.
 */
#include "audio/tts/styletts2/StyleTTS2Manager.hpp"

#include <gtest/gtest.h>

#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "audio/tts/styletts2/testing/StyleTTS2FixtureBundle.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::thrown;
using Language = MultilingualG2PLanguage;

// The error puts its argument between "StyleTTS2 model " and " not found"; the argument here is
// "StyleTTS2 model not initialized", hence the doubled wording.
const std::string kNotInitialized = "StyleTTS2 model StyleTTS2 model not initialized not found";

// Looks symbols up one by one, so the result keeps their order and repeats. `at` throws for a
// symbol the fixture table lacks, which stops a mistyped expectation from passing as a shorter
// list.
std::vector<int32_t> fixtureIds(const std::vector<std::string>& symbols) {
    std::vector<int32_t> ids;
    for (const auto& s : symbols) ids.push_back(testing::fixtureSymbolTable().at(s));
    return ids;
}

class StyleTTS2ManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        (void)testing::fixtureHome();
        // `root_` must be set before the next two lines, because `voicePath()` reads it.
        root_ = new platform::testing::TemporaryFolder("styletts2-manager");
        testing::writeStyleTTS2Bundle(root_->path() / "Models" / "styletts2");
        testing::writeVoiceFile(voicePath(), testing::fixtureVoice());
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // Any download would ask this hub, which knows no repository.
    void SetUp() override { ModelRegistry::setBaseURL(hub.endpoint()); }

    static fs::path voicePath() { return root_->path() / "voice.bin"; }
    static platform::testing::TemporaryFolder* root_;
    // Not static: GoogleTest makes a new fixture object per test, so the endpoint changes each
    // time and `SetUp` has to register it again.
    platform::hub::testing::FakeHubServer hub;
};
platform::testing::TemporaryFolder* StyleTTS2ManagerTest::root_ = nullptr;

TEST_F(StyleTTS2ManagerTest, ASentenceBecomesAWavOfOneToneFramePerPredictedFrame) {
    StyleTTS2Manager manager(root_->path());
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());

    const auto phonemes = manager.phonemize("Hello, world.", Language::americanEnglish);
    EXPECT_EQ(phonemes.phonemes, "h\u025Bll\u0252, w\u0252rld.");
    // Thirteen ids, one per symbol, with the comma, the space and the full stop counted as symbols
    // of their own.
    const auto ids =
        fixtureIds({"h", "\u025B", "l", "l", "\u0252", ",", " ", "w", "\u0252", "r", "l", "d", "."});
    EXPECT_EQ(phonemes.ids, ids);

    const StyleTTS2Synthesizer::Options options{
        .diffusionSteps = 5, .alpha = 0.3F, .beta = 0.7F, .randomSeed = 42};
    const auto samples =
        manager.synthesizeSamples("Hello, world.", voicePath(), Language::americanEnglish, options);
    const auto expected = testing::expectedFixtureSamples(ids, testing::fixtureVoice(), options);
    // Counting starts with the duration of id 0, the pad, which is spoken ahead of the text's own
    // ids.
    int64_t frames = testing::fixtureDuration(0);
    for (const int32_t id : ids) frames += testing::fixtureDuration(id);
    // Each frame gives 600 samples, 25 ms at 24000 Hz, and 50 samples are missing from the end of
    // the whole signal. With the pad alone, 2 frames give 600 * 2 - 50 = 1150, the size checked
    // for the empty text below.
    ASSERT_EQ(expected.size(), static_cast<size_t>(600 * frames - 50));
    // Must be an ASSERT: the loop below indexes both vectors by the size of one.
    ASSERT_EQ(samples.size(), expected.size());
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(samples[i], expected[i], 2e-5F) << i;

    // The WAV holds those samples as 16-bit PCM; the same seed gives the same bytes, another seed
    // another sampled style and so other gains.
    const auto wav = manager.synthesize("Hello, world.", voicePath(), Language::americanEnglish, options);
    // 44 bytes of header, then two bytes per sample.
    EXPECT_EQ(wav.size(), 44 + 2 * samples.size());
    EXPECT_EQ(manager.synthesize("Hello, world.", voicePath(), Language::americanEnglish, options), wav);
    // Only the seed differs from `options`, so a difference in the samples can come from nothing
    // else.
    auto reseeded = options;
    reseeded.randomSeed = 43;
    EXPECT_NE(manager.synthesizeSamples("Hello, world.", voicePath(), Language::americanEnglish, reseeded),
              samples);

    // An empty text speaks the pad id alone: two frames less the tail.
    EXPECT_EQ(manager.synthesizeSamples("", voicePath(), Language::americanEnglish, options).size(), 1150u);
}

TEST_F(StyleTTS2ManagerTest, RequestsNeedAnInitializedManagerAndCleanupEndsIt) {
    StyleTTS2Manager manager(root_->path());
    EXPECT_FALSE(manager.isAvailable());
    // Builds one closure per public request. `voice` and `options` are captured by value because
    // the closures run after this lambda has returned, when its locals and the temporary path
    // passed to it are gone; the manager outlives them and is held by reference.
    const auto requests = [&](const fs::path& voice) {
        const StyleTTS2Synthesizer::Options options{
            .diffusionSteps = 1, .alpha = 1, .beta = 1, .randomSeed = 1};
        return std::vector<std::function<void()>>{
            [&, voice, options] {
                (void)manager.synthesize("hi", voice, Language::americanEnglish, options);
            },
            [&, voice, options] {
                (void)manager.synthesizeSamples("hi", voice, Language::americanEnglish, options);
            },
            [&] { (void)manager.phonemize("hi", Language::americanEnglish); },
            [&] { (void)manager.phonemizeReportingUnknown("hi", Language::americanEnglish); },
        };
    };
    // The voice file is not even looked at.
    for (const auto& request : requests(root_->path() / "absent.bin")) {
        // The voice file named here does not exist, so an error about the manager rather than the
        // file shows which check comes first.
        const auto error = thrown<StyleTTS2Error>(request);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::modelNotFound);
        EXPECT_EQ(error->description(), kNotInitialized);
    }
    // Capture starts before the first `initialize`, so the counts of 2 below cover both
    // initializations.
    platform::system::LogCapture log;
    manager.initialize();
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    // This time the voice file is valid, leaving the cleaned-up manager as the sole reason to
    // fail.
    for (const auto& request : requests(voicePath())) {
        const auto error = thrown<StyleTTS2Error>(request);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), kNotInitialized);
    }
    // Again, without a download (the hub has nothing): the store knows its folder.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // Holds for the whole test: the bundle was on disk from the start, so neither initialization
    // asked the hub for anything.
    EXPECT_TRUE(hub.requestedPaths().empty());
    const auto messages = log.messages();
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(),
                   "StyleTTS2 is experimental / beta. WER on long English phrases is elevated on the MiniMax "
                   "corpus (~44% vs Kokoro 1.3%) \u2014 see Documentation/TTS/Benchmarks.md."),
        2);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "StyleTTS2Manager initialized"), 2);
    EXPECT_EQ(&manager.currentModelStore(), &manager.currentModelStore());
    EXPECT_EQ(manager.currentModelStore().repoRoot(), root_->path() / "Models" / "styletts2");
    // The shared grapheme-to-phoneme files belong to the default models folder, never the manager's.
    EXPECT_FALSE(fs::exists(root_->path() / "Models" / "kokoro"));
    EXPECT_TRUE(fs::exists(testing::fixtureHome() / ".cache/corvandeli/Models/kokoro/g2p_vocab.json"));
}

TEST_F(StyleTTS2ManagerTest, TheVoiceFileIsCheckedBeforeTheTextAndUnknownSymbolsAreReported) {
    StyleTTS2Manager manager(root_->path());
    manager.initialize();
    // A voice is 256 floats of 4 bytes, 1024 in all; this file is one byte short.
    platform::testing::writeFileBytes(root_->path() / "short.bin", std::string(1023, '\0'));
    const auto error = thrown<StyleTTS2Error>([&] {
        (void)manager.synthesize("", root_->path() / "short.bin", Language::americanEnglish,
                                 {.diffusionSteps = 1, .alpha = 1, .beta = 1, .randomSeed = 1});
    });
    // The text was empty, which the first test shows to be acceptable, so the voice file alone
    // causes this error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::invalidConfiguration);
    EXPECT_EQ(error->description(),
              "StyleTTS2 invalid configuration: short.bin: expected 1024 bytes (256 fp32), got 1023");

    // ";" has no id in the fixture table: dropped silently, or counted.
    const auto reported = manager.phonemizeReportingUnknown("ok; ok;", Language::americanEnglish);
    EXPECT_EQ(reported.phonemes, "\u0252k; \u0252k;");
    // Seven phoneme symbols give five ids: both semicolons stay in the phoneme string but get no
    // id, and the map counts them under their code point.
    EXPECT_EQ(reported.ids, fixtureIds({"\u0252", "k", " ", "\u0252", "k"}));
    EXPECT_EQ(reported.unknown, (std::map<char32_t, int64_t>{{U';', 2}}));
    EXPECT_EQ(manager.phonemize("ok; ok;", Language::americanEnglish).ids, reported.ids);
}

TEST_F(StyleTTS2ManagerTest, ABundleBuiltForOtherAudioIsRefusedAndLeavesTheManagerUninitialized) {
    // A folder of its own, since the altered configuration would otherwise break the bundle the
    // other tests share.
    platform::testing::TemporaryFolder root("styletts2-manager-bad");
    const fs::path bundle = root.path() / "Models" / "styletts2";
    testing::writeStyleTTS2Bundle(bundle);
    auto config = testing::fixtureBundleConfigText();
    // Replaces the first "24000" in the text. Should the fixture no longer contain it, `find`
    // returns npos and `replace` throws, so the test cannot go on with an unchanged configuration.
    config.replace(config.find("24000"), 5, "22050");
    platform::testing::writeFileBytes(bundle / "config.json", config);
    StyleTTS2Manager manager(root.path());
    const auto error = thrown<StyleTTS2Error>([&] { manager.initialize(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::invalidConfiguration);
    EXPECT_EQ(error->description(),
              "StyleTTS2 invalid configuration: audio.sample_rate=22050, expected 24000");
    // The failed `initialize` must not leave the manager half set up.
    EXPECT_FALSE(manager.isAvailable());
}

} // namespace
} // namespace corvandeli

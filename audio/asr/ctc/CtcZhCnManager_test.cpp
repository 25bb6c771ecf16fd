/*
 * Runs the Mandarin recogniser on fixture models written to a temporary folder, where each tone
 * number stands for one character, so the expected texts can be worked out by hand. The fixture's
 * tests share one loaded manager, built on first use, and go through whole transcriptions, refused
 * samples, the cut at 15 s, a WAV file and the separate stages. The last test bypasses the manager
 * and puts the loading of the model set through the shared cache recovery cases.
 */
#include "audio/asr/ctc/CtcZhCnManager.hpp"

#include "audio/asr/ctc/testing/CacheRecoveryScenario.hpp"
#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/testing/CtcFixtureModels.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace corvandeli {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;

class CtcZhCnManagerTest : public ::testing::Test {
protected:
    // Loading happens once per process, on the first call; later tests get the same object, so a
    // test must not rely on a freshly built manager.
    static CtcZhCnManager& manager() {
        // Declared before the manager because statics are destroyed in reverse order: the folder
        // outlives the manager that was loaded from it.
        static TemporaryFolder folder;
        static CtcZhCnManager instance = [] {
            const auto path = folder.path() / "parakeet-ctc-zh-cn";
            testing::writeCtcZhCnFixtureModels(path);
            // The registry address points at a loopback port picked to be unused, so a load that
            // turned to the network would fail instead of fetching real models. The variable is
            // set just while this lambda runs.
            const ScopedEnvironmentVariable hub("REGISTRY_URL",
                                                "http://127.0.0.1:" +
                                                    std::to_string(platform::testing::unusedLoopbackPort()));
            // The manager holds a mutex and so cannot be moved; returning it as a temporary builds
            // it directly in the static variable.
            return CtcZhCnManager(CtcZhCnModels::load(path, std::nullopt, true));
        }();
        return instance;
    }
};

// Tones 0, 1, 2 and 3 stand for 你, 好, 世 and 界; the empty list must give an empty text, not an
// error.
TEST_F(CtcZhCnManagerTest, TranscribesToneAudioToItsCharacters) {
    const struct {
        std::vector<int64_t> tones;
        std::string text;
    } cases[] = {
        {{0, 1, 2, 3}, "你好世界"},
        {{3, 3}, "界界"}, // silence between two equal tones keeps both
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(manager().transcribe(testing::tdtFixtureToneAudio(c.tones)), c.text);
    }
}

// NaN or infinite samples reach every frame of the features and would decode to noise.
TEST_F(CtcZhCnManagerTest, RefusesAudioThatIsNotFinite) {
    // The bad sample sits at the first and at the last index of 32000, so a check that skips
    // either end fails here. The message must also carry the sign of the infinity.
    const struct {
        const char* name;
        int64_t at;
        float value;
        std::string description;
    } cases[] = {
        {"NaN", 0, std::numeric_limits<float>::quiet_NaN(),
         "Invalid audio data provided: sample 0 of 32000 is NaN"},
        {"infinity", 31'999, -std::numeric_limits<float>::infinity(),
         "Invalid audio data provided: sample 31999 of 32000 is -infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> audio(32'000, 0.1F);
        audio[static_cast<std::size_t>(c.at)] = c.value;
        const auto error = platform::testing::thrown<ASRError>([&] { (void)manager().transcribe(audio); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::invalidAudioData);
        EXPECT_EQ(error->description(), c.description);
    }
}

TEST_F(CtcZhCnManagerTest, OnlyTheFirstFifteenSecondsAreTranscribed) {
    std::vector<float> audio = testing::tdtFixtureToneAudio({0});
    // Zeros fill the audio up to sample 239999, so the late tones begin exactly at the first
    // sample that is cut.
    audio.resize(240000, 0.0F);
    const auto late = testing::tdtFixtureToneAudio({1, 2});
    audio.insert(audio.end(), late.begin(), late.end()); // 20 s; the later tones start after 15 s
    platform::system::LogCapture capture;
    EXPECT_EQ(manager().transcribe(audio), "你");
    const auto messages = capture.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(),
                  "Audio of " + std::to_string(audio.size()) +
                      " samples is longer than the 240000 samples transcribed; the rest is not transcribed"),
        messages.end());
}

TEST_F(CtcZhCnManagerTest, TranscribesAWavFile) {
    TemporaryFolder folder;
    // Tone 1 before tone 0 must read 好你, which shows that the order comes from the audio and not
    // from the tone numbers.
    const auto samples = testing::tdtFixtureToneAudio({1, 0});
    const auto bytes = AudioWAV::data(samples, 16000.0);
    platform::system::writeFileAtomically(folder.path() / "tones.wav", std::span<const std::byte>(bytes));
    EXPECT_EQ(manager().transcribe(folder.path() / "tones.wav"), "好你");
}

TEST_F(CtcZhCnManagerTest, StagesAndGreedyDecoding) {
    auto& m = manager();
    std::vector<float> fitted(240000, 0.0F);
    // The buffer has the full 240000 samples the stage demands, while the length claims 128000 of
    // them, so the expected 801 shows that the frame count follows the length and not the buffer.
    const auto [mel, melLength] = m.preprocess(fitted, 128000);
    EXPECT_EQ(melLength.valueAt(0), 801.0); // the fixture front end: 128000 / 160 + 1
    const auto logits = m.decode(m.encode(mel, melLength));
    // The last dimension is 7001: ids 0 to 7000, where 7000 is the blank. Silence must decode to
    // blanks alone, hence the empty text below.
    EXPECT_EQ(logits.shape(), (std::vector<int64_t>{1, 188, 7001}));
    EXPECT_EQ(m.greedyDecode(logits), "");
}

// The cache recovery of every model set, with the Mandarin set's own files and log category.
TEST(CtcZhCnModels, LoadRecovery) {
    for (const auto& c : testing::kCacheRecoveryCases) {
        SCOPED_TRACE(c.name);
        const testing::CacheRecoveryScenario scenario(
            c,
            {.repoId = "Quillandrovane/parakeet-ctc-0.6b-zh-cn-coreml",
             .write = [](const std::filesystem::path& folder) { testing::writeCtcZhCnFixtureModels(folder); },
             .cacheFolderName = "parakeet-ctc-zh-cn",
             .damagedModel = "Encoder-v2-int8.mlmodelc",
             .missingModel = "Decoder.mlmodelc",
             .keptModel = "Preprocessor.mlmodelc",
             .logCategory = "CtcZhCnModels"});
        scenario.check([&] {
            const auto models = CtcZhCnModels::load(scenario.folder(), std::nullopt, true);
            EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder);
            EXPECT_EQ(models.blankId, 7000);
        });
    }
}

} // namespace
} // namespace corvandeli

#include "audio/asr/tdt/AsrManager.hpp"

#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvandeli {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using testing::TdtFixtureVersion;

struct VersionCase {
    const char* name;
    TdtFixtureVersion fixture;
    AsrModelVersion version;
    bool int4 = false;
};

// Loads a fixture set through the model-set loader, with the hub out of reach: a set that is
// complete on disk never asks it.
AsrModels loadFixture(const TemporaryFolder& folder, const VersionCase& c) {
    const auto repositoryFolder = folder.path() / folderName(repo(c.version));
    testing::writeTdtFixtureModels(repositoryFolder, c.fixture);
    const ScopedEnvironmentVariable hub(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    return AsrModels::load(repositoryFolder, std::nullopt, c.version, c.int4);
}

std::string expectedText(const std::vector<int64_t>& words) {
    std::string text;
    for (const auto w : words)
        text +=
            (text.empty() ? "" : " ") + std::string(testing::kTdtFixtureWords[static_cast<std::size_t>(w)]);
    return text;
}

TEST(AsrManager, EveryVersionTranscribesTonesToTheirWords) {
    const VersionCase cases[] = {
        {"v2", TdtFixtureVersion::v2, AsrModelVersion::v2},
        {"v3 int8", TdtFixtureVersion::v3, AsrModelVersion::v3},
        {"v3 int4", TdtFixtureVersion::v3, AsrModelVersion::v3, true},
        {"tdtCtc110m", TdtFixtureVersion::tdtCtc110m, AsrModelVersion::tdtCtc110m},
        {"tdtJa", TdtFixtureVersion::tdtJa, AsrModelVersion::tdtJa},
    };
    const std::vector<int64_t> words{0, 1, 2, 3, 1, 0};
    std::vector<int64_t> starts;
    const auto audio = testing::tdtFixtureToneAudio(words, &starts);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const auto models = loadFixture(folder, c);
        EXPECT_EQ(models.version, c.version);
        EXPECT_EQ(models.encoder == nullptr, c.version == AsrModelVersion::tdtCtc110m);
        AsrManager manager(ASRConfig::defaultConfig(), models);
        ASSERT_TRUE(manager.isAvailable());
        TdtDecoderState state(manager.decoderLayerCount());
        const auto result = manager.transcribe(std::span<const float>(audio), state, Language::english);
        EXPECT_EQ(result.text, expectedText(words));
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(audio.size()) / 16000.0);
        EXPECT_GT(result.confidence, 0.9F);
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_EQ(result.tokenTimings->size(), words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            const auto& timing = (*result.tokenTimings)[i];
            EXPECT_EQ(timing.token,
                      " " + std::string(testing::kTdtFixtureWords[static_cast<std::size_t>(words[i])]));
            EXPECT_LE(std::abs(timing.startTime - static_cast<double>(starts[i]) * 0.08), 0.08 + 1e-9) << i;
        }
        EXPECT_FALSE(state.timeJump); // a single pass is the stream's last chunk
    }
}

// Ten minutes of tones go through the long-audio processor; four workers give exactly what one
// does, and no word is doubled or lost where chunks overlap.
TEST(AsrManager, LongAudioWithFourWorkersMatchesOneWorker) {
    TemporaryFolder folder;
    const auto models = loadFixture(folder, {"v2", TdtFixtureVersion::v2, AsrModelVersion::v2});
    std::vector<int64_t> words;
    // Neighbours always differ (by 1 or 2), and the pattern is not periodic at the chunk stride.
    for (int64_t i = 0; i < 760; ++i) words.push_back((i + i / 7) % 4);
    const auto audio = testing::tdtFixtureToneAudio(words);
    ASSERT_GT(audio.size(), 600u * 16000u);
    const auto run = [&](int64_t workers) {
        AsrManager manager(ASRConfig(16000, {}, 1024, workers, true, 480000), models);
        TdtDecoderState unused(2);
        return manager.transcribe(std::span<const float>(audio), unused);
    };
    const auto one = run(1);
    const auto four = run(4);
    EXPECT_EQ(one.text, expectedText(words));
    EXPECT_EQ(four.text, one.text);
    EXPECT_EQ(four.tokenTimings, one.tokenTimings);
}

TEST(AsrManager, RefusesWithoutModelsAndTooShortAudio) {
    AsrManager empty;
    TdtDecoderState state(2);
    const std::vector<float> audio(16000, 0.0F);
    const auto notReady = platform::testing::thrown<ASRError>(
        [&] { (void)empty.transcribe(std::span<const float>(audio), state); });
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->kind(), ASRError::Kind::notInitialized);
    EXPECT_EQ(empty.decoderLayerCount(), 2);

    TemporaryFolder folder;
    AsrManager manager(ASRConfig::defaultConfig(), loadFixture(folder, {"110m", TdtFixtureVersion::tdtCtc110m,
                                                                        AsrModelVersion::tdtCtc110m}));
    EXPECT_EQ(manager.decoderLayerCount(), 1);
    TdtDecoderState one(1);
    const std::vector<float> short_(4799, 0.0F);
    const auto tooShort = platform::testing::thrown<ASRError>(
        [&] { (void)manager.transcribe(std::span<const float>(short_), one); });
    ASSERT_TRUE(tooShort);
    EXPECT_EQ(tooShort->kind(), ASRError::Kind::invalidAudioData);
    const std::vector<float> enough(4800, 0.0F);
    const auto silent = manager.transcribe(std::span<const float>(enough), one);
    EXPECT_EQ(silent.text, "");
    EXPECT_FLOAT_EQ(silent.confidence, 0.1F);
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
}

} // namespace
} // namespace corvandeli

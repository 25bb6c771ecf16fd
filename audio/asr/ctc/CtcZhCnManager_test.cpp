#include "audio/asr/ctc/CtcZhCnManager.hpp"

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/hub/DownloadUtils.hpp"
#include "audio/testing/CtcFixtureModels.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvandeli {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;

class CtcZhCnManagerTest : public ::testing::Test {
protected:
    static CtcZhCnManager& manager() {
        static TemporaryFolder folder;
        static CtcZhCnManager instance = [] {
            const auto path = folder.path() / "parakeet-ctc-zh-cn";
            testing::writeCtcZhCnFixtureModels(path);
            const ScopedEnvironmentVariable hub("REGISTRY_URL",
                                                "http://127.0.0.1:" +
                                                    std::to_string(platform::testing::unusedLoopbackPort()));
            return CtcZhCnManager(CtcZhCnModels::load(path, std::nullopt, true));
        }();
        return instance;
    }
};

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

TEST_F(CtcZhCnManagerTest, OnlyTheFirstFifteenSecondsAreTranscribed) {
    std::vector<float> audio = testing::tdtFixtureToneAudio({0});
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
    const auto samples = testing::tdtFixtureToneAudio({1, 0});
    const auto bytes = AudioWAV::data(samples, 16000.0);
    platform::system::writeFileAtomically(folder.path() / "tones.wav", std::span<const std::byte>(bytes));
    EXPECT_EQ(manager().transcribe(folder.path() / "tones.wav"), "好你");
}

TEST_F(CtcZhCnManagerTest, StagesAndGreedyDecoding) {
    auto& m = manager();
    std::vector<float> fitted(240000, 0.0F);
    const auto [mel, melLength] = m.preprocess(fitted, 128000);
    EXPECT_EQ(melLength.valueAt(0), 801.0); // the fixture front end: 128000 / 160 + 1
    const auto logits = m.decode(m.encode(mel, melLength));
    EXPECT_EQ(logits.shape(), (std::vector<int64_t>{1, 188, 7001}));
    EXPECT_EQ(m.greedyDecode(logits), "");
}

// The model set's own recovery, logged under its category: only missing or damaged files cost the
// cache, which is deleted once and fetched again (two attempts, one purge in all); a second
// failure is thrown. A failed connection keeps what is there.
TEST(CtcZhCnModels, LoadRecovery) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        bool hubReachable;
        bool hubServesDamagedFiles;
        bool loads;
        int64_t purges;
    } cases[] = {
        {"damaged cache, sound hub copy", true, false, true, 1},
        {"damaged cache, damaged hub copy", true, true, false, 1},
        {"incomplete cache, hub unreachable", false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder source;
        testing::writeCtcZhCnFixtureModels(source.path());
        if (c.hubServesDamagedFiles)
            fs::remove(source.path() / "Encoder-v2-int8.mlmodelc" / "coremldata.bin");
        platform::hub::testing::FakeHubServer hub;
        for (const auto& entry : fs::recursive_directory_iterator(source.path()))
            if (entry.is_regular_file())
                hub.addFile("Quillandrovane/parakeet-ctc-0.6b-zh-cn-coreml",
                            entry.path().lexically_relative(source.path()).generic_string(),
                            platform::system::readFile(entry.path()));
        const ScopedEnvironmentVariable registry(
            "REGISTRY_URL",
            c.hubReachable ? hub.endpoint()
                           : "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
        TemporaryFolder cache;
        const auto folder = cache.path() / "parakeet-ctc-zh-cn";
        testing::writeCtcZhCnFixtureModels(folder);
        if (c.hubReachable) {
            fs::remove(folder / "Encoder-v2-int8.mlmodelc" / "coremldata.bin");
        } else {
            fs::remove_all(folder / "Decoder.mlmodelc");
        }
        platform::system::LogCapture capture;
        if (c.loads) {
            const auto models = CtcZhCnModels::load(folder, std::nullopt, true);
            EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder);
            EXPECT_EQ(models.blankId, 7000);
        } else {
            const auto load = [&] { (void)CtcZhCnModels::load(folder, std::nullopt, true); };
            if (c.hubReachable) {
                // The hub's copy is damaged too: the second attempt's error stands.
                const auto damaged = platform::testing::thrown<ModelFileError>(load);
                ASSERT_TRUE(damaged);
                EXPECT_EQ(damaged->code(), ModelFileError::Code::fileReadCorruptFile);
                EXPECT_STREQ(damaged->what(), "Missing coremldata.bin in model: Encoder-v2-int8.mlmodelc");
            } else {
                const auto offline = platform::testing::thrown<platform::net::NetError>(load);
                ASSERT_TRUE(offline);
                EXPECT_EQ(offline->kind(), platform::net::NetError::Kind::transport);
                EXPECT_TRUE(offline->url().ends_with(
                    "/api/models/Quillandrovane/parakeet-ctc-0.6b-zh-cn-coreml/tree/main"));
                EXPECT_TRUE(offline->description().starts_with("Request to " + offline->url() + " failed: "));
            }
        }
        const auto records = capture.records();
        const auto logged = [&](const std::string& category, const std::string& prefix) {
            return std::count_if(records.begin(), records.end(), [&](const auto& r) {
                return r.category == category && r.message.starts_with(prefix);
            });
        };
        EXPECT_EQ(logged("CtcZhCnModels", "First load failed: "), c.purges);
        EXPECT_EQ(logged("CtcZhCnModels", "Deleting cache and re-downloading\u2026"), c.purges);
        EXPECT_EQ(logged("CtcZhCnModels", "Successfully deleted corrupted cache at " + folder.string()),
                  c.purges);
        EXPECT_EQ(hub.requestedPaths().empty(), !c.hubReachable);
        if (!c.hubReachable) {
            EXPECT_TRUE(fs::exists(folder / "Preprocessor.mlmodelc" / "coremldata.bin"));
        }
    }
}

} // namespace
} // namespace corvandeli

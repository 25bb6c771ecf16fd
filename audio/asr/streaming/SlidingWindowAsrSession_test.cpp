#include "audio/asr/streaming/SlidingWindowAsrSession.hpp"

#include "audio/asr/streaming/StreamingEouAsrManager.hpp"
#include "audio/asr/streaming/testing/StreamingFixtureModels.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace corvandeli {
namespace {

using platform::audio::AudioPCMBuffer;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;

int64_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// The default model folders under a private data folder, with the hub out of reach.
class SlidingWindowAsrSessionTest : public ::testing::Test {
protected:
    TemporaryFolder data;
    ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", data.path().string()};
    ScopedEnvironmentVariable hub{
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort())};

    void SetUp() override {
        testing::writeTdtFixtureModels(AsrModels::defaultCacheDirectory(AsrModelVersion::v3),
                                       testing::TdtFixtureVersion::v3);
        testing::writeEouFixtureModels(MLModelConfigurationUtils::defaultModelsDirectory() /
                                           "parakeet-eou-streaming" / folderName(Repo::parakeetEou160),
                                       StreamingChunkSize::ms160);
    }
};

TEST_F(SlidingWindowAsrSessionTest, TwoSourcesStreamAtOnceAndEndCleanly) {
    platform::system::LogCapture log;
    SlidingWindowAsrSession session;
    const SlidingWindowAsrConfig config{2.0, 1.0, 1.0, 0.5, 0.0, 0.5};
    const auto microphone = session.createStream(AudioSource::microphone, config);
    const auto system = session.createStream(AudioSource::system, config);
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming()), microphone);
    EXPECT_EQ(session.getStream(AudioSource::system), system);
    EXPECT_EQ(session.activeStreams().size(), 2U);
    auto lines = log.messages();
    EXPECT_EQ(count(lines, "Loading ASR models for session..."), 1);
    EXPECT_EQ(count(lines, "Models already loaded, skipping initialization"), 0);
    EXPECT_EQ(count(lines, "Stream already exists for source: microphone. Returning existing stream."), 1);

    const auto feed = [](SlidingWindowAsrManager& stream, const std::vector<float>& audio) {
        for (std::size_t at = 0; at < audio.size(); at += 1024) {
            const auto n = std::min<std::size_t>(1024, audio.size() - at);
            stream.streamAudio(AudioPCMBuffer{16000.0,
                                              1,
                                              false,
                                              static_cast<int64_t>(n),
                                              {audio.begin() + static_cast<std::ptrdiff_t>(at),
                                               audio.begin() + static_cast<std::ptrdiff_t>(at + n)}});
        }
    };
    std::thread first(feed, std::ref(*microphone), testing::tdtFixtureToneAudio({0, 1, 2}));
    std::thread second(feed, std::ref(*system), testing::tdtFixtureToneAudio({3, 2, 1, 0}));
    first.join();
    second.join();
    EXPECT_EQ(microphone->finish(), "alpha bravo charlie");
    EXPECT_EQ(system->finish(), "delta charlie bravo alpha");

    // An engine per source beside the streams; a second request returns the first engine.
    const auto engine =
        session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::microphone), engine);
    EXPECT_NE(dynamic_cast<StreamingEouAsrManager*>(engine.get()), nullptr);
    engine->appendAudio(AudioPCMBuffer{16000.0, 1, false, 6400, std::vector<float>(6400, 0.0F)});

    const auto updates = microphone->transcriptionUpdates();
    session.cleanup();
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_TRUE(updates->isClosed());
    EXPECT_EQ(engine->getPartialTranscript(), "");
    lines = log.messages();
    EXPECT_EQ(count(lines, "Cancelled stream for source: microphone"), 1);
    EXPECT_EQ(count(lines, "Cancelled stream for source: system"), 1);
    EXPECT_EQ(count(lines, "Reset engine for source: microphone"), 1);

    // Usable again: the next stream loads the models anew.
    (void)session.createStream(AudioSource::system, config);
    EXPECT_EQ(count(log.messages(), "Loading ASR models for session..."), 2);
    session.loadModels();
    EXPECT_EQ(count(log.messages(), "Models already loaded, skipping initialization"), 1);
    session.removeStream(AudioSource::microphone); // none: nothing happens
    session.removeStream(AudioSource::system);
    EXPECT_EQ(count(log.messages(), "Removed stream for source: system"), 1);
    EXPECT_TRUE(session.activeStreams().empty());
}

} // namespace
} // namespace corvandeli

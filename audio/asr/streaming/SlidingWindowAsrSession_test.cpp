#include "audio/asr/streaming/SlidingWindowAsrSession.hpp"

#include "audio/asr/streaming/StreamingEouAsrManager.hpp"
#include "audio/asr/streaming/testing/StreamingFixtureModels.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace corvandeli {
namespace {

using platform::audio::AudioPCMBuffer;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
namespace fs = std::filesystem;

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

// Two calls for one source that overlap: the first is held while it reads the model set's
// vocabulary (a pipe in place of the file) until a second call has stored its own recognizer. The
// first then stores its recognizer over the second's, and the one it replaced is cancelled, so
// that no recognizer goes on running out of everybody's reach.
TEST_F(SlidingWindowAsrSessionTest, AnOverlappingCallCancelsTheRecognizerItReplaces) {
    TemporaryFolder heldData;
    std::optional<ScopedEnvironmentVariable> held;
    held.emplace("XDG_DATA_HOME", heldData.path().string());
    const fs::path heldModels = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    testing::writeTdtFixtureModels(heldModels, testing::TdtFixtureVersion::v3);
    const fs::path vocabulary = heldModels / "parakeet_vocab.json";
    const std::string vocabularyBytes = platform::system::readFile(vocabulary);
    fs::remove(vocabulary);
    ASSERT_EQ(::mkfifo(vocabulary.c_str(), 0600), 0);

    SlidingWindowAsrSession session;
    const SlidingWindowAsrConfig config{2.0, 1.0, 1.0, 0.5, 0.0, 0.5};
    // Opening the pipe for writing returns once the first call has opened it for reading.
    auto writer = std::async(std::launch::async, [&] { return ::open(vocabulary.c_str(), O_WRONLY); });
    std::shared_ptr<SlidingWindowAsrManager> first;
    std::exception_ptr firstError;
    std::thread firstCall([&] {
        try {
            first = session.createStream(AudioSource::microphone, config);
        } catch (...) {
            firstError = std::current_exception();
        }
    });
    int pipe = -1;
    // However the test ends, the first call is let go (a vocabulary cut short fails it) and joined.
    const std::unique_ptr<void, std::function<void(void*)>> release(&pipe, [&](void*) {
        if (pipe >= 0) ::close(std::exchange(pipe, -1));
        if (firstCall.joinable()) firstCall.join();
    });
    if (writer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        // Never reached the pipe: a reader releases the writer before the test fails.
        const int reader = ::open(vocabulary.c_str(), O_RDONLY | O_NONBLOCK);
        pipe = writer.get();
        ::close(reader);
        FAIL() << "the first call never read the vocabulary";
    }
    pipe = writer.get();
    ASSERT_GE(pipe, 0);

    // Meanwhile a second call, with the model set of the usual folder, stores its recognizer.
    held.reset();
    session.loadModels();
    const auto second = session.createStream(AudioSource::microphone, config);
    const auto secondUpdates = second->transcriptionUpdates();
    EXPECT_EQ(session.getStream(AudioSource::microphone), second);

    ASSERT_EQ(::write(pipe, vocabularyBytes.data(), vocabularyBytes.size()),
              static_cast<ssize_t>(vocabularyBytes.size()));
    ::close(std::exchange(pipe, -1));
    firstCall.join();
    ASSERT_FALSE(firstError);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(session.getStream(AudioSource::microphone), first);
    EXPECT_TRUE(secondUpdates->isClosed());
    EXPECT_FALSE(first->transcriptionUpdates()->isClosed());
    session.cleanup();
}

} // namespace
} // namespace corvandeli

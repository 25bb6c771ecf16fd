#include "app/session/LiveAudioCaptureManager.hpp"

#include "app/session/CaptureError.hpp"
#include "app/testing/QtTesting.hpp"
#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/StreamResampler.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/audio/testing/RisingTone.hpp"
#include "platform/audio/testing/ToneLevels.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/Gate.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;
using testing::waitUntil;

// What the fake backend was asked and what it runs; the test keeps it after the manager has
// taken the backend. Each source has its own lock, so the two can deliver at the same time.
struct FakeCapture {
    std::mutex systemMutex; // guards systemOutput, systemStarts, systemRunning, requested
    std::function<void(const pa::SampleBuffer&)> systemOutput;
    CaptureEndHandler systemEnded;
    int systemStarts = 0;
    bool systemRunning = false;
    pa::SystemAudioCaptureConfiguration requested{.sampleRate = 0, .channelCount = 0};

    std::mutex micMutex; // guards the rest
    std::function<void(const pa::PcmBuffer&)> tap;
    CaptureEndHandler micEnded;
    bool micRunning = false;
    int enginesMade = 0;
    std::vector<std::string> defaultInputRequests;

    // Set up by the test before start().
    std::optional<pa::AudioCaptureError> systemFailure;
    bool micStartFails = false;
    pa::AudioFormat micFormat{48'000, pa::kAudioFormatFlagIsFloat, 32, 1};
    std::atomic<bool> serverGone{false}; // no new stream, engine or watch can be had

    std::mutex watchMutex; // guards watchChanged, watchesMade
    std::function<void()> watchChanged;
    int watchesMade = 0;

    // Tells the running watch that devices changed; false when nothing watches.
    bool devicesChanged() {
        std::scoped_lock lock(watchMutex);
        if (!watchChanged) return false;
        watchChanged();
        return true;
    }
    bool watching() {
        std::scoped_lock lock(watchMutex);
        return static_cast<bool>(watchChanged);
    }
    bool micIsRunning() {
        std::scoped_lock lock(micMutex);
        return micRunning;
    }
    int systemStartCount() {
        std::scoped_lock lock(systemMutex);
        return systemStarts;
    }

    // Hands a float block to the system stream as it would arrive; false when nothing listens.
    bool deliverSystem(const std::vector<float>& samples, double sampleRate) {
        pa::SampleBuffer buffer;
        buffer.numSamples = std::ssize(samples);
        buffer.formatDescription = pa::AudioFormat{sampleRate, pa::kAudioFormatFlagIsFloat, 32, 1};
        buffer.dataBuffer.emplace(samples.size() * sizeof(float));
        std::memcpy(buffer.dataBuffer->data(), samples.data(), samples.size() * sizeof(float));
        std::scoped_lock lock(systemMutex);
        if (!systemOutput) return false;
        systemOutput(buffer);
        return true;
    }

    // Ends the running system stream or microphone as a sound server or a device that went away
    // would.
    void endSystem() {
        std::scoped_lock lock(systemMutex);
        if (systemEnded)
            systemEnded(std::make_exception_ptr(
                pa::AudioCaptureError(pa::AudioCaptureError::Kind::streamFailed, "gone")));
    }
    void endMic(pa::AudioCaptureError::Kind kind = pa::AudioCaptureError::Kind::streamFailed) {
        std::scoped_lock lock(micMutex);
        if (micEnded) micEnded(std::make_exception_ptr(pa::AudioCaptureError(kind, "gone")));
    }

    bool deliverMic(const std::vector<float>& interleaved, uint32_t channels) {
        pa::PcmBuffer buffer;
        buffer.format = micFormat;
        buffer.format.channelsPerFrame = channels;
        buffer.frameLength = std::ssize(interleaved) / channels;
        buffer.samples = interleaved;
        std::scoped_lock lock(micMutex);
        if (!tap) return false;
        tap(buffer);
        return true;
    }
};

class FakeSystemStream : public SystemAudioStream {
public:
    explicit FakeSystemStream(FakeCapture& state) : state_(state) {}
    ~FakeSystemStream() override { stop(); }
    void stop() override {
        std::scoped_lock lock(state_.systemMutex);
        state_.systemOutput = nullptr;
        state_.systemEnded = nullptr;
        state_.systemRunning = false;
    }

private:
    FakeCapture& state_;
};

class FakeMicrophoneEngine : public MicrophoneEngine {
public:
    explicit FakeMicrophoneEngine(FakeCapture& state) : state_(state) {}
    ~FakeMicrophoneEngine() override { stop(); }
    pa::AudioFormat inputFormat() override {
        std::scoped_lock lock(state_.micMutex);
        return state_.micFormat;
    }
    void start(int64_t bufferFrames, std::function<void(const pa::PcmBuffer&)> tap,
               CaptureEndHandler ended) override {
        EXPECT_EQ(bufferFrames, 4'096);
        std::scoped_lock lock(state_.micMutex);
        if (state_.micStartFails) throw std::runtime_error("input does not start");
        state_.tap = std::move(tap);
        state_.micEnded = std::move(ended);
        state_.micRunning = true;
    }
    void stop() override {
        std::scoped_lock lock(state_.micMutex);
        state_.tap = nullptr;
        state_.micEnded = nullptr;
        state_.micRunning = false;
    }

private:
    FakeCapture& state_;
};

class FakeDeviceWatch : public DeviceWatch {
public:
    explicit FakeDeviceWatch(FakeCapture& state) : state_(state) {}
    ~FakeDeviceWatch() override {
        std::scoped_lock lock(state_.watchMutex);
        state_.watchChanged = nullptr;
    }

private:
    FakeCapture& state_;
};

const pa::AudioCaptureError kServerGone(pa::AudioCaptureError::Kind::serverUnavailable, "gone");

class FakeAudioCaptureBackend : public AudioCaptureBackend {
public:
    explicit FakeAudioCaptureBackend(FakeCapture& state) : state_(state) {}

    std::unique_ptr<SystemAudioStream>
    startSystemAudio(const pa::SystemAudioCaptureConfiguration& configuration,
                     std::function<void(const pa::SampleBuffer&)> output, CaptureEndHandler ended) override {
        std::scoped_lock lock(state_.systemMutex);
        state_.requested = configuration;
        if (state_.serverGone) throw kServerGone;
        if (state_.systemFailure) throw *state_.systemFailure;
        state_.systemOutput = std::move(output);
        state_.systemEnded = std::move(ended);
        state_.systemRunning = true;
        ++state_.systemStarts;
        return std::make_unique<FakeSystemStream>(state_);
    }
    std::unique_ptr<MicrophoneEngine> makeMicrophoneEngine() override {
        if (state_.serverGone) throw kServerGone;
        std::scoped_lock lock(state_.micMutex);
        ++state_.enginesMade;
        return std::make_unique<FakeMicrophoneEngine>(state_);
    }
    void setSystemDefaultInputDevice(const std::string& uid) override {
        std::scoped_lock lock(state_.micMutex);
        state_.defaultInputRequests.push_back(uid);
    }
    std::unique_ptr<DeviceWatch> watchDevices(std::function<void()> changed) override {
        if (state_.serverGone) throw kServerGone;
        std::scoped_lock lock(state_.watchMutex);
        state_.watchChanged = std::move(changed);
        ++state_.watchesMade;
        return std::make_unique<FakeDeviceWatch>(state_);
    }

private:
    FakeCapture& state_;
};

struct Chunk {
    std::vector<float> samples;
    AudioSource source;
    std::chrono::system_clock::time_point timestamp;
};

// Collects what the handlers receive, from any thread.
class Received {
public:
    LiveAudioCaptureManager::ChunkHandler chunkHandler() {
        return
            [this](std::vector<float> samples, AudioSource source, std::chrono::system_clock::time_point at) {
                std::scoped_lock lock(mutex_);
                chunks_.push_back({std::move(samples), source, at});
                changed_.notify_all();
            };
    }
    LiveAudioCaptureManager::RawHandler rawHandler() {
        return [this](const std::vector<float>& samples, AudioSource source) {
            std::scoped_lock lock(mutex_);
            raw_.emplace_back(samples, source);
            events_.push_back(std::string("raw ") + (source == AudioSource::system ? "system" : "mic"));
        };
    }
    AudioCaptureManager::SourceHandler sourceHandler() {
        return [this](const AudioCaptureManager::SourceChange& change) {
            std::scoped_lock lock(mutex_);
            changes_.push_back(change);
            events_.push_back(std::string(change.lost ? "lost " : "back ") +
                              (change.source == AudioSource::system ? "system" : "mic"));
            changed_.notify_all();
        };
    }
    std::vector<AudioCaptureManager::SourceChange> changes() const {
        std::scoped_lock lock(mutex_);
        return changes_;
    }
    // What the raw and source handlers were told, in order ("raw mic", "lost system"...).
    std::vector<std::string> events() const {
        std::scoped_lock lock(mutex_);
        return events_;
    }
    bool waitForChanges(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return changes_.size() >= count; });
    }
    std::vector<Chunk> chunks() const {
        std::scoped_lock lock(mutex_);
        return chunks_;
    }
    std::vector<std::pair<std::vector<float>, AudioSource>> raw() const {
        std::scoped_lock lock(mutex_);
        return raw_;
    }
    std::vector<Chunk> chunksOf(AudioSource source) const {
        std::vector<Chunk> result;
        for (auto& chunk : chunks()) {
            if (chunk.source == source) result.push_back(chunk);
        }
        return result;
    }
    bool waitForChunks(AudioSource source, size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] {
            size_t n = 0;
            for (const auto& chunk : chunks_) n += chunk.source == source ? 1 : 0;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_; // guards chunks_, raw_, changes_, events_
    std::condition_variable changed_;
    std::vector<Chunk> chunks_;
    std::vector<std::pair<std::vector<float>, AudioSource>> raw_;
    std::vector<AudioCaptureManager::SourceChange> changes_;
    std::vector<std::string> events_;
};

// Samples whose values are their own positions, from `first` on.
std::vector<float> ramp(int64_t first, int64_t count) {
    std::vector<float> samples(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(first + i);
    return samples;
}

// The samples the raw handler got from `source`, one after the other.
std::vector<float> rawOf(const Received& received, AudioSource source) {
    std::vector<float> samples;
    for (const auto& [block, from] : received.raw())
        if (from == source) samples.insert(samples.end(), block.begin(), block.end());
    return samples;
}

bool isFinite(float sample) {
    return std::isfinite(sample);
}

// Feeds `count` positions of a 16 kHz ramp to the system stream in blocks of `block`.
void feedSystemRamp(FakeCapture& fake, int64_t count, int64_t block = 1'000, int64_t first = 0) {
    for (int64_t at = 0; at < count; at += block) {
        ASSERT_TRUE(fake.deliverSystem(ramp(first + at, std::min(block, count - at)), kSpeechSampleRate));
    }
}

std::vector<std::string> messagesContaining(const platform::system::LogCapture& log,
                                            const std::string& part) {
    std::vector<std::string> result;
    for (const auto& message : log.messages()) {
        if (message.find(part) != std::string::npos) result.push_back(message);
    }
    return result;
}

std::vector<platform::system::LogRecord> recordsContaining(const platform::system::LogCapture& log,
                                                           const std::string& part) {
    std::vector<platform::system::LogRecord> result;
    for (const auto& record : log.records()) {
        if (record.message.find(part) != std::string::npos) result.push_back(record);
    }
    return result;
}

class LiveAudioCaptureManagerTest : public ::testing::Test {
protected:
    FakeCapture fake;
    Received received;
    LiveAudioCaptureManager manager{std::make_unique<FakeAudioCaptureBackend>(fake)};
};

// Streams that end while the sound server cannot be reached any more: the capture ends, once for
// both sources, with the first stream's failure, and nothing waits for a device.
TEST_F(LiveAudioCaptureManagerTest, ASoundServerThatGoesAwayEndsTheCaptureOnceAStart) {
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        fake.serverGone = false;
        pa::testing::CaptureEnd end;
        manager.setSourceHandler(received.sourceHandler());
        manager.start(received.chunkHandler(), {}, end.handler());
        fake.serverGone = true;
        fake.endSystem();
        fake.endMic();
        EXPECT_EQ(end.waitForKind(), pa::AudioCaptureError::Kind::streamFailed);
        manager.stop();
        EXPECT_EQ(end.calls(), 1) << "the microphone's end is the same end";
        EXPECT_TRUE(received.changes().empty()) << "a source was taken for lost";
        EXPECT_FALSE(fake.watching());
    }
}

// A device goes away mid-meeting (the headset unplugged with no other input left, the output
// removed): the meeting goes on with the other source, the lost one says so, and it records again
// once a device is there. Another output made the default is there at once: no loss to show.
TEST_F(LiveAudioCaptureManagerTest, ALostSourceRecordsAgainOnceADeviceIsThere) {
    const struct {
        const char* name;
        AudioSource source;
        bool deviceLeft; // another device took its place at once
        std::vector<std::string> lines;
    } cases[] = {
        {"microphone unplugged",
         AudioSource::mic,
         false,
         {"[AudioCapture] マイクのキャプチャが途切れました: No input source is available: gone",
          "[AudioCapture] マイクの入力を待っています", "[AudioCapture] マイクを再接続しました"}},
        {"output removed",
         AudioSource::system,
         false,
         {"[AudioCapture] システム音声のキャプチャが途切れました: The record stream failed: gone",
          "[AudioCapture] システム音声の出力を待っています", "[AudioCapture] システム音声を再接続しました"}},
        {"another default output",
         AudioSource::system,
         true,
         {"[AudioCapture] システム音声のキャプチャが途切れました: The record stream failed: gone",
          "[AudioCapture] システム音声を再接続しました"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool mic = c.source == AudioSource::mic;
        const AudioSource other = mic ? AudioSource::system : AudioSource::mic;
        Received got;
        pa::testing::CaptureEnd end;
        platform::system::LogCapture log;
        manager.setSourceHandler(got.sourceHandler());
        manager.start(got.chunkHandler(), got.rawHandler(), end.handler());
        const int systemStarts = fake.systemStartCount();
        // A second said since the last chunk, then the device goes.
        if (mic) {
            ASSERT_TRUE(fake.deliverMic(std::vector<float>(48'000, 0.25f), 1));
        } else {
            ASSERT_TRUE(fake.deliverSystem(std::vector<float>(16'000, 0.25f), kSpeechSampleRate));
        }
        if (!c.deviceLeft) {
            if (mic) {
                std::scoped_lock lock(fake.micMutex);
                fake.micFormat.sampleRate = 0;
            } else {
                std::scoped_lock lock(fake.systemMutex);
                fake.systemFailure = pa::AudioCaptureError(pa::AudioCaptureError::Kind::noMonitorSource, {});
            }
        }
        if (mic) {
            fake.endMic(pa::AudioCaptureError::Kind::noInputSource);
        } else {
            fake.endSystem();
        }

        if (!c.deviceLeft) {
            ASSERT_TRUE(got.waitForChanges(1));
            EXPECT_EQ(got.changes()[0],
                      (AudioCaptureManager::SourceChange{.source = c.source, .lost = true}));
            // Its uncut second is heard now, filled up with silence, not after its return: all of
            // it, also what the microphone's converter held back from 48 kHz.
            const auto last = got.chunksOf(c.source);
            ASSERT_EQ(last.size(), 1u);
            ASSERT_EQ(last[0].samples.size(), 80'000u);
            const auto heard = last[0].samples.begin() + 16'000;
            EXPECT_EQ(std::count(heard, last[0].samples.end(), 0.0f), 64'000);
            // The converter rings for a few samples where the second begins and ends.
            EXPECT_GE(std::count_if(last[0].samples.begin(), heard,
                                    [](float sample) { return std::abs(sample - 0.25f) < 0.005f; }),
                      mic ? 15'950 : 16'000);
            EXPECT_GT(*(heard - 1), 0.05f) << "the second's last milliseconds are missing";
            ASSERT_TRUE(waitUntil([&] { return fake.watching(); }));

            // The other source goes on.
            if (mic) {
                feedSystemRamp(fake, 80'000);
            } else {
                // A chunk at 16 kHz, and a buffer more for what the converter holds back.
                ASSERT_TRUE(fake.deliverMic(std::vector<float>(240'000 + 4'096, 0.25f), 1));
            }
            EXPECT_EQ(got.chunksOf(other).size(), 1u);

            // A device comes that is not usable yet, then one that is.
            ASSERT_TRUE(fake.devicesChanged());
            if (mic) {
                std::scoped_lock lock(fake.micMutex);
                fake.micFormat.sampleRate = 48'000;
            } else {
                std::scoped_lock lock(fake.systemMutex);
                fake.systemFailure.reset();
            }
            // The look after the first change may have found it already and ended the watch.
            static_cast<void>(fake.devicesChanged());
        }
        ASSERT_TRUE(
            waitUntil([&] { return mic ? fake.micIsRunning() : fake.systemStartCount() > systemStarts; }));
        EXPECT_TRUE(waitUntil([&] { return !fake.watching(); })) << "the watch outlived the wait";

        // Its first block tells that it is back, before the block goes on.
        if (mic) {
            ASSERT_TRUE(fake.deliverMic(std::vector<float>(4'096, 0.5f), 1));
        } else {
            ASSERT_TRUE(fake.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate));
        }
        const auto changes = got.changes();
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back().source, c.source);
        EXPECT_FALSE(changes.back().lost);
        EXPECT_GE(changes.back().missingSeconds, 0.0);
        const auto events = got.events();
        const std::string back = std::string("back ") + (mic ? "mic" : "system");
        const auto at = std::find(events.begin(), events.end(), back);
        ASSERT_NE(at, events.end());
        ASSERT_NE(at + 1, events.end());
        EXPECT_EQ(*(at + 1), std::string("raw ") + (mic ? "mic" : "system"));
        EXPECT_EQ(changes.size(), c.deviceLeft ? 1u : 2u);

        std::vector<std::string> lines;
        for (const auto& line : log.messages())
            if (line.find("途切れ") != std::string::npos || line.find("待って") != std::string::npos ||
                line.find("再接続") != std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        manager.stop();
        EXPECT_EQ(end.calls(), 0) << "the whole capture was reported ended";
    }
}

TEST_F(LiveAudioCaptureManagerTest, CutsOverlappingChunksAtTheBufferBoundaries) {
    const struct {
        int64_t fed;
        std::vector<float> chunkStarts; // first sample of each chunk
        const char* lastRemain;         // sysRemain of the last flush line
    } cases[] = {
        {79'999, {}, nullptr},
        {80'000, {0}, "sysRemain=16000"},
        {143'999, {0}, "sysRemain=79999"},
        {144'000, {0, 64'000}, "sysRemain=16000"},
        {208'000, {0, 64'000, 128'000}, "sysRemain=16000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fed);
        Received got;
        platform::system::LogCapture log;
        manager.setMicEnabled(false);
        manager.start(got.chunkHandler());
        feedSystemRamp(fake, c.fed, c.fed); // the buffer holds all of it at once
        const auto chunks = got.chunks();
        ASSERT_EQ(chunks.size(), c.chunkStarts.size());
        for (size_t k = 0; k < chunks.size(); ++k) {
            EXPECT_EQ(chunks[k].source, AudioSource::system);
            ASSERT_EQ(chunks[k].samples.size(), 80'000u);
            EXPECT_EQ(chunks[k].samples.front(), c.chunkStarts[k]);
            EXPECT_EQ(chunks[k].samples.back(), c.chunkStarts[k] + 79'999);
        }
        const auto flushes = messagesContaining(log, "[AudioCapture] flush: ");
        ASSERT_EQ(flushes.size(), c.chunkStarts.size());
        if (c.lastRemain != nullptr) {
            EXPECT_NE(flushes.back().find(c.lastRemain), std::string::npos);
        }
        manager.stop();
    }
}

// One line a chunk per source: a debug line, left out of the log by default.
TEST_F(LiveAudioCaptureManagerTest, FlushLineNamesSourceLengthLevelAndRemainders) {
    platform::system::LogCapture log;
    manager.setMicEnabled(false);
    manager.start(received.chunkHandler());
    ASSERT_TRUE(fake.deliverSystem(std::vector<float>(90'000, 0.5f), kSpeechSampleRate));
    const std::vector<platform::system::LogRecord> expected{
        {"com.sorabeni.app", "AudioCapture", platform::system::LogLevel::debug,
         "[AudioCapture] flush: source=system samples=80000 rms=0.5 sysRemain=26000 micRemain=0"}};
    EXPECT_EQ(recordsContaining(log, "flush"), expected);
}

// The blocks of a stream join: what reaches the raw handler is the stream converted as one piece,
// and the stop hands out what the converter held back, so nothing of a block's end is lost (a
// block of 1,024 would otherwise lose a sample in 1,024, and the track run short of the meeting's
// clock).
TEST_F(LiveAudioCaptureManagerTest, StreamBlocksAreResampledTo16kHzBeforeTheRawHandler) {
    manager.start(received.chunkHandler(), received.rawHandler());
    EXPECT_EQ(fake.requested, (pa::SystemAudioCaptureConfiguration{.sampleRate = 48'000, .channelCount = 1}));
    for (int64_t block = 0; block < 3; ++block) {
        ASSERT_TRUE(fake.deliverSystem(ramp(block * 1'024, 1'024), 48'000));
        ASSERT_TRUE(fake.deliverMic(ramp(block * 4'096, 4'096), 1));
    }
    manager.stop();
    for (const auto& [source, blockFrames] :
         {std::pair{AudioSource::system, 1'024}, {AudioSource::mic, 4'096}}) {
        SCOPED_TRACE(blockFrames);
        std::vector<float> joined;
        for (const auto& [samples, from] : received.raw())
            if (from == source) joined.insert(joined.end(), samples.begin(), samples.end());
        pa::SpeechResampler whole;
        std::vector<float> expected;
        whole.process(ramp(0, 3 * blockFrames), 48'000, expected);
        whole.flush(expected);
        ASSERT_EQ(std::ssize(joined), blockFrames);
        EXPECT_EQ(joined, expected);
    }
}

// A signal with something in every band.
std::vector<float> busySignal(int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    uint32_t state = 7;
    for (auto& sample : samples) {
        state = state * 1'664'525u + 1'013'904'223u;
        sample = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    return samples;
}

// A tone inside the band beside one that 16 kHz samples cannot hold, from each kind of device: the
// second comes back neither in what the raw handler records nor in the chunk for recognition, and
// the first keeps its level. Without a low-pass before it, taking every third sample from 48 kHz
// folds 10 kHz into 6 kHz at its full level, and an 8 kHz headset's 3 kHz comes back at 5 kHz.
TEST_F(LiveAudioCaptureManagerTest, NothingAboveTheBandFoldsIntoWhatIsHandedOn) {
    const struct {
        const char* name;
        AudioSource source;
        double rate;
        uint32_t channels;
        pa::testing::Tone outside;
        double fold; // where `outside` lands in the band when nothing filters it
    } cases[] = {
        {"desktop output at 48 kHz", AudioSource::system, 48'000, 1, {10'000, 0.3}, 6'000},
        {"desktop output at 44.1 kHz", AudioSource::system, 44'100, 1, {10'000, 0.3}, 6'000},
        {"microphone at 48 kHz", AudioSource::mic, 48'000, 1, {10'000, 0.3}, 6'000},
        {"stereo microphone at 44.1 kHz", AudioSource::mic, 44'100, 2, {10'000, 0.3}, 6'000},
        {"microphone at 96 kHz", AudioSource::mic, 96'000, 1, {25'000, 0.3}, 7'000},
        {"headset microphone at 8 kHz", AudioSource::mic, 8'000, 1, {3'000, 0.3}, 5'000},
    };
    const pa::testing::Tone inside{1'000, 0.1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCapture state;
        state.micFormat.sampleRate = c.rate;
        state.micFormat.channelsPerFrame = c.channels;
        Received got;
        LiveAudioCaptureManager capture(std::make_unique<FakeAudioCaptureBackend>(state));
        capture.setMicEnabled(c.source == AudioSource::mic);
        capture.start(got.chunkHandler(), got.rawHandler());
        // Six seconds: a whole chunk of the two tones.
        const auto played =
            pa::testing::twoTones(c.rate, static_cast<int64_t>(6 * c.rate), inside, c.outside);
        if (c.source == AudioSource::mic) {
            const int64_t frames = LiveAudioCaptureManager::kMicrophoneBufferFrames;
            for (int64_t at = 0; at < std::ssize(played); at += frames) {
                std::vector<float> interleaved;
                for (int64_t i = at; i < std::min(at + frames, std::ssize(played)); ++i)
                    interleaved.insert(interleaved.end(), c.channels, played[static_cast<std::size_t>(i)]);
                ASSERT_TRUE(state.deliverMic(interleaved, c.channels));
            }
        } else {
            const auto frames = static_cast<int64_t>(c.rate / 100);
            for (int64_t at = 0; at < std::ssize(played); at += frames) {
                const auto end = std::min(at + frames, std::ssize(played));
                ASSERT_TRUE(state.deliverSystem(std::vector<float>(played.begin() + at, played.begin() + end),
                                                c.rate));
            }
        }
        capture.stop();

        const auto chunks = got.chunksOf(c.source);
        ASSERT_EQ(chunks.size(), 1u);
        const std::pair<const char*, std::vector<float>> heard[] = {{"track", rawOf(got, c.source)},
                                                                    {"chunk", chunks[0].samples}};
        for (const auto& [what, samples] : heard) {
            SCOPED_TRACE(what);
            const auto fold = pa::testing::measureFold(samples, kSpeechSampleRate, inside, c.fold);
            EXPECT_GE(fold.steadyFrames, 4) << "the tone inside the band lost its level";
            EXPECT_LT(fold.worstBelowToneDb, -90.0);
        }
    }
}

// What a converter holds back goes out before its run ends: at a stop, at a pause (to the paused
// handlers: the run after the resume starts afresh), before the stream that replaces an ended one,
// and before blocks at a new rate. The raw handler gets every sample of the run, in order, each
// rate's stretch converted as one piece, as long as its duration; and nothing more.
TEST_F(LiveAudioCaptureManagerTest, WhatTheConvertersHoldBackGoesOutBeforeTheirRunEnds) {
    const struct {
        const char* name;
        std::function<void(FakeCapture&, LiveAudioCaptureManager&)> end;
        bool resumes;
    } cases[] = {
        {"a stop", [](FakeCapture&, LiveAudioCaptureManager& m) { m.stop(); }, false},
        {"a pause", [](FakeCapture&, LiveAudioCaptureManager& m) { m.pause(); }, true},
        {"both streams end and are replaced",
         [](FakeCapture& f, LiveAudioCaptureManager&) {
             f.endSystem();
             f.endMic();
             ASSERT_TRUE(waitUntil([&] {
                 if (f.systemStartCount() != 2) return false;
                 std::scoped_lock lock(f.micMutex);
                 return f.enginesMade == 2 && f.micRunning;
             }));
         },
         false},
    };
    // A second and a sample at 48 kHz on both, then half a second at 44.1 kHz on the system stream.
    const auto first = busySignal(48'001);
    const auto second = busySignal(22'050);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCapture state;
        Received got;
        LiveAudioCaptureManager capture(std::make_unique<FakeAudioCaptureBackend>(state));
        capture.start(got.chunkHandler(), got.rawHandler());
        for (int64_t at = 0; at < std::ssize(first); at += 480) {
            const auto end = std::min<int64_t>(at + 480, std::ssize(first));
            ASSERT_TRUE(
                state.deliverSystem(std::vector<float>(first.begin() + at, first.begin() + end), 48'000));
        }
        for (int64_t at = 0; at < std::ssize(second); at += 441)
            ASSERT_TRUE(state.deliverSystem(
                std::vector<float>(second.begin() + at, second.begin() + at + 441), 44'100));
        for (int64_t at = 0; at < std::ssize(first); at += 4'096) {
            const auto end = std::min<int64_t>(at + 4'096, std::ssize(first));
            ASSERT_TRUE(state.deliverMic(std::vector<float>(first.begin() + at, first.begin() + end), 1));
        }
        c.end(state, capture);

        // What converters of their own make of each source's stream, flushed where the run ends.
        pa::SpeechResampler systemReference;
        pa::SpeechResampler micReference;
        std::vector<float> expectedSystem;
        std::vector<float> expectedMic;
        systemReference.process(first, 48'000, expectedSystem);
        systemReference.process(second, 44'100, expectedSystem);
        systemReference.flush(expectedSystem);
        micReference.process(first, 48'000, expectedMic);
        micReference.flush(expectedMic);
        ASSERT_EQ(expectedSystem.size(), 16'000u + 8'000u);
        ASSERT_EQ(expectedMic.size(), 16'000u);
        EXPECT_EQ(rawOf(got, AudioSource::system), expectedSystem);
        EXPECT_EQ(rawOf(got, AudioSource::mic), expectedMic);

        if (c.resumes) {
            // The resumed run joins nothing of the paused one to its first block.
            Received next;
            capture.start(next.chunkHandler(), next.rawHandler());
            const auto block = busySignal(4'096);
            ASSERT_TRUE(state.deliverSystem(block, 48'000));
            ASSERT_TRUE(state.deliverMic(block, 1));
            capture.stop();
            expectedSystem.clear();
            systemReference.process(block, 48'000, expectedSystem);
            systemReference.flush(expectedSystem);
            expectedMic.clear();
            micReference.process(block, 48'000, expectedMic);
            micReference.flush(expectedMic);
            EXPECT_EQ(rawOf(next, AudioSource::system), expectedSystem);
            EXPECT_EQ(rawOf(next, AudioSource::mic), expectedMic);
            EXPECT_EQ(rawOf(got, AudioSource::system).size(), 24'000u) << "the paused run got more";
        }
        capture.stop();
    }
}

TEST_F(LiveAudioCaptureManagerTest, SamplesThatAreNotNumbersBecomeSilence) {
    const struct {
        AudioSource source;
        double sampleRate;
    } streams[] = {
        {AudioSource::system, kSpeechSampleRate},
        {AudioSource::system, 48'000},
        {AudioSource::mic, 48'000},
    };
    const float badValues[] = {std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
    for (const auto& stream : streams) {
        for (const float bad : badValues) {
            SCOPED_TRACE(std::to_string(static_cast<int>(stream.source)) + " " +
                         std::to_string(stream.sampleRate) + " " + std::to_string(bad));
            Received got;
            manager.setMicEnabled(stream.source == AudioSource::mic);
            manager.start(got.chunkHandler(), got.rawHandler());
            // One chunk of a steady level with a bad sample every 1,000.
            const auto length = static_cast<int64_t>(80'000 * stream.sampleRate / kSpeechSampleRate);
            std::vector<float> block(static_cast<size_t>(length), 0.25f);
            for (int64_t at = 0; at < length; at += 1'000) block[static_cast<size_t>(at)] = bad;
            if (stream.source == AudioSource::mic) {
                ASSERT_TRUE(fake.deliverMic(block, 1));
            } else {
                ASSERT_TRUE(fake.deliverSystem(block, stream.sampleRate));
            }
            manager.stop();

            // The stop hands out what the converter held back: the chunk is complete.
            const auto chunks = got.chunksOf(stream.source);
            ASSERT_EQ(chunks.size(), 1u);
            const auto raw = rawOf(got, stream.source);
            for (const auto* samples : {&chunks[0].samples, &raw}) {
                ASSERT_EQ(samples->size(), 80'000u);
                if (stream.sampleRate == kSpeechSampleRate) {
                    // Only the bad samples themselves went quiet; the rest of the chunk is as heard.
                    const auto silent = std::count(samples->begin(), samples->end(), 0.0f);
                    EXPECT_EQ(silent + std::count(samples->begin(), samples->end(), 0.25f), 80'000);
                    EXPECT_LE(silent, 80);
                } else {
                    // Converted, a quiet sample is a dip of its neighbours; nothing else changed,
                    // and no bad value spread through the converter.
                    EXPECT_TRUE(std::all_of(samples->begin(), samples->end(), isFinite));
                    double sum = 0;
                    for (const float sample : *samples) sum += sample;
                    EXPECT_NEAR(sum / 80'000, 0.25 * (1 - 1.0 / 1'000), 2e-5);
                }
            }
        }
    }
}

TEST_F(LiveAudioCaptureManagerTest, ChunksOfOnePassShareATimestampSystemFirst) {
    manager.start(received.chunkHandler());
    // With the microphone switched off its buffer fills but is not cut...
    manager.setMicEnabled(false);
    // 80,000 at 16 kHz, and a buffer more for what the converter holds back.
    ASSERT_TRUE(fake.deliverMic(std::vector<float>(240'000 + 4'096, 0.25f), 1));
    EXPECT_TRUE(received.chunks().empty());
    // ...so once it is back on, the next system chunk is cut in the same pass as it.
    manager.setMicEnabled(true);
    feedSystemRamp(fake, 80'000, 80'000);
    const auto chunks = received.chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].source, AudioSource::system);
    EXPECT_EQ(chunks[1].source, AudioSource::mic);
    EXPECT_EQ(chunks[0].timestamp, chunks[1].timestamp);
}

TEST_F(LiveAudioCaptureManagerTest, MicrophoneSwitchedOffIsNeverAskedFor) {
    manager.setMicEnabled(false);
    manager.setSelectedMicDeviceUID("headset");
    manager.start(received.chunkHandler());
    std::scoped_lock lock(fake.micMutex);
    EXPECT_EQ(fake.enginesMade, 0);
    EXPECT_FALSE(fake.micRunning);
    EXPECT_TRUE(fake.defaultInputRequests.empty());
}

TEST_F(LiveAudioCaptureManagerTest, TheChosenInputBecomesTheDefaultOnlyWhenOneIsChosen) {
    const struct {
        const char* uid;
        std::vector<std::string> requests;
        std::vector<std::string> deviceLines;
    } cases[] = {
        {"", {}, {}},
        {"headset", {"headset"}, {"[AudioCapture] マイクデバイス設定: headset"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        fake.defaultInputRequests.clear();
        platform::system::LogCapture log;
        manager.setSelectedMicDeviceUID(c.uid);
        manager.start(received.chunkHandler());
        EXPECT_EQ(fake.defaultInputRequests, c.requests);
        EXPECT_EQ(messagesContaining(log, "マイクデバイス設定"), c.deviceLines);
        EXPECT_TRUE(fake.micRunning);
        manager.stop();
    }
}

TEST_F(LiveAudioCaptureManagerTest, StartLogsTheStepsOfBothSources) {
    platform::system::LogCapture log;
    manager.start(received.chunkHandler());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[AudioCapture] システム音声キャプチャ開始",
                                  "[AudioCapture] マイク権限: 許可済み",
                                  "[AudioCapture] マイクフォーマット: rate=48000.0 ch=1",
                                  "[AudioCapture] マイクキャプチャ開始",
                              }));
}

// A meeting started with no input: system audio is captured, and the microphone is taken as
// soon as there is one.
TEST_F(LiveAudioCaptureManagerTest, AnInputWithoutRateLeavesSystemAudioAloneUntilOneIsThere) {
    fake.micFormat.sampleRate = 0;
    fake.micFormat.channelsPerFrame = 0;
    platform::system::LogCapture log;
    manager.setSourceHandler(received.sourceHandler());
    manager.start(received.chunkHandler());
    EXPECT_TRUE(fake.systemRunning);
    EXPECT_FALSE(fake.micIsRunning());
    EXPECT_EQ(received.changes(), (std::vector<AudioCaptureManager::SourceChange>{
                                      {.source = AudioSource::mic, .lost = true, .missingSeconds = 0}}));
    EXPECT_EQ(messagesContaining(log, "マイク"), (std::vector<std::string>{
                                                     "[AudioCapture] マイク権限: 許可済み",
                                                     "[AudioCapture] マイクフォーマット: rate=0.0 ch=0",
                                                     "[AudioCapture] マイクが利用できません (sampleRate=0)",
                                                     "[AudioCapture] マイクの入力を待っています",
                                                 }));
    feedSystemRamp(fake, 80'000);
    EXPECT_EQ(received.chunks().size(), 1u);

    ASSERT_TRUE(waitUntil([&] { return fake.watching(); }));
    {
        std::scoped_lock lock(fake.micMutex);
        fake.micFormat = {48'000, pa::kAudioFormatFlagIsFloat, 32, 1};
    }
    ASSERT_TRUE(fake.devicesChanged());
    ASSERT_TRUE(waitUntil([&] { return fake.micIsRunning(); }));
    ASSERT_TRUE(fake.deliverMic(std::vector<float>(240'000 + 4'096, 0.25f), 1));
    EXPECT_EQ(received.chunksOf(AudioSource::mic).size(), 1u);
}

TEST_F(LiveAudioCaptureManagerTest, AMicrophoneFailureStopsTheSystemStreamBeforeItIsThrown) {
    fake.micStartFails = true;
    try {
        manager.start(received.chunkHandler());
        FAIL() << "the microphone failure was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "input does not start");
    }
    EXPECT_FALSE(fake.systemRunning);
    EXPECT_FALSE(fake.deliverSystem(std::vector<float>(80'000, 0.5f), kSpeechSampleRate));
    EXPECT_TRUE(received.chunks().empty());
}

TEST_F(LiveAudioCaptureManagerTest, SystemStreamFailures) {
    const struct {
        pa::AudioCaptureError::Kind kind;
        bool isCaptureError;
        const char* text;
    } cases[] = {
        {pa::AudioCaptureError::Kind::noMonitorSource, true, "ディスプレイが見つかりません"},
        {pa::AudioCaptureError::Kind::serverUnavailable, false, "The sound server cannot be reached: gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fake.systemFailure = pa::AudioCaptureError(c.kind, "gone");
        try {
            manager.start(received.chunkHandler());
            ADD_FAILURE() << "started";
        } catch (const CaptureError& error) {
            EXPECT_TRUE(c.isCaptureError);
            EXPECT_EQ(error.kind(), CaptureError::Kind::noDisplay);
            EXPECT_EQ(error.description(), c.text);
        } catch (const pa::AudioCaptureError& error) {
            EXPECT_FALSE(c.isCaptureError);
            EXPECT_EQ(error.description(), c.text);
        }
        EXPECT_EQ(fake.enginesMade, 0);
    }
}

TEST_F(LiveAudioCaptureManagerTest, StopDiscardsUncutSamplesSoTheNextSessionStartsClean) {
    manager.start(received.chunkHandler());
    feedSystemRamp(fake, 70'000, 10'000, 1'000'000);
    ASSERT_TRUE(fake.deliverMic(std::vector<float>(150'000, 0.5f), 1));
    manager.stop();
    EXPECT_FALSE(fake.systemRunning);
    EXPECT_FALSE(fake.micRunning);

    Received next;
    manager.start(next.chunkHandler());
    feedSystemRamp(fake, 80'000, 10'000);
    const auto chunks = next.chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples.front(), 0.0f);
    EXPECT_TRUE(next.chunksOf(AudioSource::mic).empty());
    EXPECT_EQ(received.chunksOf(AudioSource::system).size(), 0u);
}

TEST_F(LiveAudioCaptureManagerTest, ASecondStartReplacesTheRunningStream) {
    manager.start(received.chunkHandler());
    feedSystemRamp(fake, 70'000, 10'000, 1'000'000);
    Received second;
    manager.start(second.chunkHandler());
    EXPECT_EQ(fake.systemStarts, 2);
    feedSystemRamp(fake, 80'000, 10'000);
    ASSERT_EQ(second.chunks().size(), 1u);
    EXPECT_EQ(second.chunks()[0].samples.front(), 0.0f);
    EXPECT_TRUE(received.chunks().empty());
}

TEST_F(LiveAudioCaptureManagerTest, LogsTheFirstFiveMicrophoneBuffersOfEachStart) {
    platform::system::LogCapture log;
    manager.start(received.chunkHandler(), received.rawHandler());
    // The left channel louder than the right.
    std::vector<float> leftOnly(2 * 4'096, 0.2f);
    for (size_t frame = 0; frame < 4'096; ++frame) leftOnly[2 * frame] = 0.8f;
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(fake.deliverMic(leftOnly, 2));
    auto lines = messagesContaining(log, "マイクデータ受信");
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& record : recordsContaining(log, "マイクデータ受信"))
        EXPECT_EQ(record.level, platform::system::LogLevel::debug) << record.message;
    EXPECT_EQ(lines[0], "[AudioCapture] マイクデータ受信 #1: samples=4096 ch=2 rate=48000.0 rms=0.5");
    EXPECT_EQ(lines[4].rfind("[AudioCapture] マイクデータ受信 #5: ", 0), 0u);

    manager.stop();
    // The two channels were averaged, then converted to 16 kHz: seven buffers of 48 kHz.
    const auto raw = rawOf(received, AudioSource::mic);
    ASSERT_EQ(raw.size(), 9'557u);
    // Past the few samples where the converter rings, as the buffers begin and end.
    for (size_t i = 50; i + 50 < raw.size(); ++i) ASSERT_NEAR(raw[i], 0.5f, 1e-3f) << i;

    log.clear();
    manager.start(received.chunkHandler());
    ASSERT_TRUE(fake.deliverMic(leftOnly, 2));
    lines = messagesContaining(log, "マイクデータ受信");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[AudioCapture] マイクデータ受信 #1: ", 0), 0u);
}

TEST_F(LiveAudioCaptureManagerTest, BothSourcesDeliverConcurrently) {
    manager.start(received.chunkHandler(), received.rawHandler());
    // 208,000 samples per source at 16 kHz: three chunks each.
    std::jthread system([&] {
        for (int64_t at = 0; at < 208'000; at += 1'000)
            fake.deliverSystem(ramp(at, 1'000), kSpeechSampleRate);
    });
    std::jthread microphone([&] {
        for (int i = 0; i < 153; ++i) fake.deliverMic(std::vector<float>(4'096, 0.25f), 1);
    });
    system.join();
    microphone.join();
    manager.stop();
    const auto systemChunks = received.chunksOf(AudioSource::system);
    ASSERT_EQ(systemChunks.size(), 3u);
    for (size_t k = 0; k < systemChunks.size(); ++k) {
        EXPECT_EQ(systemChunks[k].samples.front(), static_cast<float>(64'000 * k));
    }
    EXPECT_EQ(received.chunksOf(AudioSource::mic).size(), 3u); // 153 × 4,096 / 3 = 208,896 samples
}

// A pause keeps the streams open: what they record goes nowhere, neither to the paused handlers
// nor to the next ones, and what was not cut before the pause is not heard after it. The start
// after it takes the same streams on and hands their audio to its own handlers.
TEST_F(LiveAudioCaptureManagerTest, APausedCaptureKeepsItsStreamsAndHandsOutNothing) {
    manager.setSourceHandler(received.sourceHandler());
    manager.start(received.chunkHandler(), received.rawHandler());
    feedSystemRamp(fake, 70'000, 10'000, 1'000'000);
    ASSERT_TRUE(fake.deliverMic(std::vector<float>(150'000, 0.5f), 1));
    manager.pause();
    // What the microphone's converter held back was played before the pause: the pause hands it
    // to the paused handlers.
    EXPECT_EQ(rawOf(received, AudioSource::mic).size(), 50'000u);
    const auto rawBefore = received.raw().size();
    EXPECT_TRUE(fake.systemRunning);
    EXPECT_TRUE(fake.micIsRunning());
    feedSystemRamp(fake, 50'000, 10'000, 2'000'000);
    ASSERT_TRUE(fake.deliverMic(std::vector<float>(150'000, 0.25f), 1));
    EXPECT_EQ(received.raw().size(), rawBefore);

    Received next;
    manager.start(next.chunkHandler(), next.rawHandler());
    EXPECT_EQ(fake.systemStartCount(), 1);
    EXPECT_EQ(fake.enginesMade, 1);
    feedSystemRamp(fake, 80'000, 10'000);
    const auto chunks = next.chunksOf(AudioSource::system);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples.front(), 0.0f);
    EXPECT_EQ(chunks[0].samples.back(), 79'999.0f);
    EXPECT_TRUE(received.chunks().empty());
    EXPECT_EQ(received.raw().size(), rawBefore);
    EXPECT_TRUE(received.changes().empty()) << "a pause is no lost source";

    manager.pause();
    manager.stop();
    EXPECT_FALSE(fake.systemRunning);
    EXPECT_FALSE(fake.micIsRunning());
    EXPECT_FALSE(fake.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate));
}

// What the start after a pause takes on and what it replaces: a stream that ended meanwhile, or
// whose delivery failed, and a microphone that is switched off, switched on or another input.
TEST_F(LiveAudioCaptureManagerTest, AStartAfterAPauseReplacesOnlyTheStreamsThatChanged) {
    const struct {
        const char* name;
        bool micBefore;
        std::function<void(FakeCapture&, LiveAudioCaptureManager&)> whilePaused;
        int systemStarts;
        int enginesMade;
        bool micRunning;
        std::vector<std::string> defaultInputRequests;
    } cases[] = {
        {"nothing changed", true, [](FakeCapture&, LiveAudioCaptureManager&) {}, 1, 1, true, {}},
        {"the output went",
         true,
         [](FakeCapture& f, LiveAudioCaptureManager&) { f.endSystem(); },
         2,
         1,
         true,
         {}},
        {"the input went",
         true,
         [](FakeCapture& f, LiveAudioCaptureManager&) {
             f.endMic(pa::AudioCaptureError::Kind::noInputSource);
         },
         1,
         2,
         true,
         {}},
        {"another input chosen",
         true,
         [](FakeCapture&, LiveAudioCaptureManager& m) { m.setSelectedMicDeviceUID("headset"); },
         1,
         2,
         true,
         {"headset"}},
        {"microphone switched off",
         true,
         [](FakeCapture&, LiveAudioCaptureManager& m) { m.setMicEnabled(false); },
         1,
         1,
         false,
         {}},
        {"microphone switched on",
         false,
         [](FakeCapture&, LiveAudioCaptureManager& m) { m.setMicEnabled(true); },
         1,
         1,
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCapture state;
        Received first;
        LiveAudioCaptureManager capture(std::make_unique<FakeAudioCaptureBackend>(state));
        capture.setMicEnabled(c.micBefore);
        capture.setSourceHandler(first.sourceHandler());
        capture.start(first.chunkHandler(), first.rawHandler());
        capture.pause();
        c.whilePaused(state, capture);

        Received second;
        capture.setSourceHandler(second.sourceHandler());
        capture.start(second.chunkHandler(), second.rawHandler());
        EXPECT_EQ(state.systemStartCount(), c.systemStarts);
        {
            std::scoped_lock lock(state.micMutex);
            EXPECT_EQ(state.enginesMade, c.enginesMade);
            EXPECT_EQ(state.micRunning, c.micRunning);
            EXPECT_EQ(state.defaultInputRequests, c.defaultInputRequests);
        }
        // Both sources record into the second start's handlers.
        ASSERT_TRUE(state.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate));
        EXPECT_EQ(state.deliverMic(std::vector<float>(4'096, 0.5f), 1), c.micRunning);
        EXPECT_EQ(second.raw().size(), c.micRunning ? 2u : 1u);
        EXPECT_TRUE(first.raw().empty());
        EXPECT_TRUE(first.changes().empty());
        EXPECT_TRUE(second.changes().empty()) << "a stream replaced at the start is no lost source";
    }
}

// The system stream's handler failed: the stream delivers nothing more, so the start after a pause
// replaces it.
TEST_F(LiveAudioCaptureManagerTest, AStreamWhoseDeliveryFailedIsReplacedAfterAPause) {
    manager.setMicEnabled(false);
    manager.start(received.chunkHandler(), [](const std::vector<float>&, AudioSource) {
        throw std::runtime_error("the handler failed");
    });
    EXPECT_THROW(fake.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate), std::runtime_error);
    manager.pause();
    manager.start(received.chunkHandler(), received.rawHandler());
    EXPECT_EQ(fake.systemStartCount(), 2);
    ASSERT_TRUE(fake.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate));
    EXPECT_EQ(received.raw().size(), 1u);
}

// A stream kept over a pause that ends afterwards is the running capture's: lost, and recorded
// again once its device is back.
TEST_F(LiveAudioCaptureManagerTest, AKeptStreamThatEndsAfterTheResumeIsRecordedAgain) {
    manager.start(received.chunkHandler());
    manager.pause();
    manager.setSourceHandler(received.sourceHandler());
    manager.start(received.chunkHandler(), received.rawHandler());
    fake.endSystem();
    ASSERT_TRUE(waitUntil([&] { return fake.systemStartCount() == 2; }));
    ASSERT_TRUE(fake.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate));
    ASSERT_TRUE(received.waitForChanges(1));
    EXPECT_FALSE(received.changes()[0].lost);
    EXPECT_EQ(received.changes()[0].source, AudioSource::system);
}

// A block under way when the pause comes is handed out whole before the pause returns; none
// after.
TEST_F(LiveAudioCaptureManagerTest, APauseWaitsForTheBlockUnderWay) {
    platform::testing::Gate entered;
    platform::testing::Gate release;
    std::atomic<int> blocks = 0;
    manager.setMicEnabled(false);
    manager.start(received.chunkHandler(), [&](const std::vector<float>&, AudioSource) {
        if (blocks++ > 0) return;
        entered.open();
        release.wait();
    });
    std::jthread delivery([&] { fake.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate); });
    ASSERT_TRUE(entered.waitFor(60s));
    std::atomic<bool> paused = false;
    std::jthread pausing([&] {
        manager.pause();
        paused = true;
    });
    EXPECT_FALSE(paused) << "the pause returned while a handler ran";
    release.open();
    pausing.join();
    delivery.join();
    EXPECT_TRUE(paused);
    ASSERT_TRUE(fake.deliverSystem(std::vector<float>(1'000, 0.5f), kSpeechSampleRate));
    EXPECT_EQ(blocks, 1);
}

TEST(CaptureError, DescriptionsAreExact) {
    const struct {
        CaptureError error;
        CaptureError::Kind kind;
        std::optional<PermissionType> type;
        const char* text;
    } cases[] = {
        {CaptureError::permissionDenied(PermissionType::microphone), CaptureError::Kind::permissionDenied,
         PermissionType::microphone,
         "マイクへのアクセスが拒否されています。システム設定 → プライバシーとセキュリティ → マイク "
         "で許可してください。"},
        {CaptureError::permissionDenied(PermissionType::screenCapture), CaptureError::Kind::permissionDenied,
         PermissionType::screenCapture,
         "画面収録の許可が必要です。システム設定 → プライバシーとセキュリティ → 画面収録 "
         "で許可してください。"},
        {CaptureError::noDisplay(), CaptureError::Kind::noDisplay, std::nullopt,
         "ディスプレイが見つかりません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.permissionType(), c.type);
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

// Sign changes per second over the loud part, halved: the frequency of a tone.
double toneFrequency(const std::vector<float>& samples, double sampleRate) {
    size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) < 0.1f) ++first;
    size_t last = samples.size();
    while (last > first && std::abs(samples[last - 1]) < 0.1f) --last;
    if (last - first < 2) return 0;
    int64_t crossings = 0;
    for (size_t i = first + 1; i < last; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(last - first) / sampleRate);
}

TEST(LiveAudioCaptureManagerOnTheSoundServer, ASoundServerThatGoesAwayIsReported) {
    pa::testing::PulseCaptureTestDaemon daemon;
    Received received;
    pa::testing::CaptureEnd end;
    LiveAudioCaptureManager manager(makeSoundServerCaptureBackend());
    manager.setSelectedMicDeviceUID("mic");
    manager.start(received.chunkHandler(), {}, end.handler());
    daemon.stopServer();
    EXPECT_EQ(end.waitForKind(), pa::AudioCaptureError::Kind::streamFailed) << "the end went unreported";
    manager.stop();
    EXPECT_EQ(end.calls(), 1) << "both sources end with the server, as one end";
}

// The number of the module whose line in the server's list holds `part`; empty when none does.
std::string moduleIndex(pa::testing::PulseCaptureTestDaemon& daemon, const std::string& part) {
    const auto list = daemon.pactlOutput({"list", "short", "modules"});
    if (!list) return {};
    std::size_t start = 0;
    while (start < list->size()) {
        const std::size_t end = std::min(list->find('\n', start), list->size());
        const std::string line = list->substr(start, end - start);
        if (line.find(part) != std::string::npos) return line.substr(0, line.find('\t'));
        start = end + 1;
    }
    return {};
}

// The microphone's input, or the output whose audio is recorded, is unloaded mid-meeting and
// loaded again: the loss is told, and the source records again (the microphone on the chosen
// input, which the server had given up as its default).
TEST(LiveAudioCaptureManagerOnTheSoundServer, AnInputOrOutputThatComesBackIsRecordedAgain) {
    const struct {
        const char* name;
        const char* devices;
        AudioSource source;
        const char* module; // what the module's line holds
        std::vector<std::string> reload;
        const char* playedInto;
        double frequency;
    } cases[] = {
        {"microphone",
         pa::testing::kDefaultTestDevices,
         AudioSource::mic,
         "source_name=mic",
         {"load-module", "module-remap-source", "master=micsink.monitor", "source_name=mic",
          "source_properties=device.description=TestMic"},
         "micsink",
         1'000.0},
        // No other output to fall back on: the microphone is a source of its own.
        {"desktop output",
         "load-module module-null-sink sink_name=meeting rate=48000 channels=2 format=float32le\n"
         "load-module module-null-source source_name=mic rate=48000 channels=1\n"
         "set-default-sink meeting\n"
         "set-default-source mic\n",
         AudioSource::system,
         "sink_name=meeting",
         {"load-module", "module-null-sink", "sink_name=meeting", "rate=48000", "channels=2",
          "format=float32le"},
         "meeting",
         440.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pa::testing::PulseCaptureTestDaemon daemon(c.devices);
        Received received;
        pa::testing::CaptureEnd end;
        platform::system::LogCapture log;
        LiveAudioCaptureManager manager(makeSoundServerCaptureBackend());
        manager.setSelectedMicDeviceUID("mic");
        manager.setSourceHandler(received.sourceHandler());
        manager.start(received.chunkHandler(), {}, end.handler());

        const std::string module = moduleIndex(daemon, c.module);
        ASSERT_FALSE(module.empty());
        ASSERT_EQ(daemon.pactl({"unload-module", module}), 0);
        ASSERT_TRUE(received.waitForChanges(1));
        EXPECT_EQ(received.changes()[0],
                  (AudioCaptureManager::SourceChange{.source = c.source, .lost = true}));

        ASSERT_TRUE(daemon.pactlOutput(c.reload));
        ASSERT_TRUE(received.waitForChanges(2));
        EXPECT_FALSE(received.changes()[1].lost);
        EXPECT_EQ(received.changes()[1].source, c.source);
        const auto before = received.chunksOf(c.source).size();
        ASSERT_EQ(daemon.play(c.playedInto, platform::testing::sineTone(c.frequency, 0.5, 48'000, 336'000),
                              48'000, 1),
                  0);
        ASSERT_TRUE(received.waitForChunks(c.source, before + 1));
        const auto chunks = received.chunksOf(c.source);
        double heard = 0;
        for (std::size_t k = before; k < chunks.size(); ++k)
            heard = std::max(heard, toneFrequency(chunks[k].samples, kSpeechSampleRate));
        EXPECT_NEAR(heard, c.frequency, c.frequency * 0.02) << "the source was not recorded again";
        manager.stop();
        EXPECT_EQ(end.calls(), 0) << "the capture was ended";
        EXPECT_EQ(messagesContaining(log, "を再接続しました").size(), 1u);
    }
}

TEST(LiveAudioCaptureManagerOnTheSoundServer, BothSourcesArriveAsOverlapping16kHzChunks) {
    pa::testing::PulseCaptureTestDaemon daemon;
    Received received;
    LiveAudioCaptureManager manager(makeSoundServerCaptureBackend());
    manager.setSelectedMicDeviceUID("mic");
    manager.start(received.chunkHandler(), received.rawHandler());

    // Ten seconds of a tone into each: at least two chunks per source, whatever silence the
    // streams recorded before the tones began.
    {
        std::jthread system([&] {
            EXPECT_EQ(
                daemon.play("meeting", platform::testing::sineTone(440.0, 0.5, 48'000, 480'000), 48'000, 1),
                0);
        });
        std::jthread microphone([&] {
            EXPECT_EQ(
                daemon.play("micsink", platform::testing::sineTone(1'000.0, 0.5, 48'000, 480'000), 48'000, 1),
                0);
        });
    }
    ASSERT_TRUE(received.waitForChunks(AudioSource::system, 2));
    ASSERT_TRUE(received.waitForChunks(AudioSource::mic, 2));
    manager.stop();

    const struct {
        AudioSource source;
        double frequency;
    } sources[] = {{AudioSource::system, 440.0}, {AudioSource::mic, 1'000.0}};
    for (const auto& s : sources) {
        SCOPED_TRACE(s.frequency);
        const auto chunks = received.chunksOf(s.source);
        ASSERT_GE(chunks.size(), 2u);
        for (const auto& chunk : chunks) ASSERT_EQ(chunk.samples.size(), 80'000u);
        EXPECT_TRUE(std::equal(chunks[0].samples.begin() + 64'000, chunks[0].samples.end(),
                               chunks[1].samples.begin()));
        EXPECT_LT(chunks[0].timestamp, chunks[1].timestamp);
        // The tone fills most of the second chunk: its frequency survived the resampling.
        EXPECT_NEAR(toneFrequency(chunks[1].samples, kSpeechSampleRate), s.frequency, s.frequency * 0.02);
    }
}

// A pause and a resume on the sound server, while a tone whose pitch tells its moment plays on both
// devices: the audio the resumed capture hands out first is what was played as it resumed, not
// what came a second or two later, when a new stream would have had its first audio.
TEST(LiveAudioCaptureManagerOnTheSoundServer, AResumeTakesTheAudioOfItsFirstMoment) {
    pa::testing::PulseCaptureTestDaemon daemon;
    LiveAudioCaptureManager manager(makeSoundServerCaptureBackend());
    manager.setSelectedMicDeviceUID("mic");
    Received before;
    Received after;
    manager.start(before.chunkHandler(), before.rawHandler());

    const pa::testing::RisingTone tone;
    const auto played = tone.samples(48'000, 10 * 48'000);
    std::jthread system([&] { EXPECT_EQ(daemon.play("meeting", played, 48'000, 1), 0); });
    std::jthread microphone([&] { EXPECT_EQ(daemon.play("micsink", played, 48'000, 1), 0); });
    const std::array sources{AudioSource::system, AudioSource::mic};
    // The tone has reached both streams for a second.
    const auto heardFor = [&](const Received& received, double seconds) {
        return std::all_of(sources.begin(), sources.end(), [&](AudioSource source) {
            const auto samples = rawOf(received, source);
            const auto loud = std::count_if(samples.begin(), samples.end(),
                                            [](float sample) { return std::abs(sample) > 0.05f; });
            return static_cast<double>(loud) > seconds * kSpeechSampleRate / 2;
        });
    };
    ASSERT_TRUE(waitUntil([&] { return heardFor(before, 2.0); }));
    manager.pause();
    const auto pausedAt = std::chrono::steady_clock::now();
    // The user resumes half a second later. By then the sound server renders its outputs far
    // ahead again, as it does while no stream records them at a short latency, and a stream
    // opened anew would get its first audio only once that stretch has been played.
    std::this_thread::sleep_for(500ms);
    manager.start(after.chunkHandler(), after.rawHandler());
    const std::chrono::duration<double> paused = std::chrono::steady_clock::now() - pausedAt;
    ASSERT_TRUE(waitUntil([&] { return heardFor(after, 1.0); }));
    manager.stop();

    for (const AudioSource source : sources) {
        SCOPED_TRACE(source == AudioSource::system ? "system" : "mic");
        const auto last = rawOf(before, source);
        const auto first = rawOf(after, source);
        const auto window = static_cast<int64_t>(pa::testing::RisingTone::kWindowSeconds * kSpeechSampleRate);
        const auto pausedAtMoment = tone.momentAt(last, kSpeechSampleRate, std::ssize(last) - window);
        const auto resumedAtMoment = tone.momentAt(first, kSpeechSampleRate, 0);
        ASSERT_TRUE(pausedAtMoment && resumedAtMoment);
        // The tone went on for as long as the capture was paused, and not for a second more. The
        // streams' own delays at either end differ by far less than the limit on a busy machine.
        EXPECT_NEAR(*resumedAtMoment - *pausedAtMoment,
                    paused.count() + pa::testing::RisingTone::kWindowSeconds, 0.4)
            << "paused for " << paused.count() << " s";
    }
}

// Tones inside and above the band played at the devices' own rates, on the output and into the
// microphone, through the sound server: each track keeps the tone inside the band at its level and
// holds nothing where the other would fold to. The system stream asks for 48 kHz whatever the
// output's rate; the microphone's comes at its input's own rate, an 8 kHz headset's too.
TEST(LiveAudioCaptureManagerOnTheSoundServer, NothingAboveTheBandFoldsIntoEitherTrack) {
    const struct {
        const char* name;
        const char* devices;
        double outputRate;
        double inputRate;
        pa::testing::Tone inputOutside; // above the band, or above the input's own
        double inputFold;
    } cases[] = {
        {"48 kHz devices", pa::testing::kDefaultTestDevices, 48'000, 48'000, {10'000, 0.3}, 6'000},
        {"44.1 kHz devices",
         "load-module module-null-sink sink_name=meeting rate=44100 channels=2 format=float32le\n"
         "load-module module-null-sink sink_name=micsink rate=44100 channels=1 format=float32le\n"
         "load-module module-remap-source master=micsink.monitor source_name=mic\n"
         "set-default-sink meeting\n"
         "set-default-source mic\n",
         44'100,
         44'100,
         {10'000, 0.3},
         6'000},
        {"an 8 kHz headset",
         "load-module module-null-sink sink_name=meeting rate=48000 channels=2 format=float32le\n"
         "load-module module-null-sink sink_name=micsink rate=8000 channels=1 format=float32le\n"
         "load-module module-remap-source master=micsink.monitor source_name=mic\n"
         "set-default-sink meeting\n"
         "set-default-source mic\n",
         48'000,
         8'000,
         {3'000, 0.3},
         5'000},
    };
    const pa::testing::Tone inside{1'000, 0.1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pa::testing::PulseCaptureTestDaemon daemon(c.devices);
        Received received;
        LiveAudioCaptureManager manager(makeSoundServerCaptureBackend());
        manager.setSelectedMicDeviceUID("mic");
        manager.start(received.chunkHandler(), received.rawHandler());
        {
            std::jthread system([&] {
                const auto played = pa::testing::twoTones(
                    c.outputRate, static_cast<int64_t>(3.5 * c.outputRate), inside, {10'000, 0.3});
                EXPECT_EQ(daemon.play("meeting", played, static_cast<int64_t>(c.outputRate), 1), 0);
            });
            const auto played = pa::testing::twoTones(c.inputRate, static_cast<int64_t>(3.5 * c.inputRate),
                                                      inside, c.inputOutside);
            EXPECT_EQ(daemon.play("micsink", played, static_cast<int64_t>(c.inputRate), 1), 0);
        }
        const struct {
            AudioSource source;
            double fold;
        } tracks[] = {{AudioSource::system, 6'000}, {AudioSource::mic, c.inputFold}};
        // Both tones have reached each stream for two whole seconds of the track.
        const auto steady = [&](AudioSource source, double fold) {
            return pa::testing::measureFold(rawOf(received, source), kSpeechSampleRate, inside, fold);
        };
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(std::begin(tracks), std::end(tracks),
                               [&](const auto& t) { return steady(t.source, t.fold).steadyFrames >= 2; });
        })) << "the tone inside the band lost its level";
        manager.stop();
        for (const auto& t : tracks) {
            SCOPED_TRACE(t.source == AudioSource::system ? "system" : "mic");
            EXPECT_LT(steady(t.source, t.fold).worstBelowToneDb, -90.0);
        }
    }
}
} // namespace
} // namespace sorabeni

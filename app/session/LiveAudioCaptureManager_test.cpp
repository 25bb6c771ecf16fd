#include "app/session/LiveAudioCaptureManager.hpp"

#include "app/session/CaptureError.hpp"
#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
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

    // Ends the running system stream or microphone as a sound server that went away would.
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

class FakeAudioCaptureBackend : public AudioCaptureBackend {
public:
    explicit FakeAudioCaptureBackend(FakeCapture& state) : state_(state) {}

    std::unique_ptr<SystemAudioStream>
    startSystemAudio(const pa::SystemAudioCaptureConfiguration& configuration,
                     std::function<void(const pa::SampleBuffer&)> output, CaptureEndHandler ended) override {
        std::scoped_lock lock(state_.systemMutex);
        state_.requested = configuration;
        if (state_.systemFailure) throw *state_.systemFailure;
        state_.systemOutput = std::move(output);
        state_.systemEnded = std::move(ended);
        state_.systemRunning = true;
        ++state_.systemStarts;
        return std::make_unique<FakeSystemStream>(state_);
    }
    std::unique_ptr<MicrophoneEngine> makeMicrophoneEngine() override {
        std::scoped_lock lock(state_.micMutex);
        ++state_.enginesMade;
        return std::make_unique<FakeMicrophoneEngine>(state_);
    }
    void setSystemDefaultInputDevice(const std::string& uid) override {
        std::scoped_lock lock(state_.micMutex);
        state_.defaultInputRequests.push_back(uid);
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
        };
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
    mutable std::mutex mutex_; // guards chunks_, raw_
    std::condition_variable changed_;
    std::vector<Chunk> chunks_;
    std::vector<std::pair<std::vector<float>, AudioSource>> raw_;
};

// Samples whose values are their own positions, from `first` on.
std::vector<float> ramp(int64_t first, int64_t count) {
    std::vector<float> samples(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(first + i);
    return samples;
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

TEST_F(LiveAudioCaptureManagerTest, SourcesThatEndOnTheirOwnAreReportedOnceAStart) {
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        pa::testing::CaptureEnd end;
        manager.start(received.chunkHandler(), {}, end.handler());
        fake.endSystem();
        fake.endMic();
        EXPECT_EQ(end.waitForKind(), pa::AudioCaptureError::Kind::streamFailed);
        manager.stop();
        EXPECT_EQ(end.calls(), 1) << "the microphone's end is the same end";
    }
}

// A headset unplugged with no other input left: the meeting goes on being captured from the
// desktop, as a session does that starts without an input.
TEST_F(LiveAudioCaptureManagerTest, AMicrophoneLeftWithoutAnInputEndsAloneAndSystemAudioGoesOn) {
    pa::testing::CaptureEnd end;
    platform::system::LogCapture log;
    manager.start(received.chunkHandler(), {}, end.handler());
    fake.endMic(pa::AudioCaptureError::Kind::noInputSource);
    EXPECT_EQ(end.calls(), 0) << "the whole capture was reported ended";
    EXPECT_EQ(messagesContaining(log, "[AudioCapture] キャプチャが途切れました: ").size(), 1u);
    feedSystemRamp(fake, 80'000);
    EXPECT_EQ(received.chunksOf(AudioSource::system).size(), 1u);
    manager.stop();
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

TEST_F(LiveAudioCaptureManagerTest, StreamBlocksAreResampledTo16kHzBeforeTheRawHandler) {
    manager.setMicEnabled(false);
    manager.start(received.chunkHandler(), received.rawHandler());
    EXPECT_EQ(fake.requested, (pa::SystemAudioCaptureConfiguration{.sampleRate = 48'000, .channelCount = 1}));
    ASSERT_TRUE(fake.deliverSystem(ramp(0, 1'024), 48'000));
    const auto raw = received.raw();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].second, AudioSource::system);
    ASSERT_EQ(raw[0].first.size(), 341u);
    EXPECT_EQ(raw[0].first[0], 0.0f);
    EXPECT_EQ(raw[0].first[340], 1'020.0f);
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

            const auto chunks = got.chunksOf(stream.source);
            ASSERT_EQ(chunks.size(), 1u);
            const auto raw = got.raw();
            ASSERT_EQ(raw.size(), 1u);
            for (const auto* samples : {&chunks[0].samples, &raw[0].first}) {
                ASSERT_EQ(samples->size(), 80'000u);
                // Only the bad samples themselves went quiet; the rest of the chunk is as heard.
                const auto silent = std::count(samples->begin(), samples->end(), 0.0f);
                EXPECT_EQ(silent + std::count(samples->begin(), samples->end(), 0.25f), 80'000);
                EXPECT_LE(silent, 80);
            }
        }
    }
}

TEST_F(LiveAudioCaptureManagerTest, ChunksOfOnePassShareATimestampSystemFirst) {
    manager.start(received.chunkHandler());
    // With the microphone switched off its buffer fills but is not cut...
    manager.setMicEnabled(false);
    ASSERT_TRUE(fake.deliverMic(std::vector<float>(240'000, 0.25f), 1)); // 80,000 at 16 kHz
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

TEST_F(LiveAudioCaptureManagerTest, AnInputWithoutRateLeavesSystemAudioAlone) {
    fake.micFormat.sampleRate = 0;
    fake.micFormat.channelsPerFrame = 0;
    platform::system::LogCapture log;
    manager.start(received.chunkHandler());
    EXPECT_TRUE(fake.systemRunning);
    EXPECT_FALSE(fake.micRunning);
    EXPECT_EQ(messagesContaining(log, "マイク"), (std::vector<std::string>{
                                                     "[AudioCapture] マイク権限: 許可済み",
                                                     "[AudioCapture] マイクフォーマット: rate=0.0 ch=0",
                                                     "[AudioCapture] マイクが利用できません (sampleRate=0)",
                                                 }));
    feedSystemRamp(fake, 80'000);
    EXPECT_EQ(received.chunks().size(), 1u);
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
    std::vector<float> leftOnly(2 * 4'096, 0.0f);
    for (size_t frame = 0; frame < 4'096; ++frame) leftOnly[2 * frame] = frame % 2 == 0 ? 1.0f : -1.0f;
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(fake.deliverMic(leftOnly, 2));
    auto lines = messagesContaining(log, "マイクデータ受信");
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& record : recordsContaining(log, "マイクデータ受信"))
        EXPECT_EQ(record.level, platform::system::LogLevel::debug) << record.message;
    EXPECT_EQ(lines[0], "[AudioCapture] マイクデータ受信 #1: samples=4096 ch=2 rate=48000.0 rms=0.5");
    EXPECT_EQ(lines[4].rfind("[AudioCapture] マイクデータ受信 #5: ", 0), 0u);

    // The two channels were averaged, then every third sample kept.
    const auto raw = received.raw();
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw[0].second, AudioSource::mic);
    EXPECT_EQ(raw[0].first.size(), 1'365u);
    EXPECT_EQ(raw[0].first[0], 0.5f);
    EXPECT_EQ(raw[0].first[1], -0.5f);

    manager.stop();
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
    EXPECT_EQ(received.chunksOf(AudioSource::mic).size(), 3u); // 153 × 1,365 = 208,845 samples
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

} // namespace
} // namespace sorabeni

/*
 * Exercises live capture in AudioProcessor without hardware, by handing it a fake backend and
 * pushing buffers into it by hand. The processor asks the backend for an engine and installs its
 * handler there; the handler lands in a shared record, deliver calls it, and the tests then read
 * samples, energy and engine state back. Records stay in the backend's list in the order the
 * engines were made, so an index names the same engine throughout a test. Recording has to start
 * before a buffer can be delivered. The last test drives a private sound server instead, where
 * buffers arrive in their own time.
 */
#include "speech/pipeline/AudioProcessor.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using namespace std::chrono_literals;

// An engine is in made from its construction until the first start, pause or stop call; later
// calls simply overwrite the state.
enum class EngineState { made, running, paused, stopped };

// What a test sees of one fake engine; it outlives the engine.
struct FakeEngineRecord {
    std::optional<uint32_t> deviceID;
    EngineState state = EngineState::made;
    AudioCaptureEngine::BufferHandler handler{};
};

// Does no audio work: start, pause and stop just write to the shared record, so a test can still
// read stopped after the processor has let the engine go.
class FakeEngine : public AudioCaptureEngine {
public:
    FakeEngine(std::shared_ptr<FakeEngineRecord> record, AVAudioFormat format)
        : record_(std::move(record)), format_(format) {}
    AVAudioFormat inputFormat() override { return format_; }
    void installTap(int64_t, BufferHandler handler) override { record_->handler = std::move(handler); }
    void start() override { record_->state = EngineState::running; }
    void pause() override { record_->state = EngineState::paused; }
    void stop() override { record_->state = EngineState::stopped; }

private:
    std::shared_ptr<FakeEngineRecord> record_;
    AVAudioFormat format_;
};

class FakeBackend : public AudioCaptureBackend {
public:
    std::vector<AudioDevice> audioDevices() override { return {{1, "One"}, {2, ""}}; }
    std::unique_ptr<AudioCaptureEngine> makeEngine(std::optional<uint32_t> deviceID) override {
        // Only the device is filled in, so the state begins as made. Holding the records by shared
        // pointer keeps each one in place when the vector grows.
        engines.push_back(std::make_shared<FakeEngineRecord>(FakeEngineRecord{.deviceID = deviceID}));
        return std::make_unique<FakeEngine>(engines.back(), format);
    }
    // Copied into each engine as it is made, so changing it affects the next engine and not one
    // already built. A sample rate of 0 is how the tests provoke a failing start.
    AVAudioFormat format{.sampleRate = kSpeechSampleRate, .channelCount = 1};
    std::vector<std::shared_ptr<FakeEngineRecord>> engines;
};

// A constant signal has an RMS and a peak both equal to the magnitude of value, so the expected
// energies can be worked out by hand.
AVAudioPCMBuffer constantBuffer(double rate, int64_t frames, float value) {
    AVAudioPCMBuffer buffer({.sampleRate = rate, .channelCount = 1}, frames);
    std::fill(buffer.channelData(0).begin(), buffer.channelData(0).end(), value);
    buffer.setFrameLength(frames);
    return buffer;
}

class AudioProcessorLiveTest : public ::testing::Test {
protected:
    // Must stay declared before processor, whose initializer reads it.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    AudioProcessor processor{backend};
    // Runs the handler on the calling thread, so its effects can be checked on the next line.
    // Tests that start several recordings pass engines.size() - 1 to reach the newest engine; an
    // index with no engine behind it makes at() throw.
    void deliver(const AVAudioPCMBuffer& buffer, size_t engine = 0) {
        backend->engines.at(engine)->handler(buffer);
    }
};

TEST_F(AudioProcessorLiveTest, RelativeEnergyFollowsTheRecentNoiseFloor) {
    std::vector<std::vector<float>> received;
    processor.startRecordingLive(std::nullopt,
                                 [&](const std::vector<float>& samples) { received.push_back(samples); });
    // An amplitude of 0.001 is 20 × log10(0.001) = -60 dB. This quiet buffer gets a relative
    // energy of 0 and sets the floor for the one after it.
    deliver(constantBuffer(kSpeechSampleRate, 1'600, 0.001f));
    deliver(constantBuffer(kSpeechSampleRate, 1'600,
                           std::pow(10.0f, -1.5f))); // 30 dB above a floor of 60 dB below full scale
    const auto energy = processor.audioEnergy();
    ASSERT_EQ(energy.size(), 2u);
    EXPECT_EQ(energy[0].rel, 0.0f);
    // The second buffer is at -30 dB, halfway between the floor of -60 dB and full scale at 0 dB:
    // (-30 + 60) / 60 = 0.5.
    EXPECT_NEAR(energy[1].rel, 0.5f, 1e-4f);
    EXPECT_NEAR(energy[1].avg, 0.0316f, 1e-4f);
    EXPECT_EQ(processor.audioSamples().size(), 3'200u);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], std::vector<float>(1'600, 0.001f));
}

TEST_F(AudioProcessorLiveTest, LogsTheCaptureSizeAtMultiplesOfTheEnergyWindow) {
    using quorincore::Logging;
    // The window counts buffers, and a line is due when the total is a multiple of window × buffer
    // length. With 1,600 samples a buffer the totals are 1,600 and 3,200: both are multiples of 1
    // × 1,600, neither is one of 20 × 1,600 = 32,000.
    const struct {
        const char* name;
        int64_t window;
        size_t lines;
    } cases[] = {
        {"every 1,600 samples", 1, 2},
        {"every 32,000 samples by default", 20, 0},
        // The product with the buffer length does not fit 64 bits: no multiple is ever reached.
        {"a window too large for any buffer", std::numeric_limits<int64_t>::max(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        // The callback refers to lines, which lives for one pass of the loop, so it has to be
        // cleared before the pass ends. The prefix test drops other debug output.
        Logging::shared().setLoggingCallback([&](const std::string& text) {
            if (text.starts_with("Current audio size: ")) lines.push_back(text);
        });
        processor.setRelativeEnergyWindow(c.window);
        processor.startRecordingLive(std::nullopt, nullptr);
        deliver(constantBuffer(kSpeechSampleRate, 1'600, 0.0f), backend->engines.size() - 1);
        deliver(constantBuffer(kSpeechSampleRate, 1'600, 0.0f), backend->engines.size() - 1);
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
        EXPECT_EQ(lines.size(), c.lines);
        if (!lines.empty()) {
            EXPECT_EQ(lines.back(), "Current audio size: 3200 samples, most recent buffer: 1600 samples, "
                                    "most recent energy: (0.0, 0.0, 0.0, 0.0)");
        }
    }
}

TEST_F(AudioProcessorLiveTest, SuppressedInputBecomesSilenceOfTheSameLength) {
    processor.startRecordingLive(std::nullopt, nullptr);
    // Suppression is switched on while capture runs. The buffers still count towards the length, 2
    // × 800 = 1,600 samples, so time positions do not shift, and their energy is that of the zeros
    // rather than of the 0.5 input.
    processor.setInputSuppressed(true);
    deliver(constantBuffer(kSpeechSampleRate, 800, 0.5f));
    deliver(constantBuffer(kSpeechSampleRate, 800, 0.5f));
    EXPECT_EQ(processor.audioSamples(), std::vector<float>(1'600, 0.0f));
    for (const auto& entry : processor.audioEnergy()) EXPECT_EQ(entry, (AudioEnergyEntry{}));
}

TEST_F(AudioProcessorLiveTest, ConvertsOtherRatesTo16kHz) {
    backend->format = {.sampleRate = 48'000, .channelCount = 1};
    processor.startRecordingLive(std::nullopt, nullptr);
    deliver(constantBuffer(48'000, 4'800, 0.25f));
    const auto samples = processor.audioSamples();
    ASSERT_EQ(samples.size(), 1'600u);
    // Sample 800 is the middle of the result, away from both ends, where a resampling filter can
    // distort a constant signal.
    EXPECT_NEAR(samples[800], 0.25f, 0.01f);
}

// A source that changes between pause and resume (another default input, a headset's other
// profile) delivers buffers in a format other than the one the tap was installed with.
TEST_F(AudioProcessorLiveTest, ConvertsBuffersFromTheFormatTheyArriveIn) {
    const struct {
        const char* name;
        AVAudioFormat announced;
        double deliveredRate;
        int64_t deliveredFrames;
    } cases[] = {
        {"fewer channels than announced", {.sampleRate = 48'000, .channelCount = 2}, 48'000, 4'800},
        {"another rate than announced", {.sampleRate = 48'000, .channelCount = 1}, 44'100, 4'410},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->format = c.announced;
        processor.startRecordingLive(std::nullopt, nullptr);
        // In the second case 4,410 frames at 44.1 kHz last 0.1 s. Converting them at the announced
        // 48 kHz would give 4,410 / 3 = 1,470 samples instead of 1,600. The exact size also shows
        // that each start drops the samples of the previous case.
        deliver(constantBuffer(c.deliveredRate, c.deliveredFrames, 0.25f), backend->engines.size() - 1);
        const auto samples = processor.audioSamples();
        ASSERT_EQ(samples.size(), 1'600u); // 0.1 s at 16 kHz
        EXPECT_NEAR(samples[800], 0.25f, 0.01f);
    }
}

TEST_F(AudioProcessorLiveTest, ResumeRestartsTheSameDeviceOrBuildsANewEngine) {
    processor.startRecordingLive(std::nullopt, nullptr);
    deliver(constantBuffer(kSpeechSampleRate, 100, 0.1f));
    processor.pauseRecording();
    EXPECT_EQ(backend->engines[0]->state, EngineState::paused);
    // The device matches the paused engine's, here the default one, so that engine is started
    // again and no second one is made.
    processor.resumeRecordingLive(std::nullopt, nullptr);
    EXPECT_EQ(backend->engines[0]->state, EngineState::running);
    ASSERT_EQ(backend->engines.size(), 1u);

    // Another device cannot reuse the engine: the old one is stopped and a new one is built and
    // started. The 100 samples already captured are kept, unlike with startRecordingLive.
    processor.resumeRecordingLive(5, nullptr);
    ASSERT_EQ(backend->engines.size(), 2u);
    EXPECT_EQ(backend->engines[0]->state, EngineState::stopped);
    EXPECT_EQ(backend->engines[1]->deviceID, std::optional<uint32_t>(5));
    EXPECT_EQ(backend->engines[1]->state, EngineState::running);
    EXPECT_EQ(processor.audioSamples().size(), 100u);

    processor.pauseRecording();
    processor.resumeRecordingLive(5, nullptr);
    EXPECT_EQ(backend->engines[1]->state, EngineState::running);
    EXPECT_EQ(backend->engines.size(), 2u);

    processor.stopRecording();
    EXPECT_EQ(backend->engines[1]->state, EngineState::stopped);
    EXPECT_FALSE(processor.hasAudioEngine());
    // After stopRecording there is nothing to resume. The call neither throws nor builds an
    // engine, even for the device used last, and the captured samples stay readable.
    EXPECT_NO_THROW(processor.resumeRecordingLive(5, nullptr));
    EXPECT_FALSE(processor.hasAudioEngine());
    EXPECT_EQ(processor.audioSamples().size(), 100u);
}

TEST_F(AudioProcessorLiveTest, FailedStartKeepsTheRunningEngine) {
    processor.startRecordingLive(std::nullopt, nullptr);
    deliver(constantBuffer(kSpeechSampleRate, 100, 0.1f));
    // Engine 0 already holds its own copy of the valid format, so just the engine made for device
    // 3 reports a rate of 0.
    backend->format = {.sampleRate = 0, .channelCount = 1};
    try {
        processor.startRecordingLive(3, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::audioProcessingFailed);
        EXPECT_STREQ(error.what(), "Failed to create node format");
    }
    // The failed start still clears the samples, although the earlier engine goes on running and
    // stays the processor's engine.
    EXPECT_TRUE(processor.audioSamples().empty());
    EXPECT_EQ(backend->engines[0]->state, EngineState::running);
    EXPECT_TRUE(processor.hasAudioEngine());
}

TEST_F(AudioProcessorLiveTest, StreamDeliversBuffersAndEndingItStopsCapture) {
    auto [stream, continuation] = processor.startStreamingRecordingLive(std::nullopt);
    deliver(constantBuffer(kSpeechSampleRate, 10, 0.2f));
    // Delivery and reading share one thread, so the stream has to hold the buffer until next asks
    // for it.
    EXPECT_EQ(stream->next(), std::vector<float>(10, 0.2f));
    stream->cancel();
    EXPECT_EQ(backend->engines[0]->state, EngineState::stopped);
    EXPECT_FALSE(processor.hasAudioEngine());
    EXPECT_EQ(stream->next(), std::nullopt);

    backend->format = {.sampleRate = 0, .channelCount = 1};
    // A failing start does not throw here; the error travels through the stream and surfaces at
    // the first next.
    auto failed = processor.startStreamingRecordingLive(std::nullopt);
    EXPECT_THROW((void)failed.stream->next(), WhisperError);
}

TEST_F(AudioProcessorLiveTest, PurgeKeepsTheLastSamples) {
    const struct {
        int64_t keep;
        std::vector<float> left;
    } cases[] = {{10, {1, 2, 3, 4}}, {4, {1, 2, 3, 4}}, {3, {2, 3, 4}}, {0, {}}, {-2, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        processor.startRecordingLive(std::nullopt, nullptr);
        AVAudioPCMBuffer buffer({.sampleRate = kSpeechSampleRate, .channelCount = 1}, 4);
        for (int i = 0; i < 4; ++i) buffer.channelData(0)[static_cast<size_t>(i)] = static_cast<float>(i + 1);
        buffer.setFrameLength(4);
        deliver(buffer, backend->engines.size() - 1);
        processor.purgeAudioSamples(c.keep);
        EXPECT_EQ(processor.audioSamples(), c.left);
    }
}

// The real sound server: a private daemon whose "mic" input is fed by what is played into "micsink".
TEST(AudioProcessorPulse, CapturesTheMicrophoneAt16kHz) {
    // Comes first so that the server is up before devices are listed or a recording starts, and
    // comes down after the processor is destroyed.
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    const auto devices = AudioProcessor::getAudioDevices();
    ASSERT_FALSE(devices.empty());
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(),
                            [](const AudioDevice& d) { return d.name == "TestMic"; }));

    // These three are used by the capture callback, so they are declared before the processor and
    // outlive it, also when an assertion leaves the test early.
    std::mutex mutex;
    std::condition_variable changed;
    int64_t loud = 0;
    AudioProcessor processor;
    processor.startRecordingLive(std::nullopt, [&](const std::vector<float>& samples) {
        std::scoped_lock lock(mutex);
        for (const float s : samples) loud += std::abs(s) > 0.2f ? 1 : 0;
        changed.notify_all();
    });
    std::vector<float> square(48'000);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 240) % 2 == 0 ? 0.5f : -0.5f; // 100 Hz
    ASSERT_EQ(daemon.play("micsink", square, 48'000, 1), 0);
    {
        std::unique_lock lock(mutex);
        // One second of the square wave is about 16,000 samples at 16 kHz, nearly all above 0.2 in
        // magnitude. Waiting for half of them leaves room for a late start of capture, and the 20
        // s limit keeps a silent input from hanging the test.
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return loud >= 8'000; }));
    }
    processor.stopRecording();
    EXPECT_FALSE(processor.hasAudioEngine());
    const auto energy = processor.audioEnergy();
    ASSERT_FALSE(energy.empty());
    const float peak = std::max_element(energy.begin(), energy.end(), [](const auto& a, const auto& b) {
                           return a.max < b.max;
                       })->max;
    EXPECT_NEAR(peak, 0.5f, 0.1f);
}

} // namespace
} // namespace velonskrit

/*
 * Tests the player twice: with a fake output that pulls frames only when told to, which makes
 * every position exact, and through a real sound server whose output is recorded and analysed. In
 * the second, capture starts before playback, the recorder gathers samples on another thread, and
 * the power at chosen frequencies shows which track was heard. A last test checks the error
 * PulseAudioOutput gives when no server answers.
 */
#include "platform/audio/MixingPlayer.hpp"

#include "platform/audio/PulseAudioOutput.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/SystemAudioCapture.hpp"
#include "platform/audio/testing/FakeAudioOutput.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>

using platform::audio::kSpeechSampleRate;

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> constant(float value, int64_t frames) {
    return std::vector<float>(static_cast<std::size_t>(frames), value);
}

TEST(MixingPlayer, MixesTracksOnTheOutputsClock) {
    auto output = std::make_unique<FakeAudioOutput>(kSpeechSampleRate);
    // Taken before the move: the player then owns the output, but the object stays where it is, so
    // the reference holds as long as the player lives.
    FakeAudioOutput& fake = *output;
    // 0.1 s and 0.2 s.
    MixingPlayer player({constant(0.25f, 1600), constant(0.5f, 3200)}, std::move(output));
    EXPECT_DOUBLE_EQ(player.duration(0), 0.1);
    EXPECT_DOUBLE_EQ(player.duration(1), 0.2);

    // One action, the frames pulled after it, and the state expected then. The steps share one
    // player, so each starts from the positions and volumes the previous one left, and their order
    // matters.
    struct Step {
        const char* name;
        std::function<void()> action;
        int64_t advanceFrames;
        float lastSample;
        double position0;
        double position1;
        bool playing0;
        bool playing1;
    };
    // At 16,000 frames a second: after 800 and 400 frames both tracks stand at 1,200 (0.075 s).
    // The next 1,200 take the first to its end at 1,600 (0.1 s) and the second to 2,400 (0.15 s),
    // so the last sample is 0.5 from the second alone. A muted track moves on like the others.
    const Step steps[] = {
        {"stopped: nothing renders", [] {}, 800, 0.0f, 0.0, 0.0, false, false},
        {"both start together", [&] { player.play(); }, 800, 0.75f, 0.05, 0.05, true, true},
        {"second play changes nothing", [&] { player.play(); }, 0, 0.75f, 0.05, 0.05, true, true},
        {"muting one track", [&] { player.setVolume(1, 0.0f); }, 400, 0.25f, 0.075, 0.075, true, true},
        {"first track ends", [&] { player.setVolume(1, 1.0f); }, 1200, 0.5f, 0.1, 0.15, false, true},
        {"seek parks the short track at its end", [&] { player.seekAll(0.125); }, 0, 0.5f, 0.1, 0.125, false,
         true},
        {"pause keeps positions", [&] { player.pause(); }, 800, 0.5f, 0.1, 0.125, false, false},
        {"seek back while paused", [&] { player.seekAll(-3); }, 0, 0.5f, 0.0, 0.0, false, false},
        {"play from the start", [&] { player.play(); }, 160, 0.75f, 0.01, 0.01, true, true},
        {"everything ends", [] {}, 4000, 0.0f, 0.1, 0.2, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.action();
        fake.advance(step.advanceFrames);
        const auto rendered = fake.rendered();
        // Steps that pull nothing, by advancing 0 frames or while paused, still see the last
        // sample of an earlier step.
        EXPECT_FLOAT_EQ(rendered.empty() ? 0.0f : rendered.back(), step.lastSample);
        EXPECT_NEAR(player.position(0), step.position0, 1e-9);
        EXPECT_NEAR(player.position(1), step.position1, 1e-9);
        EXPECT_EQ(player.isPlaying(0), step.playing0);
        EXPECT_EQ(player.isPlaying(1), step.playing1);
    }
    EXPECT_TRUE(player.isPlaying()); // the output runs on until it is paused
}

// Collects what the test sound server's output plays.
class Recorder {
public:
    void add(const SampleBuffer& buffer) {
        // A buffer may come without data; there is nothing to add then.
        if (!buffer.dataBuffer) return;
        std::scoped_lock lock(mutex_);
        const auto& bytes = *buffer.dataBuffer;
        const auto start = samples_.size();
        // Sized in whole floats; the raw bytes are then copied in after the samples already held.
        samples_.resize(start + bytes.size() / sizeof(float));
        std::memcpy(samples_.data() + start, bytes.data(), (samples_.size() - start) * sizeof(float));
        changed_.notify_all();
    }
    // Waits for `count` samples louder than silence.
    bool waitForLoudSamples(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] {
            // Counted afresh on each wake-up, from everything recorded so far.
            std::size_t loud = 0;
            for (const float s : samples_) loud += std::abs(s) > 0.05f ? 1 : 0;
            return loud >= count;
        });
    }
    // Drops only the silence before the first loud sample. Later quiet samples stay, since a sine
    // passes through zero and removing those would distort its frequency.
    std::vector<float> loudPart() {
        std::scoped_lock lock(mutex_);
        std::vector<float> loud;
        bool started = false;
        for (const float s : samples_) {
            started = started || std::abs(s) > 0.05f;
            if (started) loud.push_back(s);
        }
        return loud;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;
};

// The power of one frequency in the samples (Goertzel); unaffected by short gaps of silence.
double powerAt(std::span<const float> samples, double hz, double rate) {
    // For 2,000 Hz at 16,000 this is 2 * cos(45°), about 1.414. Only the last two values of the
    // recurrence are needed for the power at the end.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double previous = 0;
    double beforePrevious = 0;
    for (const float sample : samples) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

TEST(MixingPlayer, PlaysThroughTheSoundServer) {
    testing::PulseCaptureTestDaemon daemon;
    const auto low = platform::testing::sineTone(440.0, 0.4, kSpeechSampleRate, kSpeechSampleRate);
    const auto high = platform::testing::sineTone(2000.0, 0.4, kSpeechSampleRate, kSpeechSampleRate);
    Recorder recorder;
    SystemAudioCapture capture({.sampleRate = kSpeechSampleRate, .channelCount = 1},
                               [&](const SampleBuffer& buffer) { recorder.add(buffer); });
    capture.start();

    MixingPlayer player({low, high}, std::make_unique<PulseAudioOutput>(kSpeechSampleRate));
    player.setVolume(1, 0.0f); // only the 440 Hz track is heard
    player.play();
    // Shows that the server really pulls frames; the recorder is waited for separately, as
    // captured sound arrives on its own path.
    ASSERT_TRUE(player.waitForPosition(0, 0.5, 20s));
    ASSERT_TRUE(recorder.waitForLoudSamples(4'000));
    // Listed before pause(): the player keeps its stream open even when the tracks have ended.
    const auto clients = daemon.pactlOutput({"list", "sink-inputs"});
    ASSERT_TRUE(clients.has_value());
    EXPECT_NE(clients->find("Recording playback"), std::string::npos);
    player.pause();
    capture.stop();

    const auto heard = recorder.loudPart();
    ASSERT_GE(heard.size(), 4'000u);
    // The muted 2 kHz track is not heard; the 440 Hz one is.
    EXPECT_GT(powerAt(heard, 440.0, kSpeechSampleRate), 100 * powerAt(heard, 2000.0, kSpeechSampleRate));
    // Neither track holds 1,000 Hz, so this tells a clean 440 Hz tone from noise spread over all
    // frequencies.
    EXPECT_GT(powerAt(heard, 440.0, kSpeechSampleRate), 100 * powerAt(heard, 1000.0, kSpeechSampleRate));
    // The player still exists here, so it is pause() that must have removed the stream from the
    // server.
    const auto after = daemon.pactlOutput({"list", "sink-inputs"});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->find("Recording playback"), std::string::npos);
}

TEST(PulseAudioOutput, FailsWithoutAServer) {
    // The daemon supplies the folder; the address set next names a socket in it that nobody
    // serves, and the constructor itself must throw.
    testing::PulseCaptureTestDaemon daemon;
    ::setenv("PULSE_SERVER", ("unix:" + (daemon.folder() / "nobody-listens").string()).c_str(), 1);
    try {
        PulseAudioOutput output(kSpeechSampleRate);
        FAIL() << "connected without a server";
    } catch (const AudioOutputError& error) {
        EXPECT_EQ(error.kind(), AudioOutputError::Kind::connectionFailed);
    }
}

} // namespace
} // namespace platform::audio

/*
 * Runs SystemAudioCapture against a sound server of the test's own: tones are played into an
 * output, and what the capture hands back is checked for format, level and pitch. Other tests
 * provoke the ways a capture can fail or end: no output, no server, a handler that throws, a
 * server that stops, an output that is removed or replaced as the default. Recorder carries
 * buffers from the capture thread to the test's thread under a mutex. The tests stop a capture
 * before they read its final results, since no handler runs after stop() returns.
 */
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/SystemAudioCapture.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

// Gathers what the capture thread hands out, for the test's thread to wait on.
class Recorder {
public:
    // Runs on the capture thread. The samples of all buffers are joined into one run, so that
    // waits and measurements need not care where the stream was cut.
    void add(const SampleBuffer& buffer) {
        std::scoped_lock lock(mutex_);
        formats_.push_back(buffer.formatDescription);
        const auto& bytes = *buffer.dataBuffer;
        const size_t count = bytes.size() / sizeof(float);
        const size_t old = samples_.size();
        samples_.resize(old + count);
        // The buffer holds raw bytes, so they are copied into real floats instead of being read
        // through a cast pointer.
        std::memcpy(samples_.data() + old, bytes.data(), count * sizeof(float));
        // `count` is in single samples and numSamples in frames, so the two agree for mono only; a
        // stereo buffer of 1,024 frames has a count of 2,048 and sets the flag.
        if (static_cast<int64_t>(count) != buffer.numSamples) mismatchedCounts_ = true;
        changed_.notify_all();
    }

    // Waits until at least `count` samples louder than 0.1 have arrived.
    bool waitForLoudSamples(int64_t count) {
        std::unique_lock lock(mutex_);
        // Each new buffer wakes the wait, which then counts again from the start under the lock.
        // After 10 seconds without enough loud samples it gives false, so a silent stream fails
        // the test instead of hanging it.
        return changed_.wait_for(lock, 10s, [&] {
            int64_t loud = 0;
            for (const float s : samples_) loud += std::abs(s) > 0.1f ? 1 : 0;
            return loud >= count;
        });
    }

    // Returns a copy, so the caller can go through it without the lock while more buffers arrive.
    std::vector<float> samples() const {
        std::scoped_lock lock(mutex_);
        return samples_;
    }
    std::vector<std::optional<AudioFormat>> formats() const {
        std::scoped_lock lock(mutex_);
        return formats_;
    }
    bool mismatchedCounts() const {
        std::scoped_lock lock(mutex_);
        return mismatchedCounts_;
    }

private:
    mutable std::mutex mutex_; // guards samples_, formats_, mismatchedCounts_
    std::condition_variable changed_;
    std::vector<float> samples_;
    std::vector<std::optional<AudioFormat>> formats_;
    bool mismatchedCounts_ = false;
};

// Zero crossings per second over the loud part of `samples`, halved: the frequency of a tone.
double toneFrequency(const std::vector<float>& samples, double sampleRate) {
    // Silence before and after the tone would lengthen the measured time and lower the result, so
    // both ends are trimmed to the first and last loud sample.
    size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) < 0.1f) ++first;
    size_t last = samples.size();
    while (last > first && std::abs(samples[last - 1]) < 0.1f) --last;
    int64_t crossings = 0;
    for (size_t i = first + 1; i < last; ++i) {
        // Zero counts as positive, so a wave that passes through exactly 0 on its way up is one
        // crossing, not two.
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    }
    // A second of 1,000 Hz has about 2,000 crossings, and half of that is 1,000. With no loud
    // sample at all this is 0 / 0, a NaN, which fails the caller's EXPECT_NEAR.
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(last - first) / sampleRate);
}

TEST(SystemAudioCapture, RecordsWhatTheDefaultOutputPlaysAsMonoFloatBuffers) {
    testing::PulseCaptureTestDaemon daemon;
    // Declared before the capture, and so destroyed after it: the handler refers to the recorder
    // for as long as the capture may call it.
    Recorder recorder;
    SystemAudioCapture capture({}, [&](const SampleBuffer& buffer) { recorder.add(buffer); });
    capture.start();

    // The server may drop a little of a stream that starts while the output idles, so the test
    // plays a second and asks for half of it.
    const auto played = platform::testing::sineTone(1'000.0, 0.5, 48'000, 48'000);
    ASSERT_EQ(daemon.play("meeting", played, 48'000, 1), 0);
    // A sine of amplitude 0.5 is above 0.1 in size for about 87 % of the time, so the 48,000
    // samples played hold some 41,800 loud ones.
    ASSERT_TRUE(recorder.waitForLoudSamples(20'000));
    capture.stop();

    const AudioFormat expected{.sampleRate = 48'000,
                               .formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                               .bitsPerChannel = 32,
                               .channelsPerFrame = 1};
    for (const auto& format : recorder.formats()) {
        ASSERT_TRUE(format.has_value());
        EXPECT_EQ(*format, expected);
    }
    EXPECT_FALSE(recorder.mismatchedCounts());
    const auto samples = recorder.samples();
    float peak = 0;
    for (const float s : samples) peak = std::max(peak, std::abs(s));
    // The peak shows that the level came through unchanged, and the crossings below show that the
    // rate did: samples delivered at another rate than stated would shift the pitch.
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_NEAR(toneFrequency(samples, 48'000.0), 1'000.0, 10.0);
}

TEST(SystemAudioCapture, StereoCaptureCarriesTheChannelCount) {
    testing::PulseCaptureTestDaemon daemon;
    Recorder recorder;
    // The capture asks for another rate and channel count than the mono 48 kHz tone has, so the
    // server must convert both.
    SystemAudioCapture capture({.sampleRate = kSpeechSampleRate, .channelCount = 2},
                               [&](const SampleBuffer& buffer) { recorder.add(buffer); });
    capture.start();
    ASSERT_EQ(daemon.play("meeting", platform::testing::sineTone(440.0, 0.5, 48'000, 48'000), 48'000, 1), 0);
    // Samples of both channels count here: one second at 16 kHz in stereo is 32,000 of them.
    ASSERT_TRUE(recorder.waitForLoudSamples(8'000));
    capture.stop();
    for (const auto& format : recorder.formats()) {
        ASSERT_TRUE(format.has_value());
        EXPECT_EQ(format->channelsPerFrame, 2u);
        EXPECT_EQ(format->sampleRate, kSpeechSampleRate);
    }
}

TEST(SystemAudioCapture, FailsWithoutAMonitorableOutput) {
    testing::PulseCaptureTestDaemon daemon(""); // no devices at all
    SystemAudioCapture capture({}, [](const SampleBuffer&) {});
    try {
        capture.start();
        FAIL() << "started without an output";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureError::Kind::noMonitorSource);
        EXPECT_EQ(error.description(), "The default output has no monitor source to record");
    }
}

TEST(SystemAudioCapture, FailsWhenTheServerCannotBeReached) {
    // The daemon runs, but PULSE_SERVER then names a socket in its folder that nobody serves. It
    // is set before start(), which is where the capture opens its connection.
    testing::PulseCaptureTestDaemon daemon;
    ::setenv("PULSE_SERVER", ("unix:" + (daemon.folder() / "nobody-listens").string()).c_str(), 1);
    SystemAudioCapture capture({}, [](const SampleBuffer&) {});
    try {
        capture.start();
        FAIL() << "started without a server";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureError::Kind::serverUnavailable);
    }
}

TEST(SystemAudioCapture, StopRethrowsTheHandlersFailureAndEndsDelivery) {
    testing::PulseCaptureTestDaemon daemon;
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    // Nothing is played in this test: the wait below relies on the monitor delivering buffers of
    // silence too.
    SystemAudioCapture capture({}, [&](const SampleBuffer&) {
        std::scoped_lock lock(mutex);
        ++calls;
        called.notify_all();
        throw std::runtime_error("handler broke");
    });
    capture.start();
    {
        // The lock ends with this block, before stop(): a handler call waiting for the mutex could
        // otherwise keep the capture thread from finishing.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(called.wait_for(lock, 10s, [&] { return calls > 0; }));
    }
    try {
        capture.stop();
        FAIL() << "the handler's failure was lost";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "handler broke");
    }
    std::scoped_lock lock(mutex);
    // More buffers could have come between the throw and the stop, so a single call shows that the
    // first failure ended the delivery at once.
    EXPECT_EQ(calls, 1);
}

TEST(SystemAudioCapture, ReportsAStreamThatEndsWithoutAStop) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "a stop is no end to report" : "the server stops");
        testing::PulseCaptureTestDaemon daemon;
        testing::CaptureEnd end;
        SystemAudioCapture capture({}, [](const SampleBuffer&) {});
        capture.start(end.handler());
        if (stopped) {
            capture.stop();
            // The server goes away only after the stop, when there is no longer a stream whose end
            // could be reported.
            daemon.stopServer();
            EXPECT_EQ(end.calls(), 0);
            continue;
        }
        daemon.stopServer();
        EXPECT_EQ(end.waitForKind(), AudioCaptureError::Kind::streamFailed) << "the end went unreported";
        // Stopping a stream that has already ended must neither throw nor report the end a second
        // time.
        capture.stop();
        EXPECT_EQ(end.calls(), 1);
    }
}

// A headset unplugged mid-meeting: the sound server would move a stream whose source went away
// to its default source, which is a microphone, and the capture would go on recording the
// user's own voice as the desktop's.
TEST(SystemAudioCapture, ReportsTheRemovalOfTheRecordedOutput) {
    testing::PulseCaptureTestDaemon daemon;
    // pactl prints the index of the loaded module, which is cut at the line end further down to
    // unload that same module.
    const auto module = daemon.pactlOutput({"load-module", "module-null-sink", "sink_name=headset"});
    ASSERT_TRUE(module.has_value());
    // Comes before the start, which looks up the default output once and records that output's
    // monitor.
    ASSERT_EQ(daemon.pactl({"set-default-sink", "headset"}), 0);
    testing::CaptureEnd end;
    SystemAudioCapture capture({}, [](const SampleBuffer&) {});
    capture.start(end.handler());
    ASSERT_EQ(daemon.pactl({"unload-module", module->substr(0, module->find_first_of("\r\n"))}), 0);
    EXPECT_EQ(end.waitForKind(), AudioCaptureError::Kind::streamFailed) << "recording went on elsewhere";
    capture.stop();
    EXPECT_EQ(end.calls(), 1);
}

// Headphones plugged in mid-meeting become the default output, and the meeting plays there: the
// monitor of the earlier output, still recorded, would give silence for the rest of the session.
TEST(SystemAudioCapture, ReportsThatAnotherOutputBecameTheDefault) {
    testing::PulseCaptureTestDaemon daemon;
    Recorder recorder;
    testing::CaptureEnd end;
    SystemAudioCapture capture({}, [&](const SampleBuffer& buffer) { recorder.add(buffer); });
    capture.start(end.handler());
    ASSERT_TRUE(daemon.pactlOutput({"load-module", "module-null-sink", "sink_name=headphones"}));
    ASSERT_EQ(daemon.pactl({"set-default-sink", "headphones"}), 0);
    // Waiting for the end first makes the silence check below meaningful: the tone is played only
    // once the capture has reported that it is over.
    EXPECT_EQ(end.waitForKind(), AudioCaptureError::Kind::streamFailed) << "recording went on unheard";
    // A second of the earlier output: a stream still on its monitor would have delivered it.
    ASSERT_EQ(daemon.play("meeting", platform::testing::sineTone(1'000.0, 0.5, 48'000, 48'000), 48'000, 1),
              0);
    capture.stop();
    float peak = 0;
    for (const float s : recorder.samples()) peak = std::max(peak, std::abs(s));
    // Exactly 0 is right here, as nothing was played before the end; an empty recording gives 0 as
    // well.
    EXPECT_EQ(peak, 0.0f) << "delivered after its end";
    EXPECT_EQ(end.calls(), 1);

    // A start afterwards records the new default output.
    Recorder again;
    // This tone goes to the new output, so hearing it proves that the default is looked up afresh
    // at each start.
    SystemAudioCapture restarted({}, [&](const SampleBuffer& buffer) { again.add(buffer); });
    restarted.start();
    ASSERT_EQ(daemon.play("headphones", platform::testing::sineTone(1'000.0, 0.5, 48'000, 48'000), 48'000, 1),
              0);
    EXPECT_TRUE(again.waitForLoudSamples(20'000));
    restarted.stop();
}

TEST(SystemAudioCaptureConfiguration, RefusesFormatsThatCannotBeRecorded) {
    // Each case spoils one field and leaves the other at its valid default, so the text must name
    // the spoiled one.
    const struct {
        SystemAudioCaptureConfiguration configuration;
        const char* text;
    } cases[] = {
        {{.sampleRate = 0}, "The sample format cannot be recorded: sampleRate"},
        {{.sampleRate = 44'100.5}, "The sample format cannot be recorded: sampleRate"},
        {{.sampleRate = 400'000}, "The sample format cannot be recorded: sampleRate"},
        {{.channelCount = 0}, "The sample format cannot be recorded: channelCount"},
        {{.channelCount = 33}, "The sample format cannot be recorded: channelCount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.configuration.validate();
            // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const AudioCaptureError& error) {
            EXPECT_EQ(error.kind(), AudioCaptureError::Kind::invalidFormat);
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

} // namespace
} // namespace platform::audio

/*
 * Runs MicrophoneCapture against a test sound server whose "microphones" are remapped monitors of
 * null sinks: what a test plays into the sink arrives as microphone input. The usual path is to
 * start the capture, play a square wave, wait until enough loud samples have come in, stop, and
 * then inspect the collected blocks. Waiting on loud samples rather than on time or block count
 * skips the silence recorded before the sound begins. The other tests change the default source,
 * stop the server or unload a source, and check the format, the error kind or the number of end
 * calls.
 */
#include "platform/audio/MicrophoneCapture.hpp"

#include "platform/audio/AudioCaptureError.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

// A device set whose default input is stereo.
constexpr const char* kStereoInput =
    "load-module module-null-sink sink_name=micsink rate=44100 channels=2 format=float32le\n"
    "load-module module-remap-source master=micsink.monitor source_name=mic\n"
    "set-default-source mic\n";

// Collects blocks on the capture thread while the test thread waits for them, so each method takes
// the mutex.
class Blocks {
public:
    void add(const PcmBuffer& block) {
        std::scoped_lock lock(mutex_);
        // Stores a copy: the capture hands out a reference to its one block and overwrites the
        // samples with the next fragment.
        blocks_.push_back(block);
        // 0.1 lies well below the played levels of 0.5 and 1.0 and above silence, so this counts
        // played samples only. It counts samples, not frames: a stereo frame with sound on the
        // left alone adds one.
        for (const float s : block.samples) loud_ += std::abs(s) > 0.1f ? 1 : 0;
        changed_.notify_all();
    }
    bool waitForLoudSamples(int64_t count) {
        std::unique_lock lock(mutex_);
        // loud_ is a running total, so samples that came before the call count too. The result is
        // false when 10 seconds pass without reaching the count.
        return changed_.wait_for(lock, 10s, [&] { return loud_ >= count; });
    }
    std::vector<PcmBuffer> blocks() const {
        std::scoped_lock lock(mutex_);
        return blocks_;
    }

private:
    mutable std::mutex mutex_; // guards blocks_, loud_
    std::condition_variable changed_;
    std::vector<PcmBuffer> blocks_;
    int64_t loud_ = 0;
};

TEST(MicrophoneCapture, InputFormatIsTheDefaultSourcesOwn) {
    // The two cases without a usable input still expect the float flags and 32 bits; only rate and
    // channel count are 0, and a caller tests the rate.
    const struct {
        const char* name;
        const char* devices;
        AudioFormat format;
    } cases[] = {
        {"mono default input",
         testing::kDefaultTestDevices,
         {48'000, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, 1}},
        {"stereo default input",
         kStereoInput,
         {44'100, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, 2}},
        // A monitor plays back the desktop: it is no microphone.
        {"monitor as default",
         "load-module module-null-sink sink_name=out\nset-default-source out.monitor\n",
         {0, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, 0}},
        {"no source at all", "", {0, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The daemon has to exist before the microphone, whose constructor connects to the server.
        testing::PulseCaptureTestDaemon daemon(c.devices);
        MicrophoneCapture microphone;
        EXPECT_EQ(microphone.inputFormat(), c.format);
    }
}

TEST(MicrophoneCapture, DeliversBlocksOfTheAskedSizeWithTheirFormat) {
    testing::PulseCaptureTestDaemon daemon;
    MicrophoneCapture microphone;
    Blocks blocks;
    // Recording begins before anything is played; start() returns once the stream records, so the
    // sound can't be missed.
    microphone.start(4'096, [&](const PcmBuffer& block) { blocks.add(block); });

    std::vector<float> square(48'000);
    // The sign flips every 24 samples, so a period is 48 samples: 48,000 / 48 = 1,000 per second.
    // Every sample has magnitude 0.5 and thus counts as loud.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 == 0 ? 0.5f : -0.5f; // 1 kHz
    ASSERT_EQ(daemon.play("micsink", square, 48'000, 1), 0);
    // Four blocks hold 16,384 samples, so 20,000 loud ones prove that at least five blocks were
    // delivered, and the block reused between them.
    ASSERT_TRUE(blocks.waitForLoudSamples(20'000));
    microphone.stop();

    const AudioFormat expected{48'000, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, 1};
    float peak = 0;
    for (const auto& block : blocks.blocks()) {
        ASSERT_EQ(block.frameLength, 4'096);
        ASSERT_EQ(block.samples.size(), 4'096u);
        EXPECT_EQ(block.format, expected);
        for (const float s : block.samples) peak = std::max(peak, std::abs(s));
    }
    // The peak equals the played level, so the samples were neither scaled nor read in another
    // sample format.
    EXPECT_FLOAT_EQ(peak, 0.5f);
}

TEST(MicrophoneCapture, StereoBlocksAreInterleaved) {
    testing::PulseCaptureTestDaemon daemon(kStereoInput);
    MicrophoneCapture microphone;
    Blocks blocks;
    microphone.start(1'024, [&](const PcmBuffer& block) { blocks.add(block); });

    std::vector<float> leftOnly(2 * 44'100, 0.0f);
    // Left samples take the even indices and the right ones stay 0. Frames 0 to 19 are 1.0 and
    // frames 20 to 39 are -1.0, so swapped or separately stored channels would put a nonzero value
    // at an odd index.
    for (size_t frame = 0; frame < 44'100; ++frame)
        leftOnly[2 * frame] = (frame / 20) % 2 == 0 ? 1.0f : -1.0f;
    ASSERT_EQ(daemon.play("micsink", leftOnly, 44'100, 2), 0);
    // Only the left channel is loud, one sample a frame, so this waits for 10,000 frames, which
    // takes ten blocks of 1,024.
    ASSERT_TRUE(blocks.waitForLoudSamples(10'000));
    microphone.stop();

    for (const auto& block : blocks.blocks()) {
        // Must hold before the loop below, which reads up to index 2,047.
        ASSERT_EQ(block.samples.size(), 2'048u);
        EXPECT_EQ(block.format.channelsPerFrame, 2u);
        for (size_t frame = 0; frame < 1'024; ++frame) EXPECT_EQ(block.samples[2 * frame + 1], 0.0f);
    }
}

TEST(MicrophoneCapture, StartFailsWithoutAnInput) {
    testing::PulseCaptureTestDaemon daemon("load-module module-null-sink sink_name=out\n"
                                           "set-default-source out.monitor\n");
    MicrophoneCapture microphone;
    try {
        // The constructor accepts this server; it is start() that looks up the default source,
        // finds a monitor and throws before any stream is made.
        microphone.start(4'096, [](const PcmBuffer&) {});
        FAIL() << "recorded a monitor as a microphone";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.kind(), AudioCaptureError::Kind::noInputSource);
        EXPECT_EQ(error.description(), "No input source is available");
    }
}

TEST(MicrophoneCapture, RecordsANamedSourceRatherThanTheDefault) {
    // The default devices stay loaded, so there is a 48 kHz default that could be answered by
    // mistake; the named source differs from it in rate.
    testing::PulseCaptureTestDaemon daemon(std::string(testing::kDefaultTestDevices) +
                                           "load-module module-null-sink sink_name=othersink rate=32000 "
                                           "channels=1\n"
                                           "load-module module-remap-source master=othersink.monitor "
                                           "source_name=other\n");
    MicrophoneCapture microphone("other");
    EXPECT_EQ(microphone.inputFormat().sampleRate, 32'000.0);
}

// The caller reads the format, then starts: an input of another rate that becomes the default in
// between must not make it take 32 kHz blocks for 48 kHz ones (the audio would be resampled by the
// wrong ratio, its pitch and length off).
TEST(MicrophoneCapture, BlocksKeepTheFormatThatWasAnsweredBeforeTheStart) {
    testing::PulseCaptureTestDaemon daemon(std::string(testing::kDefaultTestDevices) +
                                           "load-module module-null-sink sink_name=othersink rate=32000 "
                                           "channels=2 format=float32le\n"
                                           "load-module module-remap-source master=othersink.monitor "
                                           "source_name=other\n");
    MicrophoneCapture microphone;
    const AudioFormat answered = microphone.inputFormat();
    ASSERT_EQ(answered.sampleRate, 48'000.0);
    // Falls between inputFormat() and start(): start() looks the default up again and records
    // "other", but asks the server for the answered 48 kHz, one channel.
    ASSERT_EQ(daemon.pactl({"set-default-source", "other"}), 0);
    Blocks blocks;
    microphone.start(1'024, [&](const PcmBuffer& block) { blocks.add(block); });

    std::vector<float> square(2 * 32'000);
    // Indices 2k and 2k + 1 give the same i / 32, so both channels of a frame are equal and can't
    // cancel when mixed down to one. 32 samples are 16 frames, which makes a period 32 frames, or
    // 1 kHz at 32 kHz.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 32) % 2 == 0 ? 0.5f : -0.5f;
    ASSERT_EQ(daemon.play("othersink", square, 32'000, 2), 0);
    ASSERT_TRUE(blocks.waitForLoudSamples(10'000));
    microphone.stop();
    for (const auto& block : blocks.blocks()) {
        EXPECT_EQ(block.format, answered);
        // 1,024 frames of one channel; the stereo format of "other" would give 2,048 samples.
        EXPECT_EQ(block.samples.size(), 1'024u);
    }
}

TEST(MicrophoneCapture, ReportsAStreamThatEndsWithoutAStop) {
    testing::PulseCaptureTestDaemon daemon;
    // Declared before the microphone and so destroyed after it, as the capture thread may call its
    // handler while the stream lives.
    testing::CaptureEnd end;
    MicrophoneCapture microphone;
    microphone.start(
        1'024, [](const PcmBuffer&) {}, end.handler());
    daemon.stopServer();
    EXPECT_EQ(end.waitForKind(), AudioCaptureError::Kind::streamFailed) << "the end went unreported";
    microphone.stop();
    // Counted after stop(), so a second report made by stopping an already ended stream would
    // show.
    EXPECT_EQ(end.calls(), 1);
}

// A headset unplugged mid-meeting: the server moves the stream to its default source. Another
// input is followed; but with none left that default is the monitor of the desktop's output, and
// the meeting would be recorded as the user's own voice.
TEST(MicrophoneCapture, AnInputThatGoesAwayIsFollowedOnlyToAnotherInput) {
    const struct {
        const char* name;
        const char* devices;
        const char* playedInto; // after the unplugging
        bool recorded;
    } cases[] = {
        {"another input left", testing::kDefaultTestDevices, "micsink", true},
        {"only the output's monitor left",
         "load-module module-null-sink sink_name=meeting rate=48000 channels=1 format=float32le\n"
         "set-default-sink meeting\n",
         "meeting", false},
    };
    std::vector<float> square(48'000);
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 == 0 ? 0.5f : -0.5f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PulseCaptureTestDaemon daemon(c.devices);
        ASSERT_TRUE(daemon.pactlOutput({"load-module", "module-null-sink", "sink_name=headsetsink"}));
        // pactl prints the index of the module it loaded, which is needed below to unload just
        // this source.
        const auto headset = daemon.pactlOutput(
            {"load-module", "module-remap-source", "master=headsetsink.monitor", "source_name=headset"});
        ASSERT_TRUE(headset.has_value());
        // Makes the headset the default, which the microphone without a name then records.
        ASSERT_EQ(daemon.pactl({"set-default-source", "headset"}), 0);
        testing::CaptureEnd end;
        Blocks blocks;
        MicrophoneCapture microphone;
        microphone.start(
            1'024, [&](const PcmBuffer& block) { blocks.add(block); }, end.handler());

        // The unplugging. The index is cut at the line end, so "17\n" becomes "17"; headsetsink
        // itself stays loaded.
        ASSERT_EQ(daemon.pactl({"unload-module", headset->substr(0, headset->find_first_of("\r\n"))}), 0);
        if (c.recorded) {
            ASSERT_EQ(daemon.play(c.playedInto, square, 48'000, 1), 0);
            // Does not end the test on failure, so that the stop and the counts below still run.
            EXPECT_TRUE(blocks.waitForLoudSamples(20'000)) << "the other input went unrecorded";
            // Being moved to another input is no end of the stream, so the end handler stays
            // silent.
            EXPECT_EQ(end.calls(), 0);
        } else {
            EXPECT_EQ(end.waitForKind(), AudioCaptureError::Kind::noInputSource);
            // A second of it: a stream on the monitor would have delivered blocks of it by now.
            ASSERT_EQ(daemon.play(c.playedInto, square, 48'000, 1), 0);
        }
        microphone.stop();
        int64_t loud = 0;
        for (const auto& block : blocks.blocks()) {
            for (const float s : block.samples) loud += std::abs(s) > 0.1f ? 1 : 0;
        }
        if (!c.recorded) {
            EXPECT_EQ(loud, 0) << "the desktop's output was recorded as the microphone";
        }
        // Checked after stop() in both cases: a normal stop reports no end, and a stream that
        // ended by itself reports it once.
        EXPECT_EQ(end.calls(), c.recorded ? 0 : 1);
    }
}

} // namespace
} // namespace platform::audio

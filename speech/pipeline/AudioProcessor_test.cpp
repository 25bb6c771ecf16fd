/*
 * Checks the file and buffer side of AudioProcessor: loading, resampling, channel reduction,
 * trimming, energy measures and the coded form of the channel mode. Most loading tests synthesize
 * a signal, write it to a temporary file, load it back and compare frame counts and levels with
 * values worked out by hand. The fixture owns the temporary directory and routes the process-wide
 * log into a list, which lets tests assert on exact log lines. That routing has to be undone
 * before the fixture goes away. The energy and JSON tests need neither files nor logs and run
 * without the fixture.
 */
#include "speech/pipeline/AudioProcessor.hpp"

#include "speech/config/WhisperError.hpp"
#include "speech/core/Logging.hpp"

#include "platform/audio/AacFileWriter.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Json.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using quorincore::Logging;
using ChannelMode = AudioInputConfig::ChannelMode;

// Interleaved frames: channel c holds a sine of 440 × (c + 1) Hz at amplitude 0.5.
std::vector<float> tones(double rate, int64_t channels, int64_t frames) {
    // In stereo, frame 2 of channel 1 lands at index 2 × 2 + 1 = 5. Giving each channel its own
    // pitch makes the channels distinguishable.
    std::vector<float> samples(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f) {
        for (int64_t c = 0; c < channels; ++c) {
            samples[static_cast<size_t>(f * channels + c)] =
                0.5f *
                static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(c + 1) *
                                            static_cast<double>(f) / rate));
        }
    }
    return samples;
}

// A 16-bit PCM WAV file, written by hand so the reader is tested against the format itself.
void writeWav(const std::filesystem::path& path, int64_t rate, int64_t channels,
              const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    // Writes the low byte first, as WAV requires, whatever the byte order of the machine: put(16,
    // 2) writes 16 and then 0.
    const auto put = [&out](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size counts everything after itself: 4 bytes for WAVE, 8 + 16 for the fmt chunk and
    // 8 for the data chunk's header make 36, plus the samples.
    put(36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    // The fmt body is 16 bytes long, and the six fields written after this length have to keep
    // their order: format 1 for PCM, channels, frames per second, bytes per second, bytes per
    // frame, bits per sample. For 44,100 Hz stereo the byte rate is 44,100 × 2 × 2 = 176,400.
    put(16, 4);
    put(1, 2);
    put(static_cast<uint32_t>(channels), 2);
    put(static_cast<uint32_t>(rate), 4);
    put(static_cast<uint32_t>(rate * channels * 2), 4);
    put(static_cast<uint32_t>(channels * 2), 2);
    put(16, 2);
    out.write("data", 4);
    put(dataBytes, 4);
    // Samples must lie within -1 to 1, or the cast to 16 bits no longer holds the value. 0.5
    // becomes 16,383.5, which lround takes to 16,384. Going through uint16_t keeps the bit pattern
    // of negative values.
    for (const float sample : samples) {
        put(static_cast<uint32_t>(
                static_cast<uint16_t>(static_cast<int16_t>(std::lround(sample * 32767.0f)))),
            2);
    }
}

class AudioProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this suite do not write into each
        // other's directory.
        dir = std::filesystem::temp_directory_path() /
              ("audio-processor-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        // Batch loads log from several threads at once.
        Logging::shared().setLoggingCallback([this](const std::string& text) {
            std::scoped_lock lock(linesMutex);
            lines.push_back(text);
        });
    }
    void TearDown() override {
        // The callback captures this, so it is removed before the fixture is destroyed.
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
        std::filesystem::remove_all(dir);
    }
    // Matches a whole line, not a part of one, and finds lines from any moment since the list was
    // last cleared.
    bool logged(const std::string& line) const {
        std::scoped_lock lock(linesMutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::filesystem::path dir;
    // Mutable because logged is const and still has to lock it.
    mutable std::mutex linesMutex;
    std::vector<std::string> lines; // guarded by linesMutex
};

// Sums in double so that thousands of small squares do not lose precision. An empty span gives 0
// instead of dividing by zero.
float rms(std::span<const float> samples) {
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

TEST_F(AudioProcessorTest, LoadsFilesAs16kHzMono) {
    // Expected frames are frames × 16,000 / rate: 88,200 at 44.1 kHz last 2 s and give 32,000.
    // With a block size each block is rounded by itself, so the total can differ from that of a
    // single conversion, here by one frame.
    const struct {
        const char* name;
        int64_t rate;
        int64_t channels;
        int64_t frames;
        std::optional<uint32_t> maxReadFrameSize;
        int64_t expectedFrames;
    } cases[] = {
        {"16 kHz mono", 16'000, 1, 16'000, std::nullopt, 16'000},
        {"44.1 kHz stereo, one block", 44'100, 2, 88'200, std::nullopt, 32'000},
        // Blocks of 10,000 frames give 3,333 frames four times and 2,667 once.
        {"48 kHz mono in blocks", 48'000, 1, 48'000, 10'000, 15'999},
        {"16 kHz stereo", 16'000, 2, 8'000, std::nullopt, 8'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".wav");
        writeWav(path, c.rate, c.channels, tones(static_cast<double>(c.rate), c.channels, c.frames));
        // Picks channel 0 so that the 440 Hz tone alone is measured; summing would mix in the 880
        // Hz tone of the second channel.
        auto buffer = AudioProcessor::loadAudio(path.string(), ChannelMode::specificChannel(0), 0.0,
                                                std::nullopt, c.maxReadFrameSize);
        EXPECT_EQ(buffer.format(), (AVAudioFormat{.sampleRate = kSpeechSampleRate, .channelCount = 1}));
        EXPECT_EQ(buffer.frameLength(), c.expectedFrames);
        const auto samples = AudioProcessor::convertBufferToArray(buffer, 1024);
        // The 440 Hz tone of channel 0 survives conversion (its RMS is 0.5 / sqrt 2).
        EXPECT_NEAR(rms(std::span(samples).subspan(1'000, 4'000)), 0.3536f, 0.01f);
        // Without resampling or mixing the samples can be compared one by one. The tolerance of
        // 1e-4 leaves room for 16-bit rounding, whose step is about 3e-5.
        if (c.rate == kSpeechSampleRate && c.channels == 1) {
            const auto expected = tones(kSpeechSampleRate, 1, kSpeechSampleRate);
            for (size_t i = 0; i < samples.size(); i += 101) EXPECT_NEAR(samples[i], expected[i], 1e-4f);
        }
    }
}

TEST_F(AudioProcessorTest, LogsTheSourceAndTheLoadedBuffer) {
    const auto path = dir / "stereo.wav";
    // 88,200 frames at 44.1 kHz are the 2.00 seconds, and 32,000 frames at 16 kHz, that the lines
    // below report.
    writeWav(path, 44'100, 2, tones(44'100.0, 2, 88'200));
    (void)AudioProcessor::loadAudio(path.string(), ChannelMode::sumChannels(), 0.0, std::nullopt,
                                    std::nullopt);
    for (const char* line :
         {"Resampling 2.00 seconds of audio", "Resampling 0.00s - 2.00s",
          "Audio source details - Sample Rate: 44100.0 Hz, Channel Count: 2, Frame Length: 88200, "
          "Duration: 2.0s",
          "Audio buffer details - Sample Rate: 16000.0 Hz, Channel Count: 1, Frame Length: 32000, "
          "Duration: 2.0s"}) {
        EXPECT_TRUE(logged(line)) << line;
    }
}

TEST_F(AudioProcessorTest, LoadsCompressedFilesThroughTheDecoder) {
    const auto path = dir / "tone.m4a";
    auto writer =
        platform::audio::AacFileWriter::create(path, platform::audio::floatAudioFormat(48'000, 1), 64'000);
    writer.write(tones(48'000, 1, 48'000));
    // The file has to be finished before it can be read back.
    writer.finish();
    const auto samples = AudioProcessor::loadAudioAsFloatArray(path.string());
    // AAC works in whole frames, so the decoded length is not exact. The 400 samples allowed are
    // 25 ms; a usual AAC frame of 1,024 samples at 48 kHz is about 341 at 16 kHz.
    EXPECT_NEAR(static_cast<double>(samples.size()), kSpeechSampleRate, 400.0);
    // Skips the first 2,000 samples, where the codec may still be settling, and allows a wider
    // error than the WAV test because the coding is lossy.
    EXPECT_NEAR(rms(std::span(samples).subspan(2'000, 8'000)), 0.3536f, 0.03f);
}

TEST_F(AudioProcessorTest, FloatArrayHonoursStartAndEndTimes) {
    const auto path = dir / "ramp.wav";
    std::vector<float> ramp(32'000);
    // Neighbouring samples differ by 1 / 2,000 = 5e-4, more than the 1e-4 tolerance below, so a
    // range that starts one sample off is caught.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 1'000) / 2'000.0f;
    writeWav(path, kSpeechSampleRate, 1, ramp);
    const auto samples =
        AudioProcessor::loadAudioAsFloatArray(path.string(), ChannelMode::sumChannels(), 0.5, 1.0);
    // 0.5 s to 1.0 s at 16 kHz is samples 8,000 up to 16,000, the end excluded. A start of 3 s in
    // this 2 s file gives an empty array, not an error.
    ASSERT_EQ(samples.size(), 8'000u);
    EXPECT_NEAR(samples[1], ramp[8'001], 1e-4f);
    EXPECT_TRUE(
        AudioProcessor::loadAudioAsFloatArray(path.string(), ChannelMode::sumChannels(), 3.0).empty());
}

TEST_F(AudioProcessorTest, TimesBeyondAnyFileLoadTheirSideOrFail) {
    const auto path = dir / "second.wav";
    writeWav(path, kSpeechSampleRate, 1, tones(kSpeechSampleRate, 1, 16'000));
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const auto load = [&](std::optional<double> start, std::optional<double> end) {
        return AudioProcessor::loadAudio(path.string(), ChannelMode::sumChannels(), start, end).frameLength();
    };
    EXPECT_EQ(load(0.0, kInfinity), 16'000); // an end past the file is its end
    // 1e300 s is finite, but its frame number fits no 64-bit integer. The end is still taken as
    // the end of the file, leaving 16,000 - 8,000 frames.
    EXPECT_EQ(load(0.5, 1e300), 8'000);
    // An infinite end is accepted, yet an infinite start fails in either direction, and NaN fails
    // on both sides.
    const struct {
        const char* name;
        std::optional<double> start;
        std::optional<double> end;
    } failures[] = {
        {"start past the file", kInfinity, std::nullopt},
        {"start before the file", -kInfinity, std::nullopt},
        {"start not a number", kNaN, std::nullopt},
        {"end not a number", 0.0, kNaN},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        try {
            (void)load(c.start, c.end);
            ADD_FAILURE() << "no error";
        } catch (const WhisperError& error) {
            EXPECT_STREQ(error.what(), "Invalid audio time range");
        }
    }
}

TEST_F(AudioProcessorTest, MissingPathsFailAloneAndWithTheirPath) {
    const auto missing = (dir / "absent.wav").string();
    try {
        (void)AudioProcessor::loadAudio(missing);
        ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::loadAudioFailed);
        EXPECT_EQ(std::string(error.what()), "Resource path does not exist " + missing);
    }
    const auto present = dir / "present.wav";
    writeWav(present, kSpeechSampleRate, 1, tones(kSpeechSampleRate, 1, 1'600));
    // The batch form does not throw for one bad path. It returns one result per path in input
    // order, samples or an exception, and a path given twice is loaded for both places.
    const auto results =
        AudioProcessor::loadAudio({present.string(), missing, present.string()}, ChannelMode::sumChannels());
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(std::get<0>(results[0]).size(), 1'600u);
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(results[1]));
    EXPECT_EQ(std::get<0>(results[2]).size(), 1'600u);
}

TEST_F(AudioProcessorTest, ReducesChannelsByMode) {
    AVAudioPCMBuffer stereo({.sampleRate = kSpeechSampleRate, .channelCount = 2}, 4);
    const std::vector<float> left = {0.2f, -0.2f, 0.1f, 0.0f};
    const std::vector<float> right = {0.4f, 0.4f, -0.4f, 0.2f};
    std::copy(left.begin(), left.end(), stereo.channelData(0).begin());
    std::copy(right.begin(), right.end(), stereo.channelData(1).begin());
    stereo.setFrameLength(4);
    // Both channels are equal, so the sum (1.0, -0.5) is scaled from peak 1.0 back to 0.5 and
    // gives the channel itself.
    AVAudioPCMBuffer twins({.sampleRate = kSpeechSampleRate, .channelCount = 2}, 2);
    for (int c = 0; c < 2; ++c) {
        twins.channelData(c)[0] = 0.5f;
        twins.channelData(c)[1] = -0.25f;
    }
    twins.setFrameLength(2);
    const struct {
        const char* name;
        // A reference, so the buffers above have to outlive the table.
        const AVAudioPCMBuffer& buffer;
        ChannelMode mode;
        std::vector<float> expected;
        // Whether the fallback to the first channel is logged. Both an absent single channel and a
        // list without valid indices fall back, but just the list reports it.
        bool defaultedLine;
    } cases[] = {
        {"second channel", stereo, ChannelMode::specificChannel(1), right, false},
        {"absent channel", stereo, ChannelMode::specificChannel(7), left, false},
        {"no valid index", stereo, ChannelMode::sumChannels(std::vector<int64_t>{5}), left, true},
        // Sum (0.6, 0.2, -0.3, 0.2) rescaled from peak 0.6 to the loudest channel's 0.4.
        {"all channels", stereo, ChannelMode::sumChannels(), {0.4f, 0.4f / 3, -0.2f, 0.4f / 3}, false},
        {"identical channels",
         twins,
         ChannelMode::sumChannels(std::vector<int64_t>{0, 1}),
         {0.5f, -0.25f},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The list is emptied for each case, or the line from one case would count for those
            // after it. The inner block releases the mutex before the conversion, because the log
            // callback takes the same one.
            std::scoped_lock lock(linesMutex);
            lines.clear();
        }
        const auto mono = AudioProcessor::convertToMono(c.buffer, c.mode);
        ASSERT_TRUE(mono.has_value());
        EXPECT_EQ(mono->format().channelCount, 1u);
        ASSERT_EQ(mono->frameLength(), std::ssize(c.expected));
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(mono->channelData(0)[i], c.expected[i], 1e-6f);
        EXPECT_EQ(logged("No valid channel indices provided, defaulting to first channel"), c.defaultedLine);
    }
}

TEST_F(AudioProcessorTest, ResampledBlocksHaveTheRoundedFrameCount) {
    // 8,000 / 3 = 2,666.7 rounds to 2,667. One frame at 44.1 kHz would be 0.36 of a frame but
    // still yields one, while an empty buffer stays empty. The tie 5 / 2 = 2.5 goes to 2.
    const struct {
        double from;
        int64_t frames;
        int64_t expected;
    } cases[] = {
        {48'000, 10'000, 3'333}, {48'000, 8'000, 2'667}, {44'100, 1, 1}, {16'000, 0, 0}, {32'000, 5, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        AVAudioPCMBuffer input({.sampleRate = c.from, .channelCount = 1}, c.frames);
        input.setFrameLength(c.frames);
        const auto output = AudioProcessor::resampleAudio(input, kSpeechSampleRate, 1);
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(output->frameLength(), c.expected);
    }
}

TEST_F(AudioProcessorTest, PadsOrTrimsToTheWindow) {
    std::vector<float> ten(10);
    for (size_t i = 0; i < ten.size(); ++i) ten[i] = static_cast<float>(i);
    const auto padded = AudioProcessor::padOrTrimAudio(ten, 4, 8);
    ASSERT_TRUE(padded.has_value());
    // From index 4 there are six values left, so two zeros fill the window of 8.
    EXPECT_EQ(padded->floatValues(), (std::vector<float>{4, 5, 6, 7, 8, 9, 0, 0}));
    EXPECT_EQ(AudioProcessor::padOrTrimAudio(ten, 2, 3)->floatValues(), (std::vector<float>{2, 3, 4}));
    // 10 is one past the last index, so a start equal to the size is refused as well, instead of
    // giving a window of zeros.
    for (const int64_t start : {10, -1}) {
        SCOPED_TRACE(start);
        {
            std::scoped_lock lock(linesMutex);
            lines.clear();
        }
        EXPECT_FALSE(AudioProcessor::padOrTrimAudio(ten, start, 8).has_value());
        EXPECT_TRUE(logged("startIndex is outside the buffer size"));
    }
}

TEST(AudioProcessorEnergy, RelativeEnergyScale) {
    const float minus30dB = std::pow(10.0f, -1.5f);
    // The scale runs from the reference level at 0 to full scale at 1, in decibels. Without a
    // reference it behaves like -60 dB: 0.0001 is -80 dB and is held at 0. A reference of 0 has no
    // logarithm; the expected 0.5 for -80 dB corresponds to a floor of -160 dB, that is 1e-8.
    const struct {
        const char* name;
        std::vector<float> samples;
        std::optional<float> reference;
        float expected;
    } cases[] = {
        {"silence", {0, 0, 0}, std::nullopt, 0.0f},
        {"full scale", {1, -1, 1}, std::nullopt, 1.0f},
        {"-30 dB against -60 dB", {minus30dB, -minus30dB}, std::nullopt, 0.5f},
        {"below the reference", {0.0001f}, std::nullopt, 0.0f},
        {"tiny reference", {1e-4f}, 0.0f, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(c.samples, c.reference), c.expected, 1e-5f);
    }
    const auto energy = AudioProcessor::calculateEnergy(std::vector<float>{0.5f, -0.5f, 0.1f, -0.1f});
    // The average is the RMS: (0.25 + 0.25 + 0.01 + 0.01) / 4 = 0.13 under the root. Maximum and
    // minimum are taken over magnitudes, so the minimum is 0.1 and not -0.5.
    EXPECT_NEAR(energy.avg, std::sqrt(0.13f), 1e-6f);
    EXPECT_EQ(energy.max, 0.5f);
    EXPECT_EQ(energy.min, 0.1f);
}

TEST(AudioProcessorEnergy, VoiceDetectionLooksAtTheRightEntries) {
    // An entry stands for 0.1 s. For 0.3 s the last three of 5 entries count, 2 to 4, so entry 1
    // is too old. For 2.5 s all 25 are in range, yet entry 15 no longer triggers: the decision
    // rests on the earlier part of a long range. Zero seconds looks at nothing.
    const struct {
        const char* name;
        int64_t count;
        int64_t loudIndex;
        float seconds;
        bool detected;
    } cases[] = {
        {"25 entries, 2.5 s, entry 14", 25, 14, 2.5f, true},
        {"25 entries, 2.5 s, entry 15", 25, 15, 2.5f, false},
        {"5 entries, 0.3 s, entry 2", 5, 2, 0.3f, true},
        {"5 entries, 0.3 s, entry 1", 5, 1, 0.3f, false},
        {"no time", 5, 4, 0.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> energy(static_cast<size_t>(c.count), 0.1f);
        // One loud entry at 0.9 among entries of 0.1, with the threshold of 0.3 between them, so
        // the result depends on that entry's position alone.
        energy[static_cast<size_t>(c.loudIndex)] = 0.9f;
        EXPECT_EQ(AudioProcessor::isVoiceDetected(energy, c.seconds, 0.3f), c.detected);
    }
}

TEST(AudioInputConfig, ChannelModeCodedForm) {
    const struct {
        ChannelMode mode;
        const char* json;
    } cases[] = {
        {ChannelMode::sumChannels(), R"({"sumChannels":{}})"},
        {ChannelMode::sumChannels(std::vector<int64_t>{0, 2}), R"({"sumChannels":{"_0":[0,2]}})"},
        {ChannelMode::specificChannel(3), R"({"specificChannel":{"_0":3}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Compares the text itself, so key names and the compact layout are fixed along with the
        // values; the next check covers the way back.
        EXPECT_EQ(c.mode.toJson().dump(), c.json);
        EXPECT_EQ(ChannelMode::fromJson(nlohmann::json::parse(c.json)), c.mode);
    }
    // No list and an empty list are different modes, and the hash has to tell them apart too.
    EXPECT_NE(ChannelMode::sumChannels(), ChannelMode::sumChannels(std::vector<int64_t>{}));
    EXPECT_NE(ChannelMode::sumChannels().hashValue(),
              ChannelMode::sumChannels(std::vector<int64_t>{}).hashValue());
    // Two known keys, none at all, and a single unknown key are all refused with the same error.
    for (const char* bad : {R"({"sumChannels":{},"specificChannel":{"_0":1}})", "{}", R"({"other":{}})"}) {
        SCOPED_TRACE(bad);
        try {
            (void)ChannelMode::fromJson(nlohmann::json::parse(bad));
            ADD_FAILURE() << "no error";
        } catch (const platform::system::JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), platform::system::JsonDecodingError::Kind::typeMismatch);
            EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.");
        }
    }
}

} // namespace
} // namespace velonskrit

/*
 * Feeds hand-built sample buffers to AudioStreamOutput and checks what its handler receives. Two
 * helpers build the input, one turning typed values into raw bytes and one wrapping them with a
 * format and a frame count, and a third runs a buffer through a fresh output. Two tables then
 * cover the buffers that are decoded and those that are dropped. The last test keeps one output
 * for two buffers, because the log-once flag belongs to the object.
 */
#include "app/session/AudioStreamOutput.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using platform::audio::AudioFormat;
using platform::audio::SampleBuffer;
namespace pa = platform::audio;

// Copies the values' memory as it stands, so the bytes are in the machine's order, which is what
// the decoder reads.
template <typename T>
std::vector<std::byte> bytesOf(const std::vector<T>& values) {
    std::vector<std::byte> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The frame count is given separately from the bytes, so a case can make the two disagree, as "no
// samples" does with 0 frames and 4 bytes.
SampleBuffer bufferOf(std::vector<std::byte> bytes, AudioFormat format, int64_t frames) {
    SampleBuffer buffer;
    buffer.numSamples = frames;
    buffer.formatDescription = format;
    buffer.dataBuffer = std::move(bytes);
    return buffer;
}

// The fields are sample rate, flags, bits per channel and channels per frame.
constexpr AudioFormat kFloatMono{48'000, pa::kAudioFormatFlagIsFloat | pa::kAudioFormatFlagIsPacked, 32, 1};

struct Delivered {
    std::vector<float> samples;
    double sampleRate = 0;
};

// An empty result means the handler was never called, which differs from a call with an empty
// block. Each run has its own output, so no case depends on an earlier one.
std::optional<Delivered> run(const SampleBuffer& buffer) {
    std::optional<Delivered> delivered;
    AudioStreamOutput output([&](std::vector<float> samples, double rate) {
        delivered = Delivered{samples, rate};
    });
    output.didOutputSampleBuffer(buffer);
    return delivered;
}

// In the stereo case the frames (1, 0) and (-1, 0.5) average to 0.5 and -0.25, and the lone 7 has
// no partner and is left out. Samples can be compared exactly because the scales are powers of two
// and the chosen values fit a float without rounding.
TEST(AudioStreamOutput, DecodesTheSampleFormatsOfTheStream) {
    const struct {
        const char* name;
        SampleBuffer buffer;
        std::vector<float> samples;
        double sampleRate;
    } cases[] = {
        {"float mono", bufferOf(bytesOf<float>({0.25f, -0.5f}), kFloatMono, 2), {0.25f, -0.5f}, 48'000},
        {"float stereo averaged, half frame dropped",
         bufferOf(bytesOf<float>({1, 0, -1, 0.5f, 7}), {44'100, pa::kAudioFormatFlagIsFloat, 32, 2}, 2),
         {0.5f, -0.25f},
         44'100},
        {"16-bit extremes",
         bufferOf(bytesOf<int16_t>({-32'768, 32'767, 0}),
                  {kSpeechSampleRate, pa::kAudioFormatFlagIsSignedInteger, 16, 1}, 3),
         {-1.0f, 32'767.0f / 32'768.0f, 0.0f},
         kSpeechSampleRate},
        {"32-bit integers",
         bufferOf(bytesOf<int32_t>({INT32_MIN, 1 << 30}),
                  {48'000, pa::kAudioFormatFlagIsSignedInteger, 32, 1}, 2),
         {-1.0f, 0.5f},
         48'000},
        {"byte length not a whole sample is cut",
         bufferOf(
             [] {
                 // Five bytes: one whole float and one byte over.
                 auto bytes = bytesOf<float>({0.75f});
                 bytes.push_back(std::byte{1});
                 return bytes;
             }(),
             kFloatMono, 1),
         {0.75f},
         48'000},
        // The big-endian flag is not consulted: data is always read in the machine's order.
        {"big-endian flag ignored",
         bufferOf(bytesOf<float>({0.5f}),
                  {48'000, pa::kAudioFormatFlagIsFloat | pa::kAudioFormatFlagIsBigEndian, 32, 1}, 1),
         {0.5f},
         48'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto delivered = run(c.buffer);
        // Ends the test on a missing block, since reading an empty optional below would be
        // undefined.
        ASSERT_TRUE(delivered.has_value());
        EXPECT_EQ(delivered->samples, c.samples);
        EXPECT_EQ(delivered->sampleRate, c.sampleRate);
    }
}

// The first five cases each spoil one part of a readable float buffer, and the next three have a
// sample format with no decoder. The last one is decoded, but its single float is half a stereo
// frame, so the downmix leaves nothing to deliver.
TEST(AudioStreamOutput, DropsBuffersItCannotRead) {
    SampleBuffer invalid = bufferOf(bytesOf<float>({0.5f}), kFloatMono, 1);
    invalid.isValid = false;
    SampleBuffer noFormat = bufferOf(bytesOf<float>({0.5f}), kFloatMono, 1);
    noFormat.formatDescription.reset();
    SampleBuffer noData = bufferOf({}, kFloatMono, 1);
    noData.dataBuffer.reset();
    const struct {
        const char* name;
        SampleBuffer buffer;
    } cases[] = {
        {"invalid", invalid},
        {"no samples", bufferOf(bytesOf<float>({0.5f}), kFloatMono, 0)},
        {"no format", noFormat},
        {"no data block", noData},
        {"empty data block", bufferOf({}, kFloatMono, 1)},
        {"24-bit integers",
         bufferOf(std::vector<std::byte>(6), {48'000, pa::kAudioFormatFlagIsSignedInteger, 24, 1}, 2)},
        {"unsigned 16-bit", bufferOf(bytesOf<uint16_t>({1, 2}), {48'000, 0, 16, 1}, 2)},
        {"64-bit float", bufferOf(bytesOf<double>({0.5}), {48'000, pa::kAudioFormatFlagIsFloat, 64, 1}, 1)},
        {"stereo with less than a frame",
         bufferOf(bytesOf<float>({0.5f}), {48'000, pa::kAudioFormatFlagIsFloat, 32, 2}, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run(c.buffer).has_value());
    }
}

// The capture is set up before the first buffer so that it sees the line. The second, equal buffer
// must add no record.
TEST(AudioStreamOutput, LogsTheStreamFormatOnce) {
    platform::system::LogCapture log;
    AudioStreamOutput output([](std::vector<float>, double) {});
    output.didOutputSampleBuffer(bufferOf(bytesOf<float>({0.5f}), kFloatMono, 1));
    output.didOutputSampleBuffer(bufferOf(bytesOf<float>({0.5f}), kFloatMono, 1));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    // The 9 is the float and packed flags of kFloatMono combined.
    EXPECT_EQ(records[0].message, "[AudioCapture] フォーマット: rate=48000.0 bits=32 ch=1 flags=9");
    EXPECT_EQ(records[0].category, "AudioCapture");
    EXPECT_EQ(records[0].subsystem, "com.sorabeni.app");
    EXPECT_EQ(records[0].level, platform::system::LogLevel::notice);
}

} // namespace
} // namespace sorabeni

/*
 * Checks AudioConverter by its results: output length, sample values or signal level, and the kind
 * and exact text of its errors. The tests feed it hand-built planar buffers, raw sample buffers
 * and CAF files written to a temporary folder, then compare the output with numbers worked out
 * from the input. Sine input comes from toneBuffer and is judged through rms, since resampled
 * values are not known sample by sample; ramps and constant integers are compared directly.
 */
#include "audio/foundation/audio/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "platform/audio/AudioFile.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

using platform::audio::AudioPCMBuffer;

// Planar buffer of `channels` channels; channel c holds the tone scaled by (c + 1).
AudioPCMBuffer toneBuffer(double rate, int64_t channels, int64_t frames, double hz = 440.0) {
    AudioPCMBuffer buffer{.sampleRate = rate, .channelCount = channels, .frameLength = frames};
    buffer.samples.resize(static_cast<std::size_t>(channels * frames));
    // Channels lie one after another, so channel c starts at c * frames: with 100 frames, sample 5
    // of channel 2 is at index 205. The different scale per channel makes a mix distinguishable
    // from a copy of the first channel.
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t i = 0; i < frames; ++i) {
            buffer.samples[static_cast<std::size_t>(c * frames + i)] =
                static_cast<float>(0.1 * static_cast<double>(c + 1) *
                                   std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
        }
    }
    return buffer;
}

// The span must not be empty, because 0 / 0 would give NaN and every EXPECT_NEAR on it would fail.
// The sum is kept in double so that thousands of small float squares do not lose precision.
double rms(std::span<const float> samples) {
    double sum = 0.0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(AudioConverter, SamplesAtTheTargetRateComeBackUnchanged) {
    const AudioConverter converter;
    // Empty input at a foreign rate must give an empty result, not an error.
    EXPECT_TRUE(converter.resample({}, 44'100.0).empty());
    const std::vector<float> samples{0.1F, -0.2F, 0.3F};
    // Exact equality on floats holds only because no filter or arithmetic may touch samples that
    // are already at the target rate.
    EXPECT_EQ(converter.resample(samples, kSpeechSampleRate), samples);
    const auto buffer = toneBuffer(kSpeechSampleRate, 1, 320);
    EXPECT_EQ(converter.resampleBuffer(buffer), buffer.samples);
}

TEST(AudioConverter, ConvertsRatesAndChannelCounts) {
    const AudioConverter converter;
    const struct {
        double rate;
        int64_t channels;
        int64_t frames;
        int64_t expected;
    } cases[] = {
        {48'000, 2, 4'800, 1'600}, {48'000, 6, 4'800, 1'600}, {44'100, 1, 44'100, 16'000},
        {8'000, 6, 100, 200},      {16'000, 6, 100, 100},     {22'050, 2, 2'205, 1'600},
    };
    // The expected length is frames * 16,000 / rate, whatever the channel count: 4,800 * 16,000 /
    // 48,000 = 1,600 and 100 * 16,000 / 8,000 = 200. The 16,000 Hz case with 6 channels keeps its
    // 100 frames, but still has to be mixed down to one channel.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
        const auto out = converter.resampleBuffer(toneBuffer(c.rate, c.channels, c.frames));
        EXPECT_EQ(std::ssize(out), c.expected);
    }
}

TEST(AudioConverter, TheConverterIsFlushedToTheLastFrame) {
    const AudioConverter converter;
    const auto buffer = toneBuffer(44'100, 2, 44'100, 300.0);
    const auto out = converter.resampleBuffer(buffer);
    ASSERT_EQ(out.size(), static_cast<size_t>(kSpeechSampleRate));
    // Mean of channels of 0.1 and 0.2 amplitude: 0.15 x sin, RMS 0.106, also in the last 10 ms.
    const std::span<const float> all(out);
    // The 1,600 samples last 0.1 s, which is 30 whole periods of 300 Hz, so the RMS is the
    // amplitude divided by the square root of 2 with no error from a partial period.
    EXPECT_NEAR(rms(all.subspan(8'000, 1'600)), 0.15 / std::sqrt(2.0), 0.005);
    // The last 160 samples are 3 whole periods. Frames held back in the converter would shorten
    // the output or fade this stretch; the tolerance is wider because the filter has no input
    // beyond the end.
    EXPECT_NEAR(rms(all.last(160)), 0.15 / std::sqrt(2.0), 0.01);
}

TEST(AudioConverter, AveragesManyChannelsAndInterpolates) {
    const AudioConverter converter;
    AudioPCMBuffer buffer{.sampleRate = 8'000, .channelCount = 6, .frameLength = 100};
    for (int64_t c = 0; c < 6; ++c) {
        for (int64_t i = 0; i < 100; ++i)
            buffer.samples.push_back(static_cast<float>(i) + static_cast<float>(c));
    }
    const auto out = converter.resampleBuffer(buffer);
    ASSERT_EQ(out.size(), 200U);
    // Channel mean of frame i is i + 2.5; output j sits at position j / 2.
    EXPECT_FLOAT_EQ(out[0], 2.5F);
    // Position 1.5 lies halfway between the averages of frames 1 and 2, 3.5 and 4.5, which gives
    // 4.0.
    EXPECT_FLOAT_EQ(out[3], 4.0F);
    EXPECT_FLOAT_EQ(out[199], 101.5F); // position 99.5 copies the last average
}

// Two kinds of refusal are told apart. Zero, negative, NaN and infinite rates cannot describe a
// conversion, so creating the converter fails. Tiny positive rates are valid numbers, but the
// output length is not usable: 100 * 16,000 / 1e-300 is about 1.6e306 frames, and with 5e-324 the
// quotient overflows to infinity, so creating the buffer fails. Both kinds are tried with few and
// with many channels, which must report alike.
TEST(AudioConverter, RefusesRatesNoConversionCanUseWhateverTheChannelCount) {
    using Kind = AudioConverterError::Kind;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double rate;
        int64_t channels;
        Kind expected;
    } cases[] = {
        {0.0, 3, Kind::failedToCreateConverter},    {nan, 6, Kind::failedToCreateConverter},
        {-8'000, 4, Kind::failedToCreateConverter}, {infinity, 3, Kind::failedToCreateConverter},
        {0.0, 1, Kind::failedToCreateConverter},    {nan, 2, Kind::failedToCreateConverter},
        {1e-300, 3, Kind::failedToCreateBuffer},    {1e-300, 2, Kind::failedToCreateBuffer},
        {5e-324, 1, Kind::failedToCreateBuffer},
    };
    const AudioConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz x " + std::to_string(c.channels));
        AudioPCMBuffer buffer{.sampleRate = c.rate, .channelCount = c.channels, .frameLength = 100};
        buffer.samples.assign(static_cast<std::size_t>(100 * c.channels), 0.25F);
        const auto error =
            platform::testing::thrown<AudioConverterError>([&] { (void)converter.resampleBuffer(buffer); });
        // The assertion has to come before the error is dereferenced, as there is none to read
        // when nothing was thrown.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.expected);
        EXPECT_STREQ(error->what(), c.expected == Kind::failedToCreateConverter
                                        ? "Failed to create audio converter"
                                        : "Failed to create conversion buffer");
    }
    // A converter whose own rate is not a number refuses every buffer too.
    const AudioConverter broken(nan);
    // The buffers have a valid rate here, so the refusal can only come from the target. NaN equals
    // nothing, itself included, so even the mono buffer cannot count as already being in the
    // target format.
    for (const int64_t channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        const auto error = platform::testing::thrown<AudioConverterError>(
            [&] { (void)broken.resampleBuffer(toneBuffer(kSpeechSampleRate, channels, 100)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), AudioConverterError::Kind::failedToCreateConverter);
        EXPECT_STREQ(error->what(), "Failed to create audio converter");
    }
}

TEST(AudioConverter, SampleBuffers) {
    const AudioConverter converter;
    // The format description is left unset while the sample count is not zero, so the missing
    // format is what has to be reported.
    platform::audio::SampleBuffer missing;
    missing.numSamples = 4;
    try {
        (void)converter.resampleSampleBuffer(missing);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.description(), "Sample buffer is missing a valid audio format description.");
    }
    // 16-bit interleaved stereo at 16 kHz: still goes through the converter (mixed to mono).
    platform::audio::SampleBuffer pcm;
    pcm.numSamples = 2;
    pcm.formatDescription =
        platform::audio::AudioFormat{.sampleRate = kSpeechSampleRate,
                                     .formatFlags = platform::audio::kAudioFormatFlagIsSignedInteger,
                                     .bitsPerChannel = 16,
                                     .channelsPerFrame = 2};
    // Values are left and right pairs, scaled by 1 / 32,768: 0.5 and 0 average to 0.25, and -1 and
    // -0.5 average to -0.75. These fractions are exact in float, so the result can be compared for
    // equality.
    const int16_t frames[] = {16'384, 0, -32'768, -16'384};
    pcm.dataBuffer.emplace(sizeof frames);
    std::memcpy(pcm.dataBuffer->data(), frames, sizeof frames);
    EXPECT_EQ(converter.resampleSampleBuffer(pcm), (std::vector<float>{0.25F, -0.75F}));
    // Two frames of two 16-bit channels need 8 bytes. With 4 left and numSamples still 2, the copy
    // must fail instead of returning a shortened result.
    pcm.dataBuffer->resize(4);
    try {
        (void)converter.resampleSampleBuffer(pcm);
        FAIL();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
        EXPECT_EQ(error.description(), "Failed to copy samples from CMSampleBuffer (status: -12731)");
    }
}

TEST(AudioConverter, Files) {
    const platform::testing::TemporaryFolder folder;
    const auto empty = folder.path() / "empty.caf";
    // Closing without a write leaves a file with a format but no frames, which must convert to an
    // empty result.
    platform::audio::AudioFile::createFloatCaf(empty, platform::audio::floatAudioFormat(48'000, 2)).close();
    const AudioConverter converter;
    EXPECT_TRUE(converter.resampleAudioFile(empty).empty());

    const auto stereo = folder.path() / "tone.caf";
    auto file =
        platform::audio::AudioFile::createFloatCaf(stereo, platform::audio::floatAudioFormat(48'000, 2));
    std::vector<float> interleaved(2 * 48'000);
    for (std::size_t i = 0; i < 48'000; ++i) {
        // Both channels carry the same tone, so averaging them keeps the amplitude of 0.2.
        interleaved[2 * i] = interleaved[2 * i + 1] = static_cast<float>(
            0.2 * std::sin(2.0 * std::numbers::pi * 250.0 * static_cast<double>(i) / 48'000.0));
    }
    file.write(interleaved);
    file.close();
    const auto out = converter.resampleAudioFile(stereo);
    ASSERT_EQ(out.size(), static_cast<size_t>(kSpeechSampleRate));
    // Half a second from the middle holds 125 whole periods of 250 Hz and stays clear of the
    // edges, so the expected RMS is about 0.141.
    EXPECT_NEAR(rms(std::span<const float>(out).subspan(4'000, 8'000)), 0.2 / std::sqrt(2.0), 0.005);
}

TEST(AudioConverterError, DescriptionsAreExact) {
    using Kind = AudioConverterError::Kind;
    // Without an underlying description the text falls back to "Unknown error".
    EXPECT_EQ(AudioConverterError(Kind::conversionFailed).description(),
              "Audio conversion failed: Unknown error");
    EXPECT_EQ(AudioConverterError(Kind::conversionFailed, "bad").description(),
              "Audio conversion failed: bad");
    EXPECT_EQ(AudioConverterError(Kind::failedToCreateConverter).description(),
              "Failed to create audio converter");
    EXPECT_EQ(AudioConverterError(Kind::failedToCreateBuffer).description(),
              "Failed to create conversion buffer");
    EXPECT_EQ(AudioConverterError(Kind::failedToCreateSourceFormat).description(),
              "Failed to create a source audio format description for CMSampleBuffer.");
}

} // namespace
} // namespace corvandeli

/*
 * Checks the WAV output byte by byte: the full header of an empty file, the fields that vary with
 * rate and length, and the scaling of ordinary, silent and non-finite samples.
 */
#include "audio/foundation/audio/AudioWAV.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/audio/SampleRate.hpp"

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

std::vector<uint8_t> bytesOf(const std::vector<std::byte>& data) {
    std::vector<uint8_t> out;
    for (const auto b : data) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(AudioWAV, ExactBytes) {
    // The multi-byte fields are low byte first: 0x80, 0x3E is the rate 16000 and 0x00, 0x7D the
    // byte rate 32000. With no samples the sizes are 36 and 0.
    const std::vector<uint8_t> header0 = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                                          'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                          1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D, 0,   0,   2,
                                          0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
    EXPECT_EQ(bytesOf(AudioWAV::data({}, kSpeechSampleRate)), header0);

    const std::vector<float> two{0.25F, -0.5F};
    const auto wav = bytesOf(AudioWAV::data(two, 24'000));
    ASSERT_EQ(wav.size(), 48U);
    EXPECT_EQ(wav[4], 40);
    EXPECT_EQ(wav[24] | (wav[25] << 8), 24'000);
    EXPECT_EQ(wav[28] | (wav[29] << 8) | (wav[30] << 16), 48'000);
    EXPECT_EQ(wav[40], 4);
    // The peak is 0.5, so 0.25 scales to 0.5, and 0.5 * 32767 = 16383.5 truncates to 16383; -0.5
    // becomes -1 and gives -32767.
    EXPECT_EQ(static_cast<int16_t>(wav[44] | (wav[45] << 8)), 16'383);
    EXPECT_EQ(static_cast<int16_t>(wav[46] | (wav[47] << 8)), -32'767);

    // All-zero input has no peak to divide by and must stay zero.
    const auto zeros = bytesOf(AudioWAV::data(std::vector<float>{0.0F, 0.0F}, kSpeechSampleRate));
    EXPECT_EQ(std::vector<uint8_t>(zeros.begin() + 44, zeros.end()), std::vector<uint8_t>(4, 0));
}

TEST(AudioWAV, SamplesThatAreNotFiniteLeaveTheOthersAudible) {
    const float infinity = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> samples{0.5F, infinity, nan, -0.25F, -infinity, 0.0F};
    const auto wav = bytesOf(AudioWAV::data(samples, kSpeechSampleRate));
    ASSERT_EQ(wav.size(), 44U + 2 * samples.size());
    std::vector<int16_t> values;
    // Skips the 44-byte header and joins each pair of bytes into a signed sample.
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
        values.push_back(static_cast<int16_t>(wav[i] | (wav[i + 1] << 8)));
    // The finite peak 0.5 is full scale; infinities clip to it, NaN is silence.
    EXPECT_EQ(values, (std::vector<int16_t>{32'767, 32'767, 0, -16'383, -32'767, 0}));
}

} // namespace
} // namespace corvandeli

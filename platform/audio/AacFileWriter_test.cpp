/*
 * Checks the AAC writer and the audio decoder mostly against each other: synthetic tones are
 * encoded, decoded again and judged by length, frequency and loudness, since AAC does not return
 * the exact samples. Files the writer cannot produce are made here, either by damaging the bytes
 * of a good file or by adtsTone(), which drives the encoder directly and frames its packets
 * itself. Further tests cover the file size at a given bit rate, the routing of the library's log
 * lines, non-finite input and refused arguments. Each test works in its own temporary folder.
 */
#include "platform/audio/AacFileWriter.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace platform::audio {
namespace {

using platform::testing::readFileBytes;
using platform::testing::sineTone;
using platform::testing::TemporaryFolder;
using platform::testing::writeFileBytes;

// Sums in double so that long inputs lose little precision. Empty input gives 0 instead of a
// division by zero.
double rms(std::span<const float> samples) {
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Frequency from the rising zero crossings of the middle of a decoded tone.
double dominantFrequency(std::span<const float> samples, int64_t rate) {
    int64_t first = -1;
    int64_t last = -1;
    int64_t crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Strictly negative before and zero or more after, so a sample that is exactly zero cannot
        // count twice for one crossing.
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0) first = static_cast<int64_t>(i);
            last = static_cast<int64_t>(i);
            ++crossings;
        }
    }
    // A single crossing bounds no period, and `last - first` would be zero below.
    if (crossings < 2) return 0;
    // N crossings enclose N - 1 periods. Two seconds of 440 Hz at 16 kHz give about 880 crossings,
    // so 879 periods over some 31,964 samples, which comes back as 440.
    return static_cast<double>(crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

// The encoder's 1024 frames of priming are removed by the file's edit list, whose unit is one
// millisecond: decoded lengths are the input's, rounded up to the next millisecond (at most 16
// extra frames at 16 kHz, 48 at 48 kHz), never shorter.
int64_t editListRoundingFrames(int64_t rate) {
    return rate / 1000;
}

// The cases vary how blocks line up with the encoder's 1024-sample frames: blocks of 4096 divide
// evenly, while blocks of 777 force the writer to carry a remainder from call to call.
TEST(AacFileWriter, ToneSurvivesEncodingAndDecoding) {
    const TemporaryFolder dir("aac");
    const struct {
        const char* name;
        int64_t rate;
        int64_t frames;
        int64_t blockFrames;
    } cases[] = {
        {"4 s at 16 kHz in capture blocks", 16'000, 64'000, 4096},
        {"odd length in odd blocks", 16'000, 16'001, 777},
        {"one block at 48 kHz", 48'000, 48'000, 48'000},
        {"10 s at 48 kHz", 48'000, 480'000, 48'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "out.m4a";
        const auto input = sineTone(440, 0.5, c.rate, c.frames);
        auto writer = AacFileWriter::create(path, floatAudioFormat(static_cast<double>(c.rate), 1), 32'000);
        // The last block is cut to what is left: 16,001 frames in blocks of 777 make twenty full
        // blocks and one of 461.
        for (int64_t at = 0; at < c.frames; at += c.blockFrames) {
            writer.write(
                std::span(input).subspan(static_cast<std::size_t>(at),
                                         static_cast<std::size_t>(std::min(c.blockFrames, c.frames - at))));
        }
        writer.finish();

        const auto bytes = readFileBytes(path);
        ASSERT_GT(bytes.size(), 12u);
        // The first four bytes hold the size of the leading box, so its type and the major brand
        // start at offset 4.
        EXPECT_EQ(bytes.substr(4, 8), "ftypM4A ");

        const auto decoded = decodeAudioFile(path);
        EXPECT_EQ(decoded.sampleRate, c.rate);
        EXPECT_GE(std::ssize(decoded.samples), c.frames);
        EXPECT_LE(std::ssize(decoded.samples), c.frames + editListRoundingFrames(c.rate));
        // Only the middle half is measured, which keeps the tone's onset and its padded end out of
        // the figures.
        const auto middle =
            std::span(decoded.samples).subspan(decoded.samples.size() / 4, decoded.samples.size() / 2);
        EXPECT_NEAR(dominantFrequency(middle, c.rate), 440.0, 5.0);
        // A sine's RMS is its amplitude over the square root of two, here about 0.354.
        EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 0.05);

        // Decoded block by block: the very same samples.
        std::vector<float> joined;
        // A requested rate of 0 keeps the file's own rate, which is also the value returned.
        const auto rate = decodeAudioFile(path, 0, [&](std::span<const float> block, int64_t blockRate) {
            EXPECT_EQ(blockRate, c.rate);
            joined.insert(joined.end(), block.begin(), block.end());
        });
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(joined, decoded.samples);
    }
}

TEST(AacFileWriter, BitRateIsAbout32kbps) {
    const TemporaryFolder dir("aac");
    const auto path = dir.path() / "noise.m4a";
    // Noise keeps the encoder at its target rate; 10 s at 32,000 bit/s is 40,000 bytes.
    std::vector<float> noise(160'000);
    uint32_t state = 12345;
    for (auto& s : noise) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed yields the same noise on each
        // run, so the file size does not vary with the input.
        state = state * 1664525u + 1013904223u;
        // Dividing by 2^32 maps the state to 0 up to 1; the shift centres it on zero, for a peak
        // of about 0.5.
        s = static_cast<float>(static_cast<double>(state) / 4294967296.0 - 0.5);
    }
    auto writer = AacFileWriter::create(path, floatAudioFormat(kSpeechSampleRate, 1), 32'000);
    writer.write(noise);
    writer.finish();
    const auto size = static_cast<double>(std::filesystem::file_size(path));
    // A quarter either way of the expected 40,000 bytes leaves room for the container's own data
    // and for the encoder's drift around its target.
    EXPECT_GT(size, 30'000);
    EXPECT_LT(size, 50'000);
}

// The library's own lines (the encoder's closing "[aac @ 0x…] Qavg: …", a damaged file's
// complaints) go to the program's log at debug level, whole, and never to standard error.
TEST(AacFileWriter, TheLibrarysOwnLinesGoToTheLogAtDebugLevel) {
    const TemporaryFolder dir("aac");
    platform::system::LogCapture log;
    ::testing::internal::CaptureStderr();
    {
        // The inner scope destroys the writer before the log is read, because the encoder prints
        // its Qavg line when it is closed.
        auto writer =
            AacFileWriter::create(dir.path() / "tone.m4a", floatAudioFormat(kSpeechSampleRate, 1), 32'000);
        writer.write(sineTone(440, 0.5, kSpeechSampleRate, 32'000));
        writer.finish();
    }
    writeFileBytes(dir.path() / "garbage.m4a", std::string(4096, '\x5a'));
    EXPECT_THROW((void)decodeAudioFile(dir.path() / "garbage.m4a"), AudioFileError);
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(standardError.find("Qavg"), std::string::npos) << standardError;

    const auto records = log.records();
    const auto report = std::find_if(records.begin(), records.end(), [](const auto& record) {
        return record.message.find("Qavg") != std::string::npos;
    });
    // An assertion that ends the test, because the lines below dereference `report`.
    ASSERT_NE(report, records.end());
    EXPECT_EQ(report->category, "FFmpeg");
    EXPECT_EQ(report->level, platform::system::LogLevel::debug);
    EXPECT_TRUE(report->message.starts_with("[aac @ ")) << report->message;
    EXPECT_FALSE(report->message.ends_with('\n')) << "one record per line";
    for (const auto& record : records) {
        if (record.category == "FFmpeg") {
            EXPECT_EQ(record.level, platform::system::LogLevel::debug);
        }
    }
}

TEST(AudioDecoder, DecodesFloatCafAndResamples) {
    const TemporaryFolder dir("aac");
    const auto path = dir.path() / "system.caf";
    const auto input = sineTone(440, 0.5, kSpeechSampleRate, kSpeechSampleRate);
    {
        // The scope closes the file before it is decoded.
        auto file = AudioFile::createFloatCaf(path, floatAudioFormat(kSpeechSampleRate, 1));
        file.write(input);
    }
    const auto same = decodeAudioFile(path);
    EXPECT_EQ(same.sampleRate, kSpeechSampleRate);
    // Exact equality holds because the samples are stored as floats and no resampling takes place,
    // unlike the AAC tests with their tolerances.
    EXPECT_EQ(same.samples, input);

    const auto up = decodeAudioFile(path, 48'000);
    EXPECT_EQ(up.sampleRate, 48'000);
    // One second of input should give one second at the new rate; the 64 frames allow for the
    // resampler's edges.
    EXPECT_NEAR(static_cast<double>(up.samples.size()), 48'000.0, 64.0);
    EXPECT_NEAR(dominantFrequency(up.samples, 48'000), 440.0, 2.0);
}

TEST(AudioDecoder, RefusesDamagedFiles) {
    const TemporaryFolder dir("aac");
    const auto good = dir.path() / "good.m4a";
    {
        auto writer = AacFileWriter::create(good, floatAudioFormat(kSpeechSampleRate, 1), 32'000);
        writer.write(sineTone(440, 0.5, kSpeechSampleRate, 32'000));
        writer.finish();
    }
    const auto bytes = readFileBytes(good);
    // The index intact, every byte of the audio it points at zero (blocks a crash left unwritten).
    std::string zeroedAudio = bytes;
    const auto data = bytes.find("mdat");
    const auto index = bytes.find("moov");
    // Also guards the fill below, whose range runs from the first offset to the second.
    ASSERT_LT(data, index) << "the writer puts the index after the audio";
    // find() returns where a box's four-letter type starts, and its four-byte size stands just
    // before that. Adding 4 skips "mdat", and subtracting 4 stops short of the index's size field.
    // With the types at 44 and 9,000, bytes 48 to 8,995 are zeroed and both boxes stay well
    // formed.
    std::fill(zeroedAudio.begin() + static_cast<std::ptrdiff_t>(data + 4),
              zeroedAudio.begin() + static_cast<std::ptrdiff_t>(index - 4), '\0');
    const auto write = [&](const char* name, const std::string& content) {
        const auto path = dir.path() / name;
        writeFileBytes(path, content);
        return path;
    };
    const struct {
        const char* name;
        std::filesystem::path path;
    } cases[] = {
        {"missing", dir.path() / "none.m4a"},
        {"empty", write("empty.m4a", "")},
        {"garbage", write("garbage.m4a", std::string(4096, '\x5a'))},
        {"cut before its index", write("cut.m4a", bytes.substr(0, bytes.size() / 2))},
        {"header only", write("header.m4a", bytes.substr(0, 40))},
        {"audio overwritten", write("zeroed.m4a", zeroedAudio)},
    };
    // The missing file is held to the same error type as the damaged ones, so a caller needs only
    // one handler.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)decodeAudioFile(c.path), AudioFileError);
    }
}

// A tone as raw AAC packets behind ADTS headers, the form of streamed and broadcast recordings:
// such a file may change its channel count from one packet to the next.
std::string adtsTone(int channels, int64_t frames, double amplitude = 0.5) {
    constexpr int kRate = 16'000;
    constexpr int kRateIndex = 8; // 16 kHz in the ADTS table
    const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
    EXPECT_NE(encoder, nullptr);
    // The deleter is a lambda because avcodec_free_context takes the address of the pointer, not
    // the pointer.
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec(
        avcodec_alloc_context3(encoder), [](AVCodecContext* c) { avcodec_free_context(&c); });
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = kRate;
    av_channel_layout_default(&codec->ch_layout, channels);
    codec->bit_rate = 64'000;
    codec->time_base = AVRational{1, kRate};
    EXPECT_EQ(avcodec_open2(codec.get(), encoder, nullptr), 0);
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                       [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(),
                                                          [](AVPacket* p) { av_packet_free(&p); });
    std::string out;
    const auto drain = [&] {
        while (avcodec_receive_packet(codec.get(), packet.get()) == 0) {
            // The length field in an ADTS header counts the header's own seven bytes too.
            const int length = 7 + packet->size;
            // Two fields straddle byte borders. The channel count puts its top bit in the third
            // byte and its low two in the fourth. The 13-bit length is split into 2, 8 and 3 bits:
            // a length of 300 gives 0, then 37, then 4 shifted up by five, and 37 * 8 + 4 is 300
            // again.
            const unsigned char header[7] = {
                0xFF,
                0xF1,
                static_cast<unsigned char>((1 << 6) | (kRateIndex << 2) | (channels >> 2)),
                static_cast<unsigned char>(((channels & 3) << 6) | (length >> 11)),
                static_cast<unsigned char>((length >> 3) & 0xFF),
                static_cast<unsigned char>(((length & 7) << 5) | 0x1F),
                0xFC};
            out.append(reinterpret_cast<const char*>(header), sizeof header);
            out.append(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
            av_packet_unref(packet.get());
        }
    };
    const auto tone = sineTone(440, amplitude, kRate, frames);
    for (int64_t done = 0; done < frames; done += codec->frame_size) {
        av_frame_unref(frame.get());
        // Only the last frame may be shorter than the encoder's frame size: 16,000 samples make
        // fifteen frames of 1024 and one of 640.
        frame->nb_samples = static_cast<int>(std::min<int64_t>(codec->frame_size, frames - done));
        frame->format = codec->sample_fmt;
        frame->sample_rate = kRate;
        av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        for (int c = 0; c < channels; ++c) {
            // The same tone goes into each channel, so a mix-down to mono keeps its frequency.
            std::copy_n(tone.begin() + done, frame->nb_samples, reinterpret_cast<float*>(frame->data[c]));
        }
        frame->pts = done;
        EXPECT_EQ(avcodec_send_frame(codec.get(), frame.get()), 0);
        drain();
    }
    // The encoder holds samples back; ending its stream releases the last packets for the final
    // drain.
    avcodec_send_frame(codec.get(), nullptr);
    drain();
    return out;
}

TEST(AudioDecoder, FollowsAChannelCountThatChangesMidStream) {
    const TemporaryFolder dir("aac");
    const struct {
        const char* name;
        int first;
        int then;
        int64_t rate; // decoded at; the stream's own is 16 kHz
    } cases[] = {{"stereo, then mono", 2, 1, 16'000}, {"mono, then stereo, resampled", 1, 2, 48'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "switching.aac";
        // The two streams can simply be joined, because each packet carries its own header and the
        // format has no header for the whole file.
        writeFileBytes(path, adtsTone(c.first, 16'000) + adtsTone(c.then, 16'000));
        const auto decoded = decodeAudioFile(path, c.rate);
        const int64_t scale = c.rate / 16'000;
        EXPECT_EQ(decoded.sampleRate, c.rate);
        // Both halves carry some priming and padding from their encoders, so the length is only
        // checked to within four frames of 1024, scaled to the output rate.
        EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 32'000.0 * scale, 4096.0 * scale);
        // The window lies wholly in the second half, which starts near 16,000: it covers 20,000 to
        // 28,000 at 16 kHz, and 60,000 to 84,000 once resampled to 48 kHz.
        const auto second =
            std::span(decoded.samples)
                .subspan(static_cast<std::size_t>(20'000 * scale), static_cast<std::size_t>(8'000 * scale));
        EXPECT_NEAR(dominantFrequency(second, c.rate), 440.0, 2.0);
        EXPECT_GT(rms(second), 0.3); // the tone, whatever gain the mix-down gives it
    }
}

// Without an index, a raw stream's duration is guessed from the bit rate of its start; a loud
// start and a quiet end make that guess far too short, and the audio must not be cut there.
TEST(AudioDecoder, KeepsTheWholeOfAStreamWhoseDurationIsGuessed) {
    const TemporaryFolder dir("aac");
    const auto path = dir.path() / "talk.aac";
    // Ten seconds at adtsTone()'s 16 kHz, so the whole stream is 320,000 samples before padding.
    constexpr int64_t kHalf = 160'000;
    writeFileBytes(path, adtsTone(1, kHalf, 0.9) + adtsTone(1, kHalf, 0.0));
    const auto decoded = decodeAudioFile(path);
    // Each encoded half adds up to two frames of priming and padding.
    EXPECT_GE(std::ssize(decoded.samples), 2 * kHalf);
    EXPECT_LE(std::ssize(decoded.samples), 2 * kHalf + 4 * 1024);

    int64_t streamed = 0;
    (void)decodeAudioFile(path, 0,
                          [&](std::span<const float> block, int64_t) { streamed += std::ssize(block); });
    // Block-wise decoding must not stop at the guessed duration either.
    EXPECT_EQ(streamed, std::ssize(decoded.samples));
}

// Captured system audio is whatever the playing programs hand the sound server; a non-finite
// sample among it must not cost the meeting its recording.
TEST(AacFileWriter, EncodesARecordingThatHoldsNonFiniteSamples) {
    const TemporaryFolder dir("aac");
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float sample;
    } cases[] = {{"NaN", kNaN},
                 {"infinity", kInfinity},
                 {"negative infinity", -kInfinity},
                 {"far beyond full scale", 1e30F}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "out.m4a";
        auto tone = sineTone(440, 0.5, kSpeechSampleRate, 4 * kSpeechSampleRate);
        // A hundred bad samples half a second in, all within one write block (4,096 to 8,191) and
        // one encoder frame (7,168 to 8,191). The tone is measured again from sample 32,000, well
        // past them.
        for (std::size_t i = 8'000; i < 8'000 + 100; ++i) tone[i] = c.sample;
        auto writer = AacFileWriter::create(path, floatAudioFormat(kSpeechSampleRate, 1), 32'000);
        for (std::size_t at = 0; at < tone.size(); at += 4096) {
            writer.write(std::span(tone).subspan(at, std::min<std::size_t>(4096, tone.size() - at)));
        }
        writer.finish();

        const auto decoded = decodeAudioFile(path);
        EXPECT_GE(std::ssize(decoded.samples), std::ssize(tone));
        // Checked over the whole output, since a bad value could spread beyond the frame that held
        // it.
        EXPECT_TRUE(std::all_of(decoded.samples.begin(), decoded.samples.end(),
                                [](float s) { return std::isfinite(s); }));
        // The tone after the bad stretch is kept as it was.
        const auto later = std::span(decoded.samples).subspan(32'000, 16'000);
        EXPECT_NEAR(dominantFrequency(later, kSpeechSampleRate), 440.0, 5.0);
        EXPECT_NEAR(rms(later), 0.5 / std::sqrt(2.0), 0.05);
    }
}

TEST(AacFileWriter, RefusesWhatTheEncoderCannotTake) {
    const TemporaryFolder dir("aac");
    // A rate of zero fails create()'s own range check, before the encoder is looked up.
    EXPECT_THROW((void)AacFileWriter::create(dir.path() / "a.m4a", floatAudioFormat(0, 1), 32'000),
                 AudioFileError);
    // Here the format is fine and the failure comes from opening the output file in a folder that
    // does not exist.
    EXPECT_THROW((void)AacFileWriter::create(dir.path() / "no/dir/a.m4a",
                                             floatAudioFormat(kSpeechSampleRate, 1), 32'000),
                 AudioFileError);
    auto writer = AacFileWriter::create(dir.path() / "b.m4a", floatAudioFormat(kSpeechSampleRate, 1), 32'000);
    // Finishing without a single sample is allowed; only the second call is an error.
    writer.finish();
    EXPECT_THROW(writer.finish(), AudioFileError);
}

} // namespace
} // namespace platform::audio

#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::audio::kSpeechSampleRate;

namespace platform::audio {
namespace {

using platform::testing::readFileBytes;
using platform::testing::sineTone;
using platform::testing::TemporaryFolder;
using platform::testing::writeFileBytes;

TEST(AudioFile, FloatCafKeepsEverySampleExactly) {
    const TemporaryFolder dir("audiofile");
    const auto path = dir.path() / "mic.caf";
    const auto samples = sineTone(440, 0.5, kSpeechSampleRate, 20'000);
    {
        auto file = AudioFile::createFloatCaf(path, floatAudioFormat(kSpeechSampleRate, 1));
        file.write(std::span(samples).first(4096));
        file.write(std::span(samples).subspan(4096));
        EXPECT_EQ(file.lengthFrames(), 20'000);
        file.close();
    }
    auto file = AudioFile::openForReading(path);
    EXPECT_EQ(file.processingFormat(), (floatAudioFormat(kSpeechSampleRate, 1)));
    EXPECT_EQ(file.lengthFrames(), 20'000);
    std::vector<float> back(8192);
    std::vector<float> all;
    while (const int64_t got = file.read(back)) all.insert(all.end(), back.begin(), back.begin() + got);
    EXPECT_EQ(all, samples);

    EXPECT_EQ(readFileBytes(path).substr(0, 4), "caff");
}

int64_t framesIn(const std::filesystem::path& path) {
    return AudioFile::openForReading(path).lengthFrames();
}

// What a killed writer leaves is the file as it stands on disk while open: copy it mid-write.
TEST(AudioFile, FloatCafSurvivesAWriterThatNeverCloses) {
    const TemporaryFolder dir("audiofile");
    const auto path = dir.path() / "mic.caf";
    const auto left = dir.path() / "left.caf";
    const auto samples = sineTone(440, 0.5, kSpeechSampleRate, 3000);
    auto file = AudioFile::createFloatCaf(path, floatAudioFormat(kSpeechSampleRate, 1));
    file.write(std::span(samples).first(1000));
    file.write(std::span(samples).subspan(1000));
    std::filesystem::copy_file(path, left);
    EXPECT_EQ(framesIn(left), 3000) << "the header follows the writes";
    EXPECT_EQ(AudioFile::repairFloatCafLength(left), 3000);
    EXPECT_EQ(framesIn(left), 3000);

    // Headers as an older writer left them (data size 4: no frames), or one claiming more than
    // was written, with a partial frame at the end.
    const std::string bytes = readFileBytes(left);
    const auto data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    for (const std::string_view claimed :
         {std::string_view("\0\0\0\0\0\0\0\x04", 8), std::string_view("\0\0\0\0\0\0\xFF\xF0", 8)}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(claimed.back())));
        std::string damaged = bytes;
        damaged.replace(data + 4, 8, claimed);
        damaged += "\x01\x02";
        writeFileBytes(left, damaged);
        EXPECT_EQ(AudioFile::repairFloatCafLength(left), 3000);
        auto repaired = AudioFile::openForReading(left);
        ASSERT_EQ(repaired.lengthFrames(), 3000);
        std::vector<float> back(3000);
        EXPECT_EQ(repaired.read(back), 3000);
        EXPECT_EQ(back, samples);
        EXPECT_EQ(std::filesystem::file_size(left), bytes.size()) << "the partial frame is cut off";
    }
    writeFileBytes(left, std::string(40, 'x'));
    EXPECT_THROW(static_cast<void>(AudioFile::repairFloatCafLength(left)), AudioFileError);

    // A damaged chunk before the data that claims more bytes than any file holds.
    std::string damaged = bytes;
    damaged.replace(12, 8, "\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xF0");
    writeFileBytes(left, damaged);
    EXPECT_THROW(static_cast<void>(AudioFile::repairFloatCafLength(left)), AudioFileError);
}

std::vector<float> readAll(const std::filesystem::path& path) {
    auto file = AudioFile::openForReading(path);
    std::vector<float> all(
        static_cast<std::size_t>(file.lengthFrames() * file.processingFormat().channelsPerFrame));
    if (!all.empty()) {
        EXPECT_EQ(file.read(all), file.lengthFrames());
    }
    return all;
}

// Distinct values, so a frame that moved or was overwritten shows.
std::vector<float> counting(float first, int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = first + static_cast<float>(i);
    return values;
}

// Writes cut short by RLIMIT_FSIZE (what a full disk does), in a child process: `before` is
// written, then `refused` is refused twice once the file has grown by `roomBytes`, then, with the
// limit lifted, `after` is written. The file as it stood after the refusal is copied to `left`.
// Returns the child's exit code: 0, or the step that went wrong.
int writeThroughARefusal(const std::filesystem::path& path, const std::filesystem::path& left,
                         uint32_t channels, std::span<const float> before, std::span<const float> refused,
                         std::span<const float> after, int64_t roomBytes) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        try {
            auto file = AudioFile::createFloatCaf(path, floatAudioFormat(kSpeechSampleRate, channels));
            file.write(before);
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            const rlim_t original = limit.rlim_cur;
            limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path)) + roomBytes;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    file.write(refused);
                    ::_exit(11);
                } catch (const AudioFileError& error) {
                    if (error.kind() != AudioFileError::Kind::cannotWrite) ::_exit(12);
                }
                if (file.lengthFrames() != std::ssize(before) / channels) ::_exit(13);
            }
            limit.rlim_cur = original;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
            std::filesystem::copy_file(path, left);
            file.write(after);
            if (file.lengthFrames() != (std::ssize(before) + std::ssize(after)) / channels) ::_exit(14);
            file.close();
        } catch (...) {
            ::_exit(15);
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(AudioFile, ARefusedWriteLosesOnlyItsOwnFrames) {
    // The limit falls on nothing, a whole frame, inside a sample, inside a stereo frame and past
    // the writer's first conversion buffer; and a refusal comes before any frame was written.
    const struct {
        const char* name;
        uint32_t channels;
        int64_t beforeFrames;
        int64_t roomBytes;
    } cases[] = {
        {"no room", 1, 1000, 0},
        {"whole frames", 1, 1000, 4 * 300},
        {"part of a sample", 1, 1000, 4 * 300 + 2},
        {"part of a frame", 2, 1000, 8 * 300 + 4},
        {"several buffers", 1, 1000, 4 * 9000 + 3},
        {"the first write", 1, 0, 4 * 300 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryFolder dir("audiofile");
        const auto path = dir.path() / "mic.caf";
        const auto left = dir.path() / "left.caf";
        const auto before = counting(1, c.beforeFrames * c.channels);
        const auto refused = counting(100'000, 12'000 * c.channels);
        const auto after = counting(200'000, 3000 * c.channels);
        ASSERT_EQ(writeThroughARefusal(path, left, c.channels, before, refused, after, c.roomBytes), 0)
            << "10: limit not set, 11: not refused, 12: another kind, 13: length after the refusal, "
               "14: length after the next write, 15: an error";
        EXPECT_EQ(readAll(left), before) << "the header counts only the frames kept";
        auto expected = before;
        expected.insert(expected.end(), after.begin(), after.end());
        EXPECT_EQ(readAll(path), expected);
    }
}

TEST(AudioFile, RefusesMissingAndDamagedFiles) {
    const TemporaryFolder dir("audiofile");
    const auto garbage = dir.path() / "garbage.caf";
    writeFileBytes(garbage, "caff but not really a file");
    const auto truncated = dir.path() / "truncated.caf";
    {
        auto file = AudioFile::createFloatCaf(truncated, floatAudioFormat(kSpeechSampleRate, 1));
        file.write(sineTone(440, 0.5, kSpeechSampleRate, 1000));
    }
    std::filesystem::resize_file(truncated, 12);

    const struct {
        const char* name;
        std::filesystem::path path;
    } cases[] = {
        {"missing", dir.path() / "none.caf"},
        {"garbage", garbage},
        {"truncated header", truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)AudioFile::openForReading(c.path);
            ADD_FAILURE() << "opened";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.kind(), AudioFileError::Kind::cannotOpen);
            EXPECT_NE(error.description().find(c.path.filename().string()), std::string::npos);
        }
    }
}

// A FLAC stream written where its encoder could not go back to the start (a pipe, a live
// encoder) leaves the total sample count of its STREAMINFO block at 0, "unknown". Bytes 21 (low
// four bits) to 25 of the file hold that count.
TEST(AudioFile, LeavesAFileOfUnstatedLengthToTheDecoder) {
    const TemporaryFolder dir("audiofile");
    const auto path = dir.path() / "streamed.flac";
    const auto tone = sineTone(440, 0.5, kSpeechSampleRate, 16'000);
    {
        SF_INFO info{};
        info.samplerate = static_cast<int>(kSpeechSampleRate);
        info.channels = 1;
        info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(sf_writef_float(file, tone.data(), std::ssize(tone)), std::ssize(tone));
        sf_close(file);
    }
    std::string bytes = readFileBytes(path);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    ASSERT_EQ(static_cast<unsigned char>(bytes[25]), 16'000 & 0xFF)
        << "the count is where the format puts it";
    bytes[21] = static_cast<char>(bytes[21] & 0xF0);
    bytes.replace(22, 4, std::string(4, '\0'));
    writeFileBytes(path, bytes);

    // Callers size their reads by the length: a file that does not state it is refused, and
    // they fall back to the decoder, which reads to the end.
    try {
        const auto file = AudioFile::openForReading(path);
        EXPECT_EQ(file.lengthFrames(), 16'000) << "a length that is not the file's";
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.kind(), AudioFileError::Kind::cannotOpen);
    }
    const auto decoded = decodeAudioFile(path);
    EXPECT_EQ(decoded.sampleRate, kSpeechSampleRate);
    ASSERT_EQ(std::ssize(decoded.samples), 16'000);
    for (std::size_t i = 0; i < tone.size(); i += 97) EXPECT_NEAR(decoded.samples[i], tone[i], 1e-3) << i;
}

TEST(AudioFile, RefusesPartialFramesAndBadFormats) {
    const TemporaryFolder dir("audiofile");
    auto stereo = AudioFile::createFloatCaf(dir.path() / "s.caf", floatAudioFormat(kSpeechSampleRate, 2));
    const std::vector<float> three(3, 0.0f);
    EXPECT_THROW(stereo.write(three), AudioFileError);
    EXPECT_THROW((void)AudioFile::createFloatCaf(dir.path() / "z.caf", floatAudioFormat(0, 1)),
                 AudioFileError);
    EXPECT_THROW((void)AudioFile::createFloatCaf(dir.path() / "no/such/dir.caf",
                                                 floatAudioFormat(kSpeechSampleRate, 1)),
                 AudioFileError);
}

} // namespace
} // namespace platform::audio

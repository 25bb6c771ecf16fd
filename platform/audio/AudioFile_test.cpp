#include "platform/audio/AudioFile.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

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

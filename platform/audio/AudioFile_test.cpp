#include "platform/audio/AudioFile.hpp"
#include "platform/testing/FileContent.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace platform::audio {
namespace {

using platform::testing::readFileBytes;
using platform::testing::sineTone;
using platform::testing::TemporaryFolder;
using platform::testing::writeFileBytes;

TEST(AudioFile, FloatCafKeepsEverySampleExactly) {
    const TemporaryFolder dir("audiofile");
    const auto path = dir.path() / "mic.caf";
    const auto samples = sineTone(440, 0.5, 16'000, 20'000);
    {
        auto file = AudioFile::createFloatCaf(path, floatAudioFormat(16'000, 1));
        file.write(std::span(samples).first(4096));
        file.write(std::span(samples).subspan(4096));
        EXPECT_EQ(file.lengthFrames(), 20'000);
        file.close();
    }
    auto file = AudioFile::openForReading(path);
    EXPECT_EQ(file.processingFormat(), (floatAudioFormat(16'000, 1)));
    EXPECT_EQ(file.lengthFrames(), 20'000);
    std::vector<float> back(8192);
    std::vector<float> all;
    while (const int64_t got = file.read(back)) all.insert(all.end(), back.begin(), back.begin() + got);
    EXPECT_EQ(all, samples);

    EXPECT_EQ(readFileBytes(path).substr(0, 4), "caff");
}

TEST(AudioFile, RefusesMissingAndDamagedFiles) {
    const TemporaryFolder dir("audiofile");
    const auto garbage = dir.path() / "garbage.caf";
    writeFileBytes(garbage, "caff but not really a file");
    const auto truncated = dir.path() / "truncated.caf";
    {
        auto file = AudioFile::createFloatCaf(truncated, floatAudioFormat(16'000, 1));
        file.write(sineTone(440, 0.5, 16'000, 1000));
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
    auto stereo = AudioFile::createFloatCaf(dir.path() / "s.caf", floatAudioFormat(16'000, 2));
    const std::vector<float> three(3, 0.0f);
    EXPECT_THROW(stereo.write(three), AudioFileError);
    EXPECT_THROW((void)AudioFile::createFloatCaf(dir.path() / "z.caf", floatAudioFormat(0, 1)),
                 AudioFileError);
    EXPECT_THROW((void)AudioFile::createFloatCaf(dir.path() / "no/such/dir.caf", floatAudioFormat(16'000, 1)),
                 AudioFileError);
}

} // namespace
} // namespace platform::audio

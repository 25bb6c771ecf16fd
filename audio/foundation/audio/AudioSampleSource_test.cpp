/*
 * Exercises range reads on samples in memory, then the factory on real audio files. The fixture
 * points TMPDIR at a folder of its own, so a test can write an input there, convert it and look at
 * what the factory left behind in the same place. Converted audio is judged by sample count, level
 * and peak, since resampling and lossy coding rule out comparing it with the input sample by
 * sample.
 */
#include "audio/foundation/audio/AudioSampleSource.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "platform/audio/AacFileWriter.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

namespace fs = std::filesystem;

// Sample values equal their index, so a copied value tells where it came from. The -1 fill matches
// no sample and shows which elements were left untouched.
TEST(AudioSampleSource, RangeReads) {
    std::vector<float> samples(100);
    std::iota(samples.begin(), samples.end(), 0.0F);
    const ArrayAudioSampleSource source(samples);
    const struct {
        int64_t offset;
        int64_t count;
        int64_t copied;
        float first;
    } cases[] = {
        {-5, 10, 10, 0.0F}, {95, 10, 5, 95.0F}, {100, 10, 0, 0.0F}, {3, 0, 0, 0.0F}, {40, 3, 3, 40.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<float> destination(10, -1.0F);
        source.copySamples(destination.data(), c.offset, c.count);
        for (int64_t i = 0; i < 10; ++i) {
            // For offset 95 and count 10, elements 0 to 4 must be 95 to 99 and the other five
            // still -1.
            const float expected = i < c.copied ? c.first + static_cast<float>(i) : -1.0F;
            ASSERT_EQ(destination[static_cast<std::size_t>(i)], expected) << i;
        }
    }
    std::vector<float> one(1, -1.0F);
    // An empty source must leave the destination alone.
    ArrayAudioSampleSource({}).copySamples(one.data(), 0, 1);
    EXPECT_EQ(one[0], -1.0F);
}

class DiskBackedSourceTest : public ::testing::Test {
protected:
    // Declared before tmpdir, whose initialiser reads its path; members are also destroyed in
    // reverse, so the variable's guard goes before the folder does.
    platform::testing::TemporaryFolder folder{"corvandeli-sources"};
    platform::testing::ScopedEnvironmentVariable tmpdir{"TMPDIR", folder.path().string()};

    // Puts the same 200 Hz sine of amplitude 0.3 in all channels, so averaging them to mono keeps
    // the level at 0.3, while a plain sum of two would double it. With 0 frames it makes a valid
    // file without audio.
    fs::path writeTone(const std::string& name, double rate, uint32_t channels, int64_t frames) const {
        const auto path = folder.path() / name;
        auto file = platform::audio::AudioFile::createFloatCaf(
            path, platform::audio::floatAudioFormat(rate, channels));
        std::vector<float> interleaved(static_cast<std::size_t>(frames * channels));
        for (int64_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < channels; ++c) {
                interleaved[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(
                    0.3 * std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / rate));
            }
        }
        file.write(interleaved);
        // Closed before the path is handed out, so that the factory opens a finished file.
        file.close();
        return path;
    }

    std::vector<fs::path> rawFiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().extension() == ".raw") found.push_back(entry.path());
        }
        return found;
    }
};

// Whatever ends the program during a pass, nothing of it stays in the temporary folder: the raw
// file never has a name there, and its space goes with the last source mapping it.
TEST_F(DiskBackedSourceTest, ConvertsAndMapsWithoutAFileLeftInTheFolder) {
    // Stereo at 48 kHz makes the pass both mix and resample. The 123 extra frames leave the last
    // block partly filled.
    const auto input = writeTone("long.caf", 48'000, 2, 48'000 * 3 + 123);
    const auto leftInFolder = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            if (entry.path() != input) found.push_back(entry.path());
        return found;
    };
    // The mappings of files of the temporary folder, which the kernel lists as "(deleted)" once
    // they have no name.
    const auto mappedFromFolder = [&] {
        std::ifstream maps("/proc/self/maps");
        int64_t count = 0;
        // A deleted file keeps its old path in this list, so the folder's path still finds it. The
        // slash keeps out folders whose names merely begin the same way.
        for (std::string line; std::getline(maps, line);)
            if (line.find(folder.path().string() + "/") != std::string::npos) ++count;
        return count;
    };
    {
        // Factory and sources live in this inner scope, so the checks after it see the folder and
        // the mappings once both sources are gone.
        const AudioSourceFactory factory;
        const auto first = factory.makeDiskBackedSource(input, kSpeechSampleRate);
        const auto second = factory.makeDiskBackedSource(input, kSpeechSampleRate);
        EXPECT_EQ(leftInFolder(), std::vector<fs::path>{}) << "while the sources are in use";
        EXPECT_EQ(mappedFromFolder(), 2) << "each source reads a file of the folder, not memory";
        // 144,123 input frames at a third of the rate make 48,041 samples; the margin of 2 allows
        // for rounding at the ends.
        EXPECT_NEAR(static_cast<double>(first.source.sampleCount()), 48'041.0, 2.0);
        EXPECT_EQ(second.source.sampleCount(), first.source.sampleCount());
        EXPECT_GE(first.loadDuration, 0.0);

        // Blocks join without seams: the converted tone keeps its level across every block boundary.
        std::vector<float> window(kSpeechSampleRate);
        // The second from 1 to 2 avoids both ends of the recording. A full input block gives about
        // 5,461 output samples, so joins near 16,384, 21,845 and 27,307 fall inside the window.
        first.source.copySamples(window.data(), kSpeechSampleRate, kSpeechSampleRate);
        double sum = 0.0;
        float peak = 0.0F;
        for (const float s : window) {
            sum += static_cast<double>(s) * s;
            peak = std::max(peak, std::fabs(s));
        }
        // The window holds 200 whole periods, so its root mean square should be 0.3 / √2, about
        // 0.212. The peak limit below catches a click at a join too short to move this average.
        EXPECT_NEAR(std::sqrt(sum / kSpeechSampleRate), 0.3 / std::sqrt(2.0), 0.003);
        EXPECT_LT(peak, 0.31F);
        std::vector<float> again(kSpeechSampleRate);
        second.source.copySamples(again.data(), kSpeechSampleRate, kSpeechSampleRate);
        // Exact equality: the same input converted twice into separate files must give identical
        // samples.
        EXPECT_EQ(again, window);
    }
    EXPECT_EQ(leftInFolder(), std::vector<fs::path>{}) << "after";
    EXPECT_EQ(mappedFromFolder(), 0) << "the space goes with the sources";
}

// Takes a lossy file through the same path and halves its rate, so the tolerances are wider than
// for the uncompressed input.
TEST_F(DiskBackedSourceTest, CompressedRecordingsToo) {
    const auto path = folder.path() / "system.m4a";
    auto writer = platform::audio::AacFileWriter::create(
        path, platform::audio::floatAudioFormat(kSpeechSampleRate, 1), 32'000);
    std::vector<float> tone(kSpeechSampleRate * 5);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / kSpeechSampleRate));
    }
    writer.write(tone);
    // Must come before the factory reads the path, so that the file is complete.
    writer.finish();
    const auto result = AudioSourceFactory().makeDiskBackedSource(path, 8'000);
    // Five seconds at 8,000 samples a second; the margin of 100 leaves room for samples the codec
    // adds or drops at the ends.
    EXPECT_NEAR(static_cast<double>(result.source.sampleCount()), 40'000.0, 100.0);
    std::vector<float> window(8'000);
    // The offset is in output samples: 16,000 at 8 kHz is two seconds in, so this reads the third
    // second.
    result.source.copySamples(window.data(), kSpeechSampleRate, 8'000);
    double sum = 0.0;
    for (const float s : window) sum += static_cast<double>(s) * s;
    EXPECT_NEAR(std::sqrt(sum / 8'000.0), 0.3 / std::sqrt(2.0), 0.02);
}

TEST_F(DiskBackedSourceTest, AnEmptyFileGivesAnEmptySource) {
    const auto input = writeTone("empty.caf", kSpeechSampleRate, 1, 0);
    // Must exist before the conversion runs, or the messages checked below would not be captured.
    platform::system::LogCapture capture;
    const auto result = AudioSourceFactory().makeDiskBackedSource(input, kSpeechSampleRate);
    EXPECT_EQ(result.source.sampleCount(), 0);
    const auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Streaming audio temp file size=0 bytes"),
              messages.end());
    // This line is logged by the start callback, so finding it shows that the format is reported
    // even when no audio follows. Equal rates also mean that no resampler was made.
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Streaming conversion 16000.0Hz×1ch → 16000.0Hz×1ch"),
        messages.end());
}

// A text file with an audio extension makes the reading step fail after the raw file has been
// opened, which is when something could be left behind.
TEST_F(DiskBackedSourceTest, AFailureLeavesNoTemporaryFile) {
    const auto bogus = folder.path() / "not-audio.wav";
    {
        std::FILE* file = std::fopen(bogus.c_str(), "wb");
        std::fputs("this is not audio", file);
        std::fclose(file);
    }
    try {
        (void)AudioSourceFactory().makeDiskBackedSource(bogus, kSpeechSampleRate);
        // Reached when nothing was thrown. An exception of another type is not caught here and
        // fails the test as well.
        FAIL();
    } catch (const AudioSourceError& error) {
        // rfind with position 0 tests the start of the text alone. The second part of the prefix
        // shows that the reader's own exception was wrapped by the factory's outer handler.
        EXPECT_EQ(
            std::string(error.what()).rfind("Processing failed: Streaming audio source creation failed: ", 0),
            0U)
            << error.what();
    }
    // The bogus input is still in the folder, so the check looks for the .raw extension instead of
    // an empty folder.
    EXPECT_TRUE(rawFiles().empty());
}

} // namespace
} // namespace corvandeli

// The offline speaker segments of a recorded file, through the interpreter on the offline
// diarizer's fixture models in the package's model folder (a temporary home; the model hub is a
// loopback port where nothing listens).

#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/TwoVoiceTones.hpp"
#include "audio/diarization/offline/OfflineDiarizerModels.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using testing::ToneVoice;
using testing::ToneVoiceTurn;
using Error = OfflineDiarizationService::DiarizationError;

class OfflineSpeakerDiarizationServiceTest : public ::testing::Test {
protected:
    void installModels() {
        corvandeli::testing::writeOfflineDiarizerFixtureModels(
            corvandeli::OfflineDiarizerModels::defaultModelsDirectory() /
            corvandeli::folderName(corvandeli::Repo::diarizer));
    }

    // Low, high, low, high: six seconds each.
    std::filesystem::path twoVoiceFile() {
        const auto samples = testing::twoVoiceTones(
            {{ToneVoice::low, 6}, {ToneVoice::high, 6}, {ToneVoice::low, 6}, {ToneVoice::high, 6}},
            kSpeechSampleRate);
        const auto file = folder.path() / "system.wav";
        platform::system::writeFileAtomically(file, corvandeli::AudioWAV::data(samples, kSpeechSampleRate));
        return file;
    }

    static std::vector<std::string> speakersInOrder(const std::vector<DiarizationSegment>& segments) {
        std::vector<std::string> speakers;
        for (const auto& segment : segments) {
            if (std::find(speakers.begin(), speakers.end(), segment.speakerId) == speakers.end())
                speakers.push_back(segment.speakerId);
        }
        return speakers;
    }

    platform::testing::TemporaryFolder folder;
    ScopedEnvironmentVariable data{"XDG_DATA_HOME", (folder.path() / "data").string()};
    ScopedEnvironmentVariable temporary{"TMPDIR", folder.path().string()};
    ScopedEnvironmentVariable registry{
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort())};
};

TEST_F(OfflineSpeakerDiarizationServiceTest, TwoVoicesInTurnsAreTwoSpeakersInWholeFileSeconds) {
    installModels();
    const auto file = twoVoiceFile();
    OfflineSpeakerDiarizationService service;
    platform::system::LogCapture log;
    const auto segments = service.diarize(file);
    ASSERT_EQ(speakersInOrder(segments).size(), 2u);
    // The second voice's first turn starts six seconds into the file.
    const auto second = std::find_if(segments.begin(), segments.end(), [&](const auto& s) {
        return s.speakerId != segments.front().speakerId;
    });
    ASSERT_NE(second, segments.end());
    EXPECT_NEAR(second->start, 6.0, 0.5);
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[OfflineDiarization] models ready"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[OfflineDiarization] diarize start: system.wav"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[OfflineDiarization] diarize done segments=" + std::to_string(segments.size()) +
                            " speakers=2"),
              messages.end());

    // Two at once are diarized one after the other on the one prepared diarizer; neither
    // prepares the models again.
    log.clear();
    std::vector<std::vector<DiarizationSegment>> results(2);
    {
        const std::jthread first([&] { results[0] = service.diarize(file); });
        const std::jthread second([&] { results[1] = service.diarize(file); });
    }
    EXPECT_EQ(results[0], segments);
    EXPECT_EQ(results[1], segments);
    const auto again = log.messages();
    EXPECT_EQ(std::count(again.begin(), again.end(), "[OfflineDiarization] models ready"), 0);
}

// This process's resident memory, in bytes.
int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// The relabelling after a meeting must not leave the program larger by the meeting's length.
TEST_F(OfflineSpeakerDiarizationServiceTest, MemoryIsGivenBackAfterAPassOverALongRecording) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators hold freed memory on purpose";
#endif
    installModels();
    OfflineSpeakerDiarizationService service;
    static_cast<void>(service.diarize(twoVoiceFile())); // models, pools and caches made
    constexpr double kMinutes = 10;
    const auto file = folder.path() / "long.wav";
    {
        std::vector<ToneVoiceTurn> turns;
        for (double at = 0; at < kMinutes * 60; at += 12) {
            turns.push_back({ToneVoice::low, 6});
            turns.push_back({ToneVoice::high, 6});
        }
        platform::system::writeFileAtomically(
            file,
            corvandeli::AudioWAV::data(testing::twoVoiceTones(turns, kSpeechSampleRate), kSpeechSampleRate));
    }
    const int64_t before = residentBytes();
    const auto segments = service.diarize(file);
    const int64_t after = residentBytes();
    EXPECT_FALSE(segments.empty());
    std::cout << "resident before " << before / 1'000'000 << " MB, after " << after / 1'000'000 << " MB\n";
    // Ten minutes of samples alone are 38 MB.
    EXPECT_LT(after - before, 8'000'000) << "before " << before << ", after " << after;
}

TEST_F(OfflineSpeakerDiarizationServiceTest, FailuresSayWhatWasMissing) {
    OfflineSpeakerDiarizationService service;
    platform::system::LogCapture log;
    const auto noModels = platform::testing::thrown<Error>([&] { (void)service.diarize(twoVoiceFile()); });
    ASSERT_TRUE(noModels);
    EXPECT_EQ(noModels->kind(), Error::Kind::modelLoadFailed);
    EXPECT_EQ(noModels->description(), "オフライン話者識別モデルのロードに失敗: models not available");
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("[OfflineDiarization] preload failed: ");
                            }),
              1)
        << "one line per failure";

    // A later call tries again and finds the models; a file that is no audio fails the process.
    installModels();
    const auto notAudio = folder.path() / "system.m4a";
    platform::system::writeFileAtomically(notAudio, std::string_view("not audio"));
    const auto unreadable = platform::testing::thrown<Error>([&] { (void)service.diarize(notAudio); });
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->kind(), Error::Kind::processFailed);
    EXPECT_TRUE(unreadable->description().starts_with("オフライン話者識別の処理に失敗: "))
        << unreadable->description();
}

} // namespace
} // namespace sorabeni

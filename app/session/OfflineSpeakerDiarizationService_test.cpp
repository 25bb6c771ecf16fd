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
#include <set>
#include <string>
#include <thread>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using testing::ToneVoice;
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

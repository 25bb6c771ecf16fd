// The offline speaker segments of a recorded file, through the interpreter on the offline
// diarizer's fixture models in the package's model folder (a temporary home; the model hub is a
// loopback port where nothing listens).

#include "app/session/AudioPackageLog.hpp"
#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/TwoVoiceTones.hpp"
#include "audio/diarization/offline/OfflineDiarizerModels.hpp"
#include "audio/foundation/audio/AudioConverter.hpp"
#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/ml/RecycledBuffers.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SORABENI_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SORABENI_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifdef SORABENI_SANITIZER_ALLOCATOR
// The sanitizers' runtime has it; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using platform::testing::ScopedEnvironmentVariable;
using testing::ToneVoice;
using Error = OfflineDiarizationService::DiarizationError;

// The audio package's lines in the program's log, as the program has them, while it lives.
struct AudioPackageLogRoute {
    AudioPackageLogRoute() { routeAudioPackageLog(); }
    ~AudioPackageLogRoute() { removeAudioPackageLogRoute(); }
    AudioPackageLogRoute(const AudioPackageLogRoute&) = delete;
    AudioPackageLogRoute& operator=(const AudioPackageLogRoute&) = delete;
};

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
    const std::string unreachableHub =
        "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort());
    ScopedEnvironmentVariable registry{"REGISTRY_URL", unreachableHub};
};

TEST_F(OfflineSpeakerDiarizationServiceTest, TwoVoicesInTurnsAreTwoSpeakersInWholeFileSeconds) {
    installModels();
    const auto file = twoVoiceFile();
    OfflineSpeakerDiarizationService service;
    platform::system::LogCapture log;
    std::vector<DiarizationSegment> segments;
    {
        const AudioPackageLogRoute route;
        ::testing::internal::CaptureStderr();
        segments = service.diarize(file);
        // The pass's timing lines are in the program's log at debug level, never raw on standard
        // error (the log itself is quiet there while a test captures it).
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    const auto records = log.records();
    for (const char* timings : {"[Corvandeli.OfflineSegmentation] Segmentation timings: windows=",
                                "[Corvandeli.OfflineEmbedding] Embedding timings: "}) {
        SCOPED_TRACE(timings);
        EXPECT_TRUE(
            std::any_of(records.begin(), records.end(), [&](const platform::system::LogRecord& record) {
                return record.subsystem == "com.sorabeni.app" && record.message.starts_with(timings);
            }));
        EXPECT_TRUE(
            std::all_of(records.begin(), records.end(), [&](const platform::system::LogRecord& record) {
                return !record.message.starts_with(timings) ||
                       record.level == platform::system::LogLevel::debug;
            }));
    }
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

    // One stopped for the program's end (here while it waited for its turn) does not start, and
    // is no failure.
    log.clear();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_TRUE(platform::testing::thrown<platform::system::CancellationError>(
        [&] { (void)service.diarize(file, stop.get_token()); }));
    const auto stopped = log.messages();
    EXPECT_NE(std::find(stopped.begin(), stopped.end(), "[OfflineDiarization] diarize stopped: system.wav"),
              stopped.end());
    EXPECT_EQ(std::count_if(
                  stopped.begin(), stopped.end(),
                  [](const std::string& m) { return m.starts_with("[OfflineDiarization] diarize failed"); }),
              0);
}

// Bytes allocated and not yet freed, as the allocator in use counts them: the sanitizers' own
// allocator keeps freed memory in quarantine, and the C library's keeps it in its arenas, but
// neither counts it as allocated.
std::size_t allocatedBytes() {
#ifdef SORABENI_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

TEST_F(OfflineSpeakerDiarizationServiceTest, ThePassGivesBackWhatItAllocated) {
    installModels();
    // A minute of turns: 30 windows, which the segmentation runs as one batch of 19 MB.
    std::vector<testing::ToneVoiceTurn> turns;
    for (int i = 0; i < 6; ++i) turns.push_back({i % 2 == 0 ? ToneVoice::low : ToneVoice::high, 10});
    const auto file = folder.path() / "minute.wav";
    platform::system::writeFileAtomically(
        file,
        corvandeli::AudioWAV::data(testing::twoVoiceTones(turns, kSpeechSampleRate), kSpeechSampleRate));
    OfflineSpeakerDiarizationService service;
    service.preload();

    const std::size_t before = allocatedBytes();
    const auto segments = service.diarize(file);
    const std::size_t after = allocatedBytes();
    ASSERT_EQ(speakersInOrder(segments).size(), 2u);
    // What the interpreter kept for reuse (the storage of the pass's largest results) is handed
    // back; so what stays allocated is what the models held before, give or take a little.
    EXPECT_EQ(platform::ml::recycledBytesHeld(), 0u);
    constexpr std::size_t kSlack = std::size_t{1} << 20;
    // The product kernels' per-thread packing space, which the next pass packs into again.
    const std::size_t panels = platform::ml::packedPanelBytesHeld();
    EXPECT_LE(after, before + kSlack + panels)
        << "before " << before << " bytes, after " << after << ", packing space " << panels;
}

// Without models on disk, a preload that cannot reach the hub is how a new computer starts
// offline: one notice, no error; a hub that answers and has none is a failure. Either way one
// line says it, with nothing of the audio package beside it at notice level or above, nor on
// standard error.
TEST_F(OfflineSpeakerDiarizationServiceTest, APreloadWithoutModelsSaysOnceWhyAtItsLevel) {
    const platform::hub::testing::FakeHubServer empty;
    const struct {
        const char* name;
        std::string hub;
        platform::system::LogLevel level;
        const char* line;
    } cases[] = {
        {"nothing listens", unreachableHub, platform::system::LogLevel::notice,
         "[OfflineDiarization] models not on disk and the model hub out of reach; the next relabelling "
         "tries again: Request to "},
        {"the hub has no such models", empty.endpoint(), platform::system::LogLevel::error,
         "[OfflineDiarization] preload failed: "},
    };
    const AudioPackageLogRoute route;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnvironmentVariable hub("REGISTRY_URL", c.hub);
        OfflineSpeakerDiarizationService service;
        platform::system::LogCapture log;
        ::testing::internal::CaptureStderr();
        service.preload();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // The package's steps are told at info level and below, as on every start.
        std::vector<platform::system::LogRecord> told;
        for (const auto& record : log.records()) {
            if (record.level >= platform::system::LogLevel::notice) told.push_back(record);
        }
        ASSERT_EQ(told.size(), 1u) << (told.empty() ? "" : told.front().message + " …");
        EXPECT_EQ(told[0].level, c.level);
        EXPECT_TRUE(told[0].message.starts_with(c.line)) << told[0].message;
    }
}

TEST_F(OfflineSpeakerDiarizationServiceTest, FailuresSayWhatWasMissing) {
    OfflineSpeakerDiarizationService service;
    const auto noModels = platform::testing::thrown<Error>([&] { (void)service.diarize(twoVoiceFile()); });
    ASSERT_TRUE(noModels);
    EXPECT_EQ(noModels->kind(), Error::Kind::modelLoadFailed);
    EXPECT_EQ(noModels->description(), "オフライン話者識別モデルのロードに失敗: models not available");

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

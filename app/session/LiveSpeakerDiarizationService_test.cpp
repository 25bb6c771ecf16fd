// The live speaker labels on scripted diarizer timelines: which speaker a window gives, how
// labels are handed out and kept, the session cycle, and the worker that keeps capture from
// waiting for the model.

#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/testing/ScriptedDiarizer.hpp"
#include "app/testing/QtTesting.hpp"
#include "app/transcripts/testing/TranscriptTestSupport.hpp"
#include "audio/foundation/hub/MLModelConfigurationUtils.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "audio/testing/SortformerFixtureModels.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDiarizer;
using Segment = ScriptedDiarizer::Segment;

constexpr int64_t kBlockSamples = 7'680; // 0.48 s: six frames of 80 ms

class LiveSpeakerDiarizationServiceTest : public ::testing::Test {
protected:
    // Starts a session whose diarizer shows `segments` once the first block has been through it.
    void startWith(std::vector<Segment> segments) {
        service->start("相手");
        diarizer = made.latest();
        ASSERT_TRUE(diarizer);
        diarizer->script(std::move(segments));
        feed(1);
    }

    void feed(int blocks) {
        const std::vector<float> block(kBlockSamples, 0.1f);
        for (int i = 0; i < blocks; ++i) service->addAudio(block, kSpeechSampleRate);
        service->drain();
    }

    std::optional<std::string> query(std::optional<std::string> previous, double start, double end) {
        return service->dominantSpeakerLabel(previous, start, end);
    }

    testing::ScriptedDiarizers made;
    std::unique_ptr<LiveSpeakerDiarizationService> service =
        std::make_unique<LiveSpeakerDiarizationService>(made.diarizers());
    std::shared_ptr<ScriptedDiarizer> diarizer;
};

TEST_F(LiveSpeakerDiarizationServiceTest, TheDominantSpeakerOfAWindow) {
    struct Query {
        std::optional<std::string> previous;
        double start;
        double end;
        std::optional<std::string> label;
    };
    const struct {
        const char* name;
        std::vector<Segment> segments;
        std::vector<Query> queries; // in order, in one session
    } cases[] = {
        {"later seconds weigh more; labels go in the order speakers first win",
         // One second each at the two ends of a 7.5-second window: about 1.07 against 1.93.
         {{.slot = 0, .startFrame = 0, .endFrame = 12}, {.slot = 3, .startFrame = 81, .endFrame = 93}},
         {{std::nullopt, 0.0, 7.5, "相手 A"},
          {std::nullopt, 0.0, 1.0, "相手 B"},
          {std::nullopt, 6.5, 7.5, "相手 A"}}},
        {"the previous speaker stays within 30 % of the top",
         // Centred on 4 s: 38 frames against 50 (0.24 behind), and a lone early turn of slot 0.
         {{.slot = 0, .startFrame = 31, .endFrame = 69},
          {.slot = 1, .startFrame = 25, .endFrame = 75},
          {.slot = 0, .startFrame = 150, .endFrame = 160}},
         {{std::nullopt, 12.0, 12.8, "相手 A"},
          {"相手 A", 0.0, 8.0, "相手 A"},
          {std::nullopt, 0.0, 8.0, "相手 B"},
          {"相手 Z", 0.0, 8.0, "相手 B"}}},
        {"the previous speaker gives way 40 % behind the top",
         {{.slot = 0, .startFrame = 35, .endFrame = 65},
          {.slot = 1, .startFrame = 25, .endFrame = 75},
          {.slot = 0, .startFrame = 150, .endFrame = 160}},
         {{std::nullopt, 12.0, 12.8, "相手 A"}, {"相手 A", 0.0, 8.0, "相手 B"}}},
        {"only finalized segments count",
         {{.slot = 0, .startFrame = 0, .endFrame = 50, .finalized = false}},
         {{std::nullopt, 0.0, 7.5, std::nullopt}}},
        {"an empty or reversed window gives nothing",
         {{.slot = 0, .startFrame = 0, .endFrame = 50}},
         {{std::nullopt, 2.0, 2.0, std::nullopt}, {std::nullopt, 3.0, 1.0, std::nullopt}}},
        {"a named speaker is shown by name and takes no letter",
         {{.slot = 2, .startFrame = 0, .endFrame = 20, .name = "山田"},
          {.slot = 1, .startFrame = 40, .endFrame = 60}},
         {{std::nullopt, 0.0, 1.6, "山田"},
          {std::nullopt, 3.2, 4.8, "相手 A"},
          {"山田", 0.0, 4.8, "相手 A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startWith(c.segments));
        for (const auto& q : c.queries) {
            SCOPED_TRACE(std::to_string(q.start) + "-" + std::to_string(q.end));
            EXPECT_EQ(query(q.previous, q.start, q.end), q.label);
        }
        service->stop();
    }
}

TEST_F(LiveSpeakerDiarizationServiceTest, LabelsRunFromAToHThenByNumberAndRenamesReachTheMap) {
    service->start("相手");
    std::vector<std::string> labels;
    for (int i = 9; i >= 0; --i)
        labels.push_back(service->labelForSpeakerKey("Speaker " + std::to_string(i)));
    labels.push_back(service->labelForSpeakerKey("Speaker 9")); // kept
    EXPECT_EQ(labels, (std::vector<std::string>{"相手 A", "相手 B", "相手 C", "相手 D", "相手 E", "相手 F",
                                                "相手 G", "相手 H", "相手 9", "相手 10", "相手 A"}));
    service->stop();

    ASSERT_NO_FATAL_FAILURE(startWith(
        {{.slot = 1, .startFrame = 0, .endFrame = 25}, {.slot = 0, .startFrame = 50, .endFrame = 75}}));
    EXPECT_EQ(query(std::nullopt, 0.0, 2.0), "相手 A") << "labels begin again after a stop";
    service->renameLabel("相手 A", "司会");
    EXPECT_EQ(query(std::nullopt, 0.0, 2.0), "司会");
    // The previous label is compared with the new name: 司会 is 25 frames against 26.
    diarizer->script(
        {{.slot = 1, .startFrame = 0, .endFrame = 25}, {.slot = 0, .startFrame = 0, .endFrame = 26}});
    feed(1);
    EXPECT_EQ(query("司会", 0.0, 2.5), "司会");
    EXPECT_EQ(query(std::nullopt, 0.0, 2.5), "相手 B");
}

TEST_F(LiveSpeakerDiarizationServiceTest, WindowsEndAtTheSessionsAudioLessItsPauses) {
    service->start("相手");
    diarizer = made.latest();
    const auto at = std::chrono::system_clock::now();
    EXPECT_EQ(service->speakerLabel(at + 10s, std::nullopt, 7.5, {}), std::nullopt)
        << "before the first block";

    // Slot 0 speaks in seconds 4 to 6 of the audio.
    diarizer->script({{.slot = 0, .startFrame = 50, .endFrame = 75}});
    feed(1);
    const auto zero = *service->diarizeStartedWallClock();
    SessionAudioTimeline paused;
    paused.pausedSpans.push_back({.pausedAt = zero + 6s, .resumedAt = zero + 6s + 10min});
    const struct {
        const char* name;
        std::chrono::system_clock::time_point time;
        SessionAudioTimeline timeline;
        std::optional<std::string> label;
    } cases[] = {
        {"at the zero", zero, {}, std::nullopt},
        {"a window that would start before the zero starts at it", zero + 5s, {}, "相手 A"},
        {"the window holds the turn", zero + 6s, {}, "相手 A"},
        {"the turn has left the window", zero + 14s, {}, std::nullopt},
        {"after a ten-minute pause the audio before it is still near", zero + 6s + 10min + 2s, paused,
         "相手 A"},
        {"the same time without the pause is far from any turn", zero + 6s + 10min + 2s, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service->speakerLabel(c.time, std::nullopt, 7.5, c.timeline), c.label);
    }
}

TEST_F(LiveSpeakerDiarizationServiceTest, AStartWithoutAStopCountsFromTheNewSessionsFirstBlock) {
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    // Started again without a stop, as after a capture start that failed once audio had arrived.
    service->start("相手");
    diarizer = made.latest();
    EXPECT_FALSE(service->diarizeStartedWallClock()) << "the earlier session's zero";
    // Slot 0 speaks in seconds 4 to 6 of the new session's audio.
    diarizer->script({{.slot = 0, .startFrame = 50, .endFrame = 75}});
    const auto restartedAt = std::chrono::system_clock::now();
    feed(1);
    const auto started = service->diarizeStartedWallClock();
    ASSERT_TRUE(started);
    const auto zero = *started;
    EXPECT_GE(zero, restartedAt);
    EXPECT_EQ(service->speakerLabel(zero + 6s, std::nullopt, 7.5, {}), "相手 A");
}

TEST_F(LiveSpeakerDiarizationServiceTest, CaptureNeverWaitsForTheModelAndDroppedAudioKeepsTimesTrue) {
    service = std::make_unique<LiveSpeakerDiarizationService>(made.diarizers(), 1.0);
    service->start("相手");
    diarizer = made.latest();
    // The diarizer hears blocks 1, 2, 3 and 5: its frames 18 to 24 are the session's 24 to 30.
    diarizer->script({{.slot = 0, .startFrame = 18, .endFrame = 24}});
    diarizer->hold(true);

    platform::system::LogCapture log;
    const std::vector<float> block(kBlockSamples, 0.1f);
    service->addAudio(block, kSpeechSampleRate);
    ASSERT_TRUE(testing::waitUntil([&] { return diarizer->processCalls() == 1; }));
    // Block 1 is in the model; 2 and 3 wait; 4 would pass the one-second limit.
    for (int i = 2; i <= 4; ++i) service->addAudio(block, kSpeechSampleRate);
    EXPECT_EQ(query(std::nullopt, 0.0, 4.0), std::nullopt) << "the query does not wait for the step";
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[Diarization] addAudio dropped (diarizer behind) count=1"),
              messages.end());

    diarizer->hold(false);
    service->drain();
    feed(1); // block 5
    EXPECT_EQ(diarizer->samplesFed(), 4 * kBlockSamples);
    EXPECT_EQ(query(std::nullopt, 1.92, 2.40), "相手 A");
    EXPECT_EQ(query(std::nullopt, 1.44, 1.90), std::nullopt) << "block 4 was never heard";
}

// The output recorded went away for a while: the seconds it was gone pass in the session's audio,
// so the speakers after it are found at the times of their lines.
TEST_F(LiveSpeakerDiarizationServiceTest, SkippedSecondsKeepTheTimesOfLaterAudio) {
    service->start("相手");
    diarizer = made.latest();
    // The diarizer hears blocks 1, 2 and 5: its frames 12 to 18 are the session's 24 to 30.
    diarizer->script({{.slot = 0, .startFrame = 12, .endFrame = 18}});
    feed(2);
    service->skipAudio(2 * static_cast<double>(kBlockSamples) / kSpeechSampleRate);
    feed(1);
    EXPECT_EQ(diarizer->samplesFed(), 3 * kBlockSamples);
    EXPECT_EQ(query(std::nullopt, 1.92, 2.40), "相手 A");
    EXPECT_EQ(query(std::nullopt, 0.96, 1.44), std::nullopt) << "the gap was heard";
}

TEST_F(LiveSpeakerDiarizationServiceTest, SessionCycleAndModelLoads) {
    // Cold: without models the preload fails and so does a start.
    made.failLoads = true;
    platform::system::LogCapture log;
    service->preloadModels();
    EXPECT_FALSE(service->hasCachedModels());
    const auto failed = platform::testing::thrown<SpeakerDiarizationService::DiarizationError>(
        [&] { service->start("相手"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), SpeakerDiarizationService::DiarizationError::Kind::modelLoadFailed);
    EXPECT_EQ(failed->description(), "話者識別モデルのロードに失敗しました: no models here");
    const auto messages = log.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "[Diarization] preload failed: no models here"), 1)
        << "one line per failure";
    EXPECT_EQ(made.count(), 0u);
    // No diarizer yet: held for the session that a start will begin.
    service->addAudio(std::vector<float>(kBlockSamples, 0.1f), kSpeechSampleRate);

    // Warm: the preload keeps the models and prepares the next session's diarizer.
    made.failLoads = false;
    service->preloadModels();
    ASSERT_EQ(made.count(), 1u);
    const auto pending = made.latest();
    service->start("相手");
    EXPECT_EQ(made.count(), 1u) << "the start takes the pending diarizer";
    service->preloadModels(); // during a session: no pending diarizer
    EXPECT_EQ(made.count(), 1u);
    feed(1);
    EXPECT_EQ(pending->samplesFed(), 2 * kBlockSamples) << "the held block, then the new one";

    // A stop finalizes that diarizer and prepares the next; the models are loaded once.
    service->stop();
    EXPECT_EQ(pending->finalizeCalls(), 1);
    EXPECT_EQ(made.count(), 2u);
    EXPECT_EQ(made.loads, 3) << "two that failed, one that held";
    EXPECT_FALSE(service->diarizeStartedWallClock());
    service->stop(); // without a session: nothing to finalize
    EXPECT_EQ(made.latest()->finalizeCalls(), 0);
}

TEST_F(LiveSpeakerDiarizationServiceTest, AFailedBlockIsLostAndTheSessionGoesOn) {
    ASSERT_NO_FATAL_FAILURE(startWith({{.slot = 0, .startFrame = 6, .endFrame = 12}}));
    diarizer->failAddAudio(true);
    platform::system::LogCapture log;
    feed(1); // the session's seconds 0.48 to 0.96: never heard
    const auto messages = log.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "[Diarization] addAudio error: scripted audio failure"),
        messages.end());
    diarizer->failAddAudio(false);
    feed(1);
    EXPECT_EQ(query(std::nullopt, 0.96, 1.44), "相手 A");
    EXPECT_EQ(query(std::nullopt, 0.48, 0.94), std::nullopt);
}

TEST_F(LiveSpeakerDiarizationServiceTest, BlocksBeforeTheDiarizerIsReadyWaitForIt) {
    // Capture runs beside the start that makes the diarizer: its first blocks must not be lost.
    service = std::make_unique<LiveSpeakerDiarizationService>(made.diarizers(), 1.0);
    service->preloadModels(); // the diarizer that the start will take
    diarizer = made.latest();
    diarizer->script({{.slot = 0, .startFrame = 0, .endFrame = 6}});
    const std::vector<float> block(kBlockSamples, 0.1f);
    for (int i = 0; i < 3; ++i) service->addAudio(block, kSpeechSampleRate); // the third passes 1 s
    service->start("相手");
    ASSERT_EQ(made.latest(), diarizer);
    service->drain();
    feed(1);
    EXPECT_EQ(diarizer->samplesFed(), 3 * kBlockSamples) << "two held blocks and one after the start";
    // Second 0 is the first held block; the dropped third one keeps the fourth at its own time.
    EXPECT_EQ(query(std::nullopt, 0.0, 0.48), "相手 A");
    EXPECT_EQ(query(std::nullopt, 0.96, 1.44), std::nullopt);

    // A start that fails drops what it held; the next session starts clean.
    service->stop();
    made.failLoads = true;
    auto failing = std::make_unique<LiveSpeakerDiarizationService>(made.diarizers());
    failing->addAudio(block, kSpeechSampleRate);
    EXPECT_TRUE(platform::testing::thrown<SpeakerDiarizationService::DiarizationError>(
        [&] { failing->start("相手"); }));
    made.failLoads = false;
    failing->start("相手");
    failing->drain();
    EXPECT_EQ(made.latest()->samplesFed(), 0);
}

TEST_F(LiveSpeakerDiarizationServiceTest, AFailureOnEveryBlockIsLoggedOnceWithItsCount) {
    ASSERT_NO_FATAL_FAILURE(startWith({}));
    diarizer->failAddAudio(true);
    platform::system::LogCapture log;
    feed(5);
    diarizer->failAddAudio(false);
    feed(1);
    const auto messages = log.messages();
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "[Diarization] addAudio error: scripted audio failure"),
        1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "[Diarization] addAudio error: scripted audio failure (repeated 4 more times)"),
              1);
}

// Block and label-query lines come at every speaker turn and every line of a meeting: they are
// debug lines, which the log leaves out by default.
TEST_F(LiveSpeakerDiarizationServiceTest, BlocksAreLoggedWhenTheTimelineChangesNotPerBlock) {
    ASSERT_NO_FATAL_FAILURE(startWith({{.slot = 0, .startFrame = 0, .endFrame = 6}}));
    platform::system::LogCapture log;
    const auto lines = [&](std::string_view start) {
        int64_t count = 0;
        for (const auto& record : log.records()) {
            if (!record.message.starts_with(start)) continue;
            EXPECT_EQ(record.level, platform::system::LogLevel::debug) << record.message;
            ++count;
        }
        return count;
    };
    for (int i = 0; i < 150; ++i) feed(1); // the first five blocks are logged, then nothing changes
    EXPECT_EQ(lines("[Diarization] addAudio #"), 4) << "block 1 was fed before the capture";
    diarizer->script(
        {{.slot = 0, .startFrame = 0, .endFrame = 6}, {.slot = 1, .startFrame = 6, .endFrame = 12}});
    for (int i = 0; i < 150; ++i) feed(1);
    EXPECT_EQ(lines("[Diarization] addAudio #"), 5) << "one line for the second speaker";
    EXPECT_EQ(query(std::nullopt, 0.0, 1.0), "相手 A");
    EXPECT_EQ(lines("[Diarization] dominant query #"), 1);
}

// The models load from the package's folder on disk without the hub (here a port where nothing
// listens), or from the hub into that folder; the log says which. Taken from disk, no line of the
// load speaks of the hub.
TEST(LiveSpeakerDiarizationServiceModels, TheLogSaysWhetherTheModelsCameFromDiskOrTheHub) {
    platform::hub::testing::FakeHubServer hub;
    const platform::testing::TemporaryFolder served("sorabeni-sortformer-hub");
    const auto model = corvandeli::testing::writeSortformerFixtureModel(served.path());
    hub.addFolder(std::string(corvandeli::repoId(corvandeli::Repo::sortformer)), model.filename().string(),
                  model);
    const struct {
        const char* name;
        bool onDisk;
        const char* line;
    } cases[] = {
        {"on disk", true, "[Diarization] models loaded from disk: "},
        {"on the hub", false, "[Diarization] models downloaded from the model hub into "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::PinnedEnvironment pinned;
        const platform::testing::ScopedEnvironmentVariable registry(
            "REGISTRY_URL",
            c.onDisk ? "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort())
                     : hub.endpoint());
        const auto folder =
            corvandeli::MLModelConfigurationUtils::defaultModelsDirectory(corvandeli::Repo::sortformer);
        if (c.onDisk) static_cast<void>(corvandeli::testing::writeSortformerFixtureModel(folder));
        platform::system::LogCapture log;
        LiveSpeakerDiarizationService service;
        service.preloadModels();
        ASSERT_TRUE(service.hasCachedModels());
        std::vector<std::string> lines;
        for (const auto& message : log.messages()) {
            if (message.starts_with("[Diarization] models")) lines.push_back(message);
            if (!c.onDisk) continue;
            EXPECT_EQ(message.find("HuggingFace"), std::string::npos) << message;
        }
        EXPECT_EQ(lines,
                  (std::vector<std::string>{c.line + folder.string(), "[Diarization] models preloaded"}));
    }
}

} // namespace
} // namespace sorabeni

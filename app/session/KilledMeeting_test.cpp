// A meeting on the real parts (the on-device engine on the tiny fixture models, the transcript
// writer, the recording store, the live and offline speaker labels on their fixture models), run
// by the meeting driver in a child process and killed with SIGKILL at points it reports: during a
// backlog, during the recognition of one chunk, during the end of a meeting, during a relabelling,
// after a pause and during one, or once a meeting ended while paused. Then the next start, as the
// program makes it: every recorded second of each track is held by a line or named as
// untranscribed, and once transcribed from the recording every chunk has its line once, labelled
// when labels are on, each line where its audio is in the tracks; nothing temporary stays in the
// data folders.

#include "app/core/Tasks.hpp"
#include "app/session/AppState.hpp"
#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/testing/ScriptedDiarizer.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/RecordingMeta.hpp"
#include "app/transcripts/TranscriptClock.hpp"
#include "app/transcripts/TranscriptDisplayLines.hpp"
#include "app/transcripts/TranscriptDocument.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"
#include "app/transcripts/UntranscribedFilling.hpp"
#include "app/transcripts/testing/KilledSession.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::SessionFixture;
using testing::waitUntil;

constexpr int kChunks = 4; // per source, five seconds each
constexpr int kQuietMicrophoneChunk = 2;

std::vector<std::string> runAndKill(const std::vector<std::string>& arguments,
                                    const std::function<bool(const std::string&)>& killHere) {
    return testing::runDriverUntilKilled(MEETING_DRIVER, arguments, killHere);
}

double trackSeconds(const std::filesystem::path& track) {
    return platform::audio::decodeAudioFile(track, 16'000).durationSeconds();
}

// The lines of a transcript by track: the second of its track each is at, as the replay finds it,
// and its label.
struct TrackLines {
    std::multimap<double, std::string> system;
    std::multimap<double, std::string> mic;
};

class KilledMeetingTest : public SessionFixture {
protected:
    void SetUp() override {
        tools::writeWhisperFixture(models.path(), tools::FixtureSize::tiny);
        testing::writeDiarizerFixtureModelsWhereTheProgramLooks();
    }

    // The next start's services: the real engine, and with labels the real diarizers.
    AppStateServices nextStart(bool labels) {
        AppStateServices made = services();
        made.makeTranscriptionEngine = testing::engineOnModels(models.path());
        if (labels) {
            made.makeSpeakerDiarizationService = [] {
                return std::make_unique<LiveSpeakerDiarizationService>();
            };
            made.makeOfflineDiarizationService = [] {
                return std::make_unique<OfflineSpeakerDiarizationService>();
            };
        }
        return made;
    }

    // Through the meeting's start and pauses in `meta`, as the window's preview maps them.
    TrackLines linesOf(const std::filesystem::path& transcript, const RecordingMeta& meta) {
        TrackLines lines;
        const auto written = TranscriptDocument::parse(readTranscript(transcript)).lines;
        const auto shown = parseTranscriptDisplayLines(transcript, TranscriptClock::ofRecording(meta));
        EXPECT_EQ(shown.size(), written.size()) << "every line is shown, at its time";
        for (const auto& line : shown) {
            const std::string label = line.speakerLabel.value_or("");
            if (label == "transcript.untranscribedLabel") continue;
            (label == displayName(AudioSource::mic) ? lines.mic : lines.system)
                .emplace(recordingTrackSeconds(meta.pauses, line.offset), label);
        }
        return lines;
    }

    // No temporary copy of a write, no float file of a recording: nothing a kill left half done.
    void expectNoTemporaryFiles() {
        for (const auto& root : {recordingsFolder, outputFolder}) {
            std::error_code error;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
                const std::string name = entry.path().filename().string();
                EXPECT_FALSE(name.find(".tmp-") != std::string::npos || entry.path().extension() == ".caf")
                    << entry.path();
            }
        }
    }

    // `quietStart`: the first chunks of both sources that are silence (the driver's --quiet-start);
    // `ordered`: the live lines stand in time order on disk (corrections may land in any order);
    // `recovered`: told the meta the next start finished the recording with.
    void
    expectEverySecondOnceAfterTheNextStart(const std::string& id, bool closes, bool labels,
                                           int quietStart = 0, bool ordered = true,
                                           const std::function<void(const RecordingMeta&)>& recovered = {});
    // The next start before the model is there, with speaker labels and relabelling as given: the
    // recording of the session `id` is finished and what no line holds named.
    void startNextAndRecover(const std::string& id, bool labels, bool relabelling);
    // Runs the meeting driver on `kChunks` chunks with `options` until `killHere`; the session's
    // identifier (empty, with a failure added, when it did not run).
    std::string runMeetingAndKill(std::vector<std::string> options,
                                  const std::function<bool(const std::string&)>& killHere);

    platform::testing::TemporaryFolder models{"sorabeni-killed-models"};
    // The diarizers' fixture models are in the package's models folder (the pinned home's); the
    // model hub is a loopback port where nothing listens.
    testing::ScopedEnvironmentVariable registry{
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort())};
};

// What the next start makes of the session `id` that a kill left: before the model is there,
// every recorded second of each track is held by a line or named as untranscribed, and no line is
// named again; once the stretches are transcribed from the recording, every chunk has its line
// once (the other side's labelled when `labels`), and the two seconds a stop would have left uncut
// have theirs unless the meeting `closes`d; the lines stand in time order, whichever start filled
// them; nothing temporary stays.
void KilledMeetingTest::expectEverySecondOnceAfterTheNextStart(
    const std::string& id, bool closes, bool labels, int quietStart, bool ordered,
    const std::function<void(const RecordingMeta&)>& recovered) {
    const auto folder = recordingsFolder / id;
    const auto transcript = outputFolder / (id + "_transcript.md");

    ASSERT_NO_FATAL_FAILURE(startNextAndRecover(id, labels, labels));
    const auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
    if (recovered) recovered(meta);
    const double tracks[] = {trackSeconds(folder / "system.m4a"), trackSeconds(folder / "mic.m4a")};
    const double recorded = 5.0 * kChunks + (closes ? 0 : 2);
    EXPECT_NEAR(tracks[0], recorded, 0.01);
    EXPECT_NEAR(tracks[1], recorded, 0.01);
    std::vector<UntranscribedStretch> stretches;
    if (std::filesystem::exists(folder / kUntranscribedAudioFile)) {
        // A stretch whose filling a kill cut short is named by what that filling left when it
        // landed, else by itself.
        const auto document = TranscriptDocument::parse(readTranscript(transcript));
        const LineOrder order{.sessionStart = meta.startedAt,
                              .selfLabel = displayName(AudioSource::mic),
                              .namingLabel = "transcript.untranscribedLabel"};
        for (auto& stretch :
             decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile))
                 .stretches) {
            if (stretch.filled && fillLanded(stretch, *stretch.filled, document, order)) {
                stretches.insert(stretches.end(), stretch.filled->left.begin(), stretch.filled->left.end());
            } else {
                stretches.push_back(std::move(stretch));
            }
        }
    }
    const TrackLines before = linesOf(transcript, meta);
    for (const auto source : {AudioSource::system, AudioSource::mic}) {
        SCOPED_TRACE(source == AudioSource::system ? "system" : "mic");
        const auto& written = source == AudioSource::system ? before.system : before.mic;
        // Each line holds the five seconds before its time; a quiet chunk needs none.
        std::vector<std::pair<double, double>> held;
        for (const auto& [at, label] : written) held.emplace_back(at - 5, at);
        if (source == AudioSource::mic)
            held.emplace_back(5.0 * kQuietMicrophoneChunk, 5.0 * (kQuietMicrophoneChunk + 1));
        if (quietStart > 0) held.emplace_back(0, 5.0 * quietStart);
        for (const auto& stretch : stretches) {
            ASSERT_TRUE(stretch.source.has_value());
            if (*stretch.source != source) continue;
            for (const auto& [at, label] : written)
                EXPECT_FALSE(stretch.start < at - 0.01 && at - 5 + 0.01 < stretch.end)
                    << "the line at " << at << " s is named again in " << stretch.start << "–" << stretch.end
                    << "\n"
                    << readTranscript(transcript);
            held.emplace_back(stretch.start, stretch.end);
        }
        std::sort(held.begin(), held.end());
        double reached = 0;
        for (const auto& [from, to] : held) {
            EXPECT_LE(from, reached + 0.01) << "nothing holds " << reached << "–" << from << " s";
            reached = std::max(reached, to);
        }
        EXPECT_GE(reached, recorded - 0.01) << "nothing holds the end of the recording";
    }

    // The model loads: the stretches are transcribed from the recording, and relabelled.
    state->loadModel();
    ASSERT_TRUE(waitUntil(
        [&] {
            // With labels, the relabelling that follows the transcription from the recording
            // too: no line of the other side is left without its speaker.
            return !std::filesystem::exists(folder / kUntranscribedAudioFile) &&
                   !std::filesystem::exists(folder / "relabel.json") &&
                   !state->statusMessage().contains("transcribingUntranscribed") &&
                   state->rediarizingSessionIds().empty() &&
                   (!labels ||
                    readTranscript(transcript).find("(" + displayName(AudioSource::system) + ")") ==
                        std::string::npos);
        },
        60s))
        << readTranscript(transcript);
    waitForBackgroundWork();
    const std::string text = readTranscript(transcript);
    EXPECT_EQ(text.find("transcript.untranscribed"), std::string::npos) << text;
    const TrackLines after = linesOf(transcript, meta);
    for (const auto source : {AudioSource::system, AudioSource::mic}) {
        SCOPED_TRACE(source == AudioSource::system ? "system" : "mic");
        const auto& filled = source == AudioSource::system ? after.system : after.mic;
        std::size_t spoken = 0;
        for (int chunk = 0; chunk < kChunks; ++chunk) {
            const bool quiet =
                (source == AudioSource::mic && chunk == kQuietMicrophoneChunk) || chunk < quietStart;
            spoken += quiet ? 0 : 1;
            EXPECT_EQ(filled.count(5.0 * (chunk + 1)), quiet ? 0u : 1u) << "chunk " << chunk << "\n" << text;
        }
        // The two seconds a stop would have left uncut, transcribed from the recording: a line where
        // they end, as every chunk's where its audio ends.
        if (!closes) {
            EXPECT_EQ(filled.count(5.0 * kChunks + 2), 1u) << text;
        }
        EXPECT_EQ(filled.size(), (closes ? 0u : 1u) + spoken) << text;
        if (source == AudioSource::system && labels) {
            for (const auto& [at, label] : filled)
                EXPECT_TRUE(label.starts_with(displayName(AudioSource::system) + " ")) << at << " " << label;
        }
    }
    if (ordered) {
        // The meeting reads in time order: the lines filled from the recording stand among the
        // live ones, the tracks' lines interleaved, never in a block per track.
        const TranscriptClock clock(std::chrono::floor<std::chrono::seconds>(meta.startedAt));
        double reached = 0;
        for (const auto& line : TranscriptDocument::parse(text).lines) {
            const double at = clock.secondsSinceStart(line.timestamp).value_or(-1);
            EXPECT_GE(at, reached) << "[" << line.timestamp << "] steps back in time\n" << text;
            reached = std::max(reached, at);
        }
    }
    expectNoTemporaryFiles();

    state.reset();
    waitForBackgroundWork();
    std::filesystem::remove_all(recordingsFolder);
    std::filesystem::remove_all(outputFolder);
}

void KilledMeetingTest::startNextAndRecover(const std::string& id, bool labels, bool relabelling) {
    const auto folder = recordingsFolder / id;
    settings->setSpeakerDiarizationEnabled(labels);
    settings->setOfflineRediarizationEnabled(relabelling);
    state = std::make_unique<AppState>(nextStart(labels), environment());
    state->recoverUnfinishedRecordings();
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::filesystem::exists(folder / "meta.json") &&
                   !std::filesystem::exists(folder / kTranscribedAudioFile);
        },
        60s));
}

std::string KilledMeetingTest::runMeetingAndKill(std::vector<std::string> options,
                                                 const std::function<bool(const std::string&)>& killHere) {
    std::vector<std::string> arguments{recordingsFolder.string(), outputFolder.string(),
                                       models.path().string(), std::to_string(kChunks)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<std::string> reports;
    try {
        reports = runAndKill(arguments, killHere);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
        return {};
    }
    if (reports.empty() || !reports.front().starts_with("session ")) {
        ADD_FAILURE() << (reports.empty() ? "no report" : reports.front());
        return {};
    }
    return reports.front().substr(8);
}

TEST_F(KilledMeetingTest, EverySecondOfAMeetingKilledAnywhereEndsAsOneLineAfterTheNextStart) {
    std::mt19937 random(20250301);
    const auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    const int recognitions = 2 * kChunks;
    const int lines = recognitions - 1; // the quiet chunk has none
    enum class Killed { atLines, atBlock, atRelabelling };
    const struct {
        const char* name;
        bool stop;
        bool labels;
        int blockAt;
        Killed killed;
        int lines; // with Killed::atLines: killed once the window shows this many
    } cases[] = {
        {"during a backlog", false, true, recognitions, Killed::atLines, pick(1, lines - 2)},
        {"during the recognition of one chunk", false, false, pick(1, recognitions), Killed::atBlock, 0},
        {"during the end of a meeting", true, false, recognitions, Killed::atLines, pick(1, lines - 2)},
        {"during the end of a meeting, in one chunk's recognition", true, true, pick(1, recognitions),
         Killed::atBlock, 0},
        {"during the relabelling of a finished meeting", true, true, 0, Killed::atRelabelling, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (block at " + std::to_string(c.blockAt) + ", lines " +
                     std::to_string(c.lines) + ")");
        const bool closes = c.killed == Killed::atRelabelling; // the meeting ends before the kill
        std::vector<std::string> options;
        if (c.stop) options.emplace_back("--stop");
        if (!closes) options.emplace_back("--tail");
        if (c.labels) options.emplace_back("--labels");
        if (c.blockAt > 0) {
            options.emplace_back("--block-at");
            options.emplace_back(std::to_string(c.blockAt));
        }
        bool stopped = !c.stop;
        const std::string id = runMeetingAndKill(options, [&](const std::string& report) {
            if (report == "stopped") stopped = true;
            switch (c.killed) {
            case Killed::atLines:
                return stopped && report == "lines " + std::to_string(c.lines);
            case Killed::atBlock:
                return report == "blocked";
            case Killed::atRelabelling:
                return report == "relabelling";
            }
            return false;
        });
        ASSERT_FALSE(id.empty());
        expectEverySecondOnceAfterTheNextStart(id, closes, c.labels);
    }
}

// Signed in, each line is corrected by the backend, and one correction waits while the lines after
// it land: a kill then leaves lines out of order on disk. The next start names only the seconds
// whose line is missing, so no line comes twice.
TEST_F(KilledMeetingTest, LinesThatLandedOutOfOrderAreNotTranscribedAgain) {
    const int lines = 2 * kChunks - 1 - 1; // the quiet chunk has none, one correction waits
    const std::string id = runMeetingAndKill({"--signed-in", "--tail"}, [&](const std::string& report) {
        return report == "lines " + std::to_string(lines);
    });
    ASSERT_FALSE(id.empty());
    // The backend corrects the lines in any order: the live lines may stand out of time order.
    expectEverySecondOnceAfterTheNextStart(id, false, false, 0, false);
}

// A meeting begins quietly: killed while the first spoken chunk is recognised, its transcript was
// never made, and the record holds only the silent chunks, which wrote nothing. The next start
// takes it for a meeting killed before its first line, not for a transcript the user removed:
// it makes the transcript, names every second no line holds, and fills them.
TEST_F(KilledMeetingTest, AMeetingKilledInItsQuietStartIsTranscribedAtTheNextStart) {
    constexpr int kQuiet = 2;
    const std::string id = runMeetingAndKill(
        {"--tail", "--quiet-start", std::to_string(kQuiet), "--block-at", std::to_string(2 * kQuiet + 1)},
        [](const std::string& report) { return report == "blocked"; });
    ASSERT_FALSE(id.empty());
    const auto folder = recordingsFolder / id;
    ASSERT_FALSE(std::filesystem::exists(outputFolder / (id + "_transcript.md")));
    const auto record = decodeTranscribedAudio(platform::system::readFile(folder / kTranscribedAudioFile));
    EXPECT_EQ(record.system, 5.0 * kQuiet) << "the silent chunks are held";
    EXPECT_EQ(record.mic, 5.0 * kQuiet);
    EXPECT_FALSE(record.wroteLines());
    expectEverySecondOnceAfterTheNextStart(id, false, false, kQuiet);
}

// A meeting paused and resumed, or paused to its end, however that end came (a kill, the end
// button, quitting at once): the next start finishes its recording with the pauses it had, the one
// under way at the end among them, ended there, and the end a finish would have given it, so that
// the preview replays each line, the lines after the pause too, from where its audio is in the
// tracks, which hold no paused time.
TEST_F(KilledMeetingTest, AMeetingWithAPauseReplaysInStepWithItsLinesHoweverItEnds) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* killedAt;
        // The meeting ended before the kill, and with it its transcript: it recorded no tail.
        bool closes;
        double pausedAt; // seconds of the meeting
        // Where the pause ended: its resume, or the meeting's end; absent: a kill during it, so
        // it ends where the recording does.
        std::optional<double> pauseEnd;
        // Where the lines on disk when it was killed are in the tracks: each at the end of its
        // chunk's five seconds.
        std::vector<double> lines;
    } cases[] = {
        {"paused after two chunks for fifteen seconds, killed after the resume",
         {"--tail", "--pause", "2", "15"},
         "recognising 7",
         false,
         10,
         25,
         {5, 5, 10, 10, 15}},
        {"killed while paused",
         {"--tail", "--end-paused"},
         "recognising 5",
         false,
         22,
         std::nullopt,
         {5, 5, 10, 10}},
        {"ended while paused",
         {"--end-paused-for", "5", "--stop"},
         "recording saved",
         true,
         20,
         25,
         {5, 5, 10, 10, 15, 20, 20}},
        {"quit at once while paused",
         {"--tail", "--end-paused-for", "5", "--quit"},
         "quit",
         false,
         22,
         27,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            runMeetingAndKill(c.options, [&](const std::string& report) { return report == c.killedAt; });
        ASSERT_FALSE(id.empty());
        const auto transcript = outputFolder / (id + "_transcript.md");
        expectEverySecondOnceAfterTheNextStart(id, c.closes, false, 0, true, [&](const RecordingMeta& meta) {
            ASSERT_EQ(meta.pauses.size(), 1u);
            EXPECT_EQ(meta.pauses[0].start, c.pausedAt);
            EXPECT_EQ(meta.pauses[0].end, c.pauseEnd.value_or(meta.duration));
            // The driver's meeting runs ahead of the file system's clock: the tracks' end and the
            // pause's decide.
            const double recorded = 5.0 * kChunks + (c.closes ? 0 : 2);
            EXPECT_GE(meta.duration, recorded + (c.pauseEnd ? *c.pauseEnd - c.pausedAt : 0));
            std::vector<double> lines;
            for (const auto& line :
                 parseTranscriptDisplayLines(transcript, TranscriptClock::ofRecording(meta)))
                if (line.speakerLabel != "transcript.untranscribedLabel")
                    lines.push_back(recordingTrackSeconds(meta.pauses, line.offset));
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines, c.lines) << readTranscript(transcript);
        });
    }
}

// A recognition that fails is not silence: its seconds are named and transcribed from the
// recording at the next start, whether the meeting ended, was killed later, or the failure came
// in the next start's own transcription from the recording.
TEST_F(KilledMeetingTest, SecondsWhoseRecognitionFailedAreTranscribedAtTheNextStart) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* killedAt;
        bool closes;
    } cases[] = {
        {"in a meeting that ended", {"--stop", "--fail-at", "3"}, "closed", true},
        {"in a meeting killed later", {"--tail", "--fail-at", "2"}, "recognising 6", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            runMeetingAndKill(c.options, [&](const std::string& report) { return report == c.killedAt; });
        ASSERT_FALSE(id.empty());
        const std::string text = readTranscript(outputFolder / (id + "_transcript.md"));
        EXPECT_NE(text.find("(transcript.untranscribedLabel)"), std::string::npos) << "named\n" << text;
        expectEverySecondOnceAfterTheNextStart(id, c.closes, false);
    }
    // Killed in a backlog, then a start whose first recognition from the recording fails.
    const std::string id =
        runMeetingAndKill({"--tail"}, [&](const std::string& report) { return report == "lines 2"; });
    ASSERT_FALSE(id.empty());
    ASSERT_NO_THROW(runAndKill({"--fill", recordingsFolder.string(), outputFolder.string(),
                                models.path().string(), "--fail-at", "1"},
                               [](const std::string& report) { return report == "filling recorded"; }));
    const auto record = platform::system::readFile(recordingsFolder / id / kUntranscribedAudioFile);
    EXPECT_EQ(decodeUntranscribedAudio(record).stretches.size(), 1u)
        << "the failed chunk's seconds stay named\n"
        << record;
    expectEverySecondOnceAfterTheNextStart(id, false, false);
}

// The next start puts the lines transcribed from the recording into the transcript and then
// settles its record: killed between any two of those writes, the start after it neither loses a
// stretch nor puts its lines in twice, also when the user corrected and relabelled every line
// before it.
TEST_F(KilledMeetingTest, AStartKilledWhileItPutsInTheTranscribedLinesNeitherLosesNorRepeatsThem) {
    const struct {
        const char* step;
        bool labels;
        bool edited; // every line corrected, the other side's relabelled, after the kill
    } cases[] = {{"marked", false, false},
                 {"rewritten", true, false},
                 {"rewritten", false, true},
                 {"recorded", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.edited ? ", edited" : ""));
        std::vector<std::string> options{"--tail"};
        if (c.labels) options.emplace_back("--labels");
        const std::string id =
            runMeetingAndKill(options, [&](const std::string& report) { return report == "lines 3"; });
        ASSERT_FALSE(id.empty());
        std::vector<std::string> fill{
            "--fill", recordingsFolder.string(), outputFolder.string(), models.path().string(), "--hold-at",
            c.step};
        if (c.labels) fill.emplace_back("--labels");
        ASSERT_NO_THROW(runAndKill(
            fill, [&](const std::string& report) { return report == "filling " + std::string(c.step); }));
        if (c.edited) {
            const auto transcript = outputFolder / (id + "_transcript.md");
            auto document = TranscriptDocument::parse(platform::system::readFile(transcript));
            for (auto& line : document.lines) {
                if (line.label == "transcript.untranscribedLabel") continue;
                line.text += " (訂正)";
                if (line.label == displayName(AudioSource::system)) line.label += " A";
            }
            platform::system::writeFileAtomically(transcript, document.serialize());
        }
        expectEverySecondOnceAfterTheNextStart(id, false, c.labels);
    }
}

// The real engine on the fixture models whose recognitions from the `held`-th on wait until they
// are stopped: a quit then comes with the ones before handled and that one under way.
class HeldFromEngine : public TranscriptionEngine {
public:
    HeldFromEngine(const std::filesystem::path& models, int held)
        : TranscriptionEngine(testing::pipelineOnModels(models)), held_(held) {}

    [[nodiscard]] Recognition recognize(std::span<const float> samples, std::string_view language,
                                        std::stop_token stop) override {
        if (++calls_ < held_) return TranscriptionEngine::recognize(samples, language, std::move(stop));
        testing::waitUntilStopped(stop);
        return {};
    }
    [[nodiscard]] int calls() const { return calls_; }

private:
    const int held_;
    std::atomic<int> calls_ = 0;
};

// The chunks of five seconds that the stretches of a folder's record are cut into.
std::size_t chunksNamed(const std::filesystem::path& folder) {
    std::size_t chunks = 0;
    for (const auto& stretch :
         decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile)).stretches)
        chunks += static_cast<std::size_t>(std::ceil((stretch.end - stretch.start) / 5.0 - 1e-6));
    return chunks;
}

// A quit while the next start transcribes a meeting's stretches from its recording, after some of
// their chunks: the lines of those go into the transcript in their places within the quit, the
// record names only the rest, and the start after it transcribes that rest, every chunk's line
// once, whichever way the program was asked to end. The log says what is left, the chunks
// recognised and the lines written, once the rewrite has landed.
TEST_F(KilledMeetingTest, AQuitDuringTheTranscriptionFromTheRecordingKeepsTheLinesItFinished) {
    const struct {
        const char* name;
        std::function<void(AppState&)> quit;
    } cases[] = {
        {"a quit",
         [](AppState& state) {
             state.leaveRecordingWorkToNextStart();
             state.leaveUntranscribedAudioToNextStart();
         }},
        {"a quit at once", [](AppState& state) { state.finishSessionsNow(); }},
    };
    constexpr int kRecognised = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            runMeetingAndKill({"--tail"}, [](const std::string& report) { return report == "lines 2"; });
        ASSERT_FALSE(id.empty());
        const auto folder = recordingsFolder / id;
        const auto transcript = outputFolder / (id + "_transcript.md");
        HeldFromEngine* engine = nullptr;
        platform::system::LogCapture log;
        const auto carriedOver = [&log] {
            for (const auto& message : log.messages())
                if (message.find("次回の起動に持ち越し: 残り") != std::string::npos) return message;
            return std::string();
        };
        std::atomic<bool> loggedBeforeTheRewrite = false;
        auto made = nextStart(false);
        made.fillingStep = [&](std::string_view step) {
            if (step == "marked" && !carriedOver().empty()) loggedBeforeTheRewrite = true;
        };
        made.makeTranscriptionEngine = [&] {
            auto held = std::make_unique<HeldFromEngine>(models.path(), kRecognised + 1);
            engine = held.get();
            return held;
        };
        settings->setSpeakerDiarizationEnabled(false);
        settings->setOfflineRediarizationEnabled(false);
        state = std::make_unique<AppState>(std::move(made), environment());
        state->recoverUnfinishedRecordings();
        ASSERT_TRUE(waitUntil([&] {
            return std::filesystem::exists(folder / kUntranscribedAudioFile) &&
                   !std::filesystem::exists(folder / kTranscribedAudioFile);
        }));
        const std::size_t named = chunksNamed(folder);
        ASSERT_GT(named, static_cast<std::size_t>(kRecognised) + 1);
        const auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
        const TrackLines before = linesOf(transcript, meta);

        // The next chunk is asked for once the one before is handled.
        state->loadModel();
        ASSERT_TRUE(waitUntil([&] { return engine != nullptr && engine->calls() == kRecognised + 1; }));
        c.quit(*state);
        // What main does once the event loop has ended.
        finishBackgroundTasks();
        const TrackLines after = linesOf(transcript, meta);
        EXPECT_EQ(named - chunksNamed(folder), static_cast<std::size_t>(kRecognised))
            << "only the chunks not recognised stay named\n"
            << readTranscript(transcript);
        // The microphone's quiet chunk may be among those recognised: it has no line.
        const auto written =
            after.system.size() + after.mic.size() - before.system.size() - before.mic.size();
        EXPECT_GE(written, static_cast<std::size_t>(kRecognised) - 1) << readTranscript(transcript);
        EXPECT_LE(written, static_cast<std::size_t>(kRecognised)) << readTranscript(transcript);
        EXPECT_FALSE(loggedBeforeTheRewrite);
        EXPECT_NE(carriedOver().find("残り " + std::to_string(named - kRecognised) + " 件 (認識した " +
                                     std::to_string(kRecognised) + " 件から " + std::to_string(written) +
                                     " 行を書き込み)"),
                  std::string::npos)
            << carriedOver();
        state.reset();
        waitForBackgroundWork();

        expectEverySecondOnceAfterTheNextStart(id, false, false);
    }
}

// One voice on the other side, the meeting killed in its backlog with speaker labels on: at the
// next start the lines transcribed from the recording take the letter of that one speaker, as its
// live lines do, whether relabelling after the meeting is on or off, and also when the program
// ends before it labels them.
TEST_F(KilledMeetingTest, LinesTranscribedFromARecordingOfOneVoiceTakeItsLetter) {
    const std::string others = displayName(AudioSource::system);
    const struct {
        const char* name;
        bool relabelling;
        bool endsFirst;
    } cases[] = {
        {"relabelling on", true, false},
        {"relabelling off", false, false},
        {"relabelling off, the program ends before the labels", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            runMeetingAndKill({"--tail", "--labels", "--one-voice"},
                              [](const std::string& report) { return report == "lines 4"; });
        ASSERT_FALSE(id.empty());
        const auto folder = recordingsFolder / id;
        const auto transcript = outputFolder / (id + "_transcript.md");
        ASSERT_NO_FATAL_FAILURE(startNextAndRecover(id, true, c.relabelling));
        // The live lines carry the one speaker's letter, as the live labels write it: the driver's
        // live diarizer had named nobody yet when it was killed.
        ASSERT_EQ(queues.rewriteWithHeldLines(transcript,
                                              [&](TranscriptDocument& document) {
                                                  for (auto& line : document.lines)
                                                      if (line.label == others) line.label = others + " A";
                                                  return true;
                                              }),
                  TranscriptFileQueues::RewriteOutcome::written);
        const auto filled = [&] {
            return !std::filesystem::exists(folder / kUntranscribedAudioFile) &&
                   !state->statusMessage().contains("transcribingUntranscribed");
        };
        if (c.endsFirst) {
            // The recording is finished and named: the program's end leaves only the labels.
            state->leaveRecordingWorkToNextStart();
            state->loadModel();
            ASSERT_TRUE(
                waitUntil([&] { return filled() && std::filesystem::exists(folder / "relabel.json"); }, 60s))
                << readTranscript(transcript);
            waitForBackgroundWork();
            EXPECT_NE(readTranscript(transcript).find("(" + others + ")"), std::string::npos)
                << "labelled before the program's end";
            state.reset();
            waitForBackgroundWork();
            state = std::make_unique<AppState>(nextStart(true), environment());
            state->recoverUnfinishedRecordings();
        } else {
            state->loadModel();
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                return filled() && !std::filesystem::exists(folder / "relabel.json") &&
                       state->rediarizingSessionIds().empty() &&
                       readTranscript(transcript).find("(" + others + ")") == std::string::npos;
            },
            60s))
            << readTranscript(transcript);
        waitForBackgroundWork();
        const auto meta = decodeRecordingMeta(platform::system::readFile(folder / "meta.json"));
        const TrackLines lines = linesOf(transcript, meta);
        EXPECT_EQ(lines.system.size(), kChunks + 1u) << readTranscript(transcript);
        for (const auto& [at, label] : lines.system) EXPECT_EQ(label, others + " A") << at << " s";

        state.reset();
        waitForBackgroundWork();
        std::filesystem::remove_all(recordingsFolder);
        std::filesystem::remove_all(outputFolder);
    }
}

} // namespace
} // namespace sorabeni

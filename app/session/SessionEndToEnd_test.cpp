// A meeting from start to stop on the real parts: the on-device engine on a tiny model set,
// the transcript writer, the recording store and the backend clients (against a fake backend).
// Audio comes through the capture stand-in with fixed chunk times, compared to a golden file,
// and once through the sound server's virtual devices.

#include "app/session/AppState.hpp"
#include "app/session/LiveAudioCaptureManager.hpp"
#include "app/session/LiveSpeakerDiarizationService.hpp"
#include "app/session/OfflineSpeakerDiarizationService.hpp"
#include "app/session/TranscriptionEngine.hpp"
#include "app/session/testing/ScriptedDiarizer.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/session/testing/TwoVoiceTones.hpp"
#include "app/transcripts/TextSupport.hpp"
#include "app/transcripts/TranscriptHistory.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"
#include "app/transcripts/testing/KilledSession.hpp"
#include "audio/foundation/arrays/MLArrayCache.hpp"
#include "platform/audio/AudioDecoder.hpp"
#include "platform/audio/SampleRate.hpp"
#include "platform/audio/testing/PulseCaptureTestDaemon.hpp"
#include "platform/audio/testing/RisingTone.hpp"
#include "platform/system/DateFormatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"
#include "speech/config/VelonskritConfig.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::PinnedEnvironment;
using testing::SessionFixture;
using testing::tone;
using testing::waitUntil;

// What the tiny model set recognises in any audio, as the engine hands it on.
const std::string kRecognised = std::string(tools::kFixtureTranscript).substr(1);

std::filesystem::path testdata() {
    const char* folder = std::getenv("SORABENI_TESTDATA");
    return folder == nullptr ? std::filesystem::path("testdata") : std::filesystem::path(folder);
}

// The golden file with "{system}" and "{mic}" replaced by the names the sources are shown with,
// which come from the catalogue.
std::string golden(const std::string& name) {
    std::string text = platform::system::readFile(testdata() / name);
    const std::pair<std::string, std::string> names[] = {{"{system}", displayName(AudioSource::system)},
                                                         {"{mic}", displayName(AudioSource::mic)}};
    for (const auto& [placeholder, shown] : names) {
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + shown.size())) {
            text.replace(at, placeholder.size(), shown);
        }
    }
    return text;
}

// Where a slow engine's recognitions wait: closed until the test opens it; a recognition asked to
// stop (as a quit asks) leaves without waiting further. Shared by the test and the engine.
struct EngineGate {
    std::mutex mutex; // guards isOpen, passes and waiting
    std::condition_variable_any changed;
    bool isOpen = false;
    int passes = 0; // recognitions let through while closed
    int waiting = 0;

    void open() {
        {
            const std::scoped_lock lock(mutex);
            isOpen = true;
        }
        changed.notify_all();
    }
    // The next `count` recognitions go through while the gate is closed.
    void allow(int count) {
        {
            const std::scoped_lock lock(mutex);
            passes += count;
        }
        changed.notify_all();
    }
    // False when stopped first.
    bool pass(const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        if (!changed.wait(lock, stop, [&] { return isOpen || passes > 0; })) return false;
        if (!isOpen) --passes;
        return true;
    }
    int waitingCount() {
        const std::scoped_lock lock(mutex);
        return waiting;
    }
};

// The real engine on the fixture models, as slow as the gate makes it.
class GatedEngine : public TranscriptionEngine {
public:
    GatedEngine(PipelineFactory makePipeline, std::shared_ptr<EngineGate> gate)
        : TranscriptionEngine(std::move(makePipeline)), gate_(std::move(gate)) {}
    [[nodiscard]] Recognition recognize(std::span<const float> samples, std::string_view language,
                                        std::stop_token stop) override {
        if (!gate_->pass(stop)) return {};
        return TranscriptionEngine::recognize(samples, language, std::move(stop));
    }

private:
    std::shared_ptr<EngineGate> gate_;
};

// An offline service that finds two speakers in any file: the first five seconds, and the rest.
class TwoSpeakerOfflineService : public OfflineDiarizationService {
public:
    [[nodiscard]] std::vector<DiarizationSegment> diarize(const std::filesystem::path&,
                                                          std::stop_token) override {
        return {{"S1", 0.0, 6.0}, {"S2", 6.0, 60.0}};
    }
};

class SessionEndToEndTest : public SessionFixture {
protected:
    void SetUp() override { tools::writeWhisperFixture(models.path(), tools::FixtureSize::tiny); }

    // The fixture's services with the real engine, which takes its models from the temporary
    // folder instead of the model hub.
    AppStateServices servicesOnTheDevice() {
        AppStateServices made = services();
        made.makeTranscriptionEngine = testing::engineOnModels(models.path());
        return made;
    }

    // The same, capturing from the sound server's virtual devices (a test daemon must be running).
    AppStateServices servicesOnTheSoundServer() {
        AppStateServices made = servicesOnTheDevice();
        made.makeAudioCapturer = [] {
            return std::make_unique<LiveAudioCaptureManager>(makeSoundServerCaptureBackend());
        };
        return made;
    }

    // Starts a meeting and waits until it captures; `transcriptPath` is its transcript's.
    void startMeeting(std::filesystem::path& transcriptPath) {
        bool started = false;
        state->startCapture([&] { started = true; });
        ASSERT_TRUE(waitUntil([&] { return started; }));
        ASSERT_TRUE(state->isCapturing());
        transcriptPath = *state->transcriptWriter().filePath();
    }

    std::vector<AudioSource> lineSources() const {
        std::vector<AudioSource> sources;
        for (const auto& line : state->transcriptLines()) sources.push_back(line.source);
        return sources;
    }

    // Waits for the summary in the front matter, then returns the file.
    std::string summarisedTranscript(const std::filesystem::path& path) {
        std::string text;
        EXPECT_TRUE(waitUntil([&] {
            text = platform::system::readFile(path);
            return text.find("summary: ") != std::string::npos;
        })) << text;
        return text;
    }

    // Waits for the recording folder's metadata, which is written last.
    void expectRecordingFolder(const std::filesystem::path& transcriptPath) {
        const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(folder / "meta.json"); }, 60s));
        EXPECT_TRUE(std::filesystem::exists(folder / "mic.m4a"));
        EXPECT_TRUE(std::filesystem::exists(folder / "system.m4a"));
    }

    // The fixture's services with a slow engine on the device, held at `gate`.
    AppStateServices servicesWithASlowEngine(std::shared_ptr<EngineGate> gate) {
        AppStateServices made = services();
        made.makeTranscriptionEngine = [folder = models.path(), gate = std::move(gate)] {
            return std::make_unique<GatedEngine>(
                [folder](velonskrit::VelonskritConfig config, std::stop_token stop) {
                    config.modelFolder = folder.string();
                    config.load = false;
                    return TranscriptionEngine::makeVelonskritPipeline(config, std::move(stop));
                },
                gate);
        };
        return made;
    }

    // The transcript once its recording's untranscribed stretches are named and transcribed.
    std::string transcribedFromTheRecording(const std::filesystem::path& transcript,
                                            const std::filesystem::path& folder) {
        EXPECT_TRUE(waitUntil(
            [&] {
                return !std::filesystem::exists(folder / std::string(kTranscribedAudioFile)) &&
                       !std::filesystem::exists(folder / std::string(kUntranscribedAudioFile)) &&
                       !state->statusMessage().contains("transcribingUntranscribed");
            },
            120s));
        return readTranscript(transcript);
    }

    platform::testing::TemporaryFolder models{"sorabeni-session-models"};
};

TEST_F(SessionEndToEndTest, GeneratedAudioBecomesTheGoldenTranscriptARecordingAndASummary) {
    backend.reply("/summarize",
                  {.body = R"({"summary": "挨拶を交わした。次回は未定。", "actionItems": []})"});
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesOnTheDevice()));
    EXPECT_EQ(state->modelLoadStage(), "準備完了");
    EXPECT_EQ(state->modelLoadProgress(), 1.0);

    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcriptPath = *state->transcriptWriter().filePath();
    const auto speech = platform::testing::sineTone(440.0, 0.3, kSpeechSampleRate, 80'000);
    const std::vector<float> silence(80'000, 0.0f);
    ASSERT_TRUE(capture->deliver(speech, AudioSource::system, PinnedEnvironment::at(14, 0, 5)));
    ASSERT_TRUE(capture->deliver(speech, AudioSource::mic, PinnedEnvironment::at(14, 0, 5)));
    // Quiet: recognised as nothing, so no line; chunks are handled in order, so the line after
    // it proves it has been.
    ASSERT_TRUE(capture->deliver(silence, AudioSource::mic, PinnedEnvironment::at(14, 0, 9)));
    ASSERT_TRUE(capture->deliver(speech, AudioSource::system, PinnedEnvironment::at(14, 0, 9)));
    ASSERT_TRUE(waitForLines(3));
    EXPECT_EQ(lineTexts(), std::vector<std::string>(3, kRecognised));
    EXPECT_EQ(lineSources(), (std::vector{AudioSource::system, AudioSource::mic, AudioSource::system}));

    signIn(); // the account the summary is asked for
    state->stopCapture({});
    EXPECT_FALSE(state->isCapturing());
    EXPECT_EQ(state->transcriptLines().size(), 3u);

    EXPECT_EQ(summarisedTranscript(transcriptPath), golden("session_end_to_end.md"));
    expectRecordingFolder(transcriptPath);
}

TEST_F(SessionEndToEndTest, AudioFromTheSoundServerBecomesLines) {
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    backend.reply("/summarize", {.body = R"({"summary": "音声を確認した。", "actionItems": []})"});
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesOnTheSoundServer()));

    std::filesystem::path transcriptPath;
    ASSERT_NO_FATAL_FAILURE(startMeeting(transcriptPath));

    // Ten seconds into each device: at least one whole chunk of tone per source, whatever
    // silence the streams recorded before it began. The main loop keeps running meanwhile.
    std::jthread system([&] {
        EXPECT_EQ(daemon.play("meeting", platform::testing::sineTone(440.0, 0.3, 48'000, 480'000), 48'000, 1),
                  0);
    });
    std::jthread microphone([&] {
        EXPECT_EQ(
            daemon.play("micsink", platform::testing::sineTone(1'000.0, 0.3, 48'000, 480'000), 48'000, 1), 0);
    });
    const auto linesOf = [&](AudioSource source) {
        const auto sources = lineSources();
        return std::count(sources.begin(), sources.end(), source);
    };
    ASSERT_TRUE(
        waitUntil([&] { return linesOf(AudioSource::system) >= 1 && linesOf(AudioSource::mic) >= 1; }, 60s));
    system.join();
    microphone.join();
    signIn(); // the account the summary is asked for
    state->stopCapture({});

    // Times and the date are those of the run; everything else is fixed.
    const std::string text = summarisedTranscript(transcriptPath);
    const auto lines = splitAtLineFeeds(text);
    ASSERT_GE(lines.size(), 9u) << text;
    const std::string_view header[] = {"---", "", "type: meeting-transcript", "summary: \"音声を確認した\"",
                                       "---", "", "# Meeting Transcript",     ""};
    for (size_t i = 0; i < std::size(header); ++i) {
        if (i == 1) {
            EXPECT_TRUE(lines[i].starts_with("date: ") && lines[i].size() == 16) << lines[i];
        } else {
            EXPECT_EQ(lines[i], header[i]);
        }
    }
    // "[HH:mm:ss] (<label>) <text>": everything after the time is fixed.
    const std::string systemLine = "] (" + displayName(AudioSource::system) + ") " + kRecognised;
    const std::string micLine = "] (" + displayName(AudioSource::mic) + ") " + kRecognised;
    for (size_t i = std::size(header); i + 1 < lines.size(); ++i) {
        const std::string_view afterTime = lines[i].size() > 9 ? lines[i].substr(9) : std::string_view();
        EXPECT_TRUE(lines[i].starts_with("[") && (afterTime == systemLine || afterTime == micLine))
            << lines[i];
    }
    EXPECT_EQ(lines.back(), "");
    expectRecordingFolder(transcriptPath);
}

TEST_F(SessionEndToEndTest, TwoVoicesInTurnsAreLabelledLiveAndAgainFromTheRecording) {
    // The diarizers' fixture models in the package's models folder (the pinned home's); the model
    // hub is a loopback port where nothing listens.
    const testing::ScopedEnvironmentVariable registry(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    testing::writeDiarizerFixtureModelsWhereTheProgramLooks();
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    backend.reply("/summarize", {.body = R"({"summary": "二人が話した。", "actionItems": []})"});
    settings->setSpeakerDiarizationEnabled(true);
    settings->setOfflineRediarizationEnabled(true);
    AppStateServices made = servicesOnTheSoundServer();
    made.makeSpeakerDiarizationService = [] { return std::make_unique<LiveSpeakerDiarizationService>(); };
    made.makeOfflineDiarizationService = [] { return std::make_unique<OfflineSpeakerDiarizationService>(); };
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
    std::vector<AppEvent> events;
    QObject::connect(&eventBus, &EventBus::subject, state.get(),
                     [&](const AppEvent& event) { events.push_back(event); });
    std::vector<std::set<std::string>> idSets;
    QObject::connect(state.get(), &AppState::rediarizingSessionIdsChanged,
                     [&] { idSets.push_back(state->rediarizingSessionIds()); });

    state->preloadSpeakerDiarization();
    state->offlineDiarizationService().preload();
    ASSERT_TRUE(waitUntil([&] { return state->diarizationStatus() != DiarizationStatus::loading(); }));
    ASSERT_EQ(state->diarizationStatus(), DiarizationStatus::ready());

    std::filesystem::path transcriptPath;
    ASSERT_NO_FATAL_FAILURE(startMeeting(transcriptPath));
    using testing::ToneVoice;
    const auto voices = testing::twoVoiceTones(
        {{ToneVoice::low, 9}, {ToneVoice::high, 9}, {ToneVoice::low, 9}, {ToneVoice::silence, 3}}, 48'000);
    ASSERT_EQ(daemon.play("meeting", voices, 48'000, 1), 0);
    const auto systemLines = [&] {
        std::vector<TranscriptLine> lines;
        for (const auto& line : state->transcriptLines())
            if (line.source == AudioSource::system) lines.push_back(line);
        return lines;
    };
    ASSERT_TRUE(waitUntil([&] { return systemLines().size() >= 5; }, 60s));

    // Live: the first voice is "<others> A", the second "<others> B", and the labels follow the
    // turns.
    const std::string others = displayName(AudioSource::system);
    std::vector<std::string> runs;
    for (const auto& line : systemLines()) {
        if (line.speakerLabel && (runs.empty() || runs.back() != *line.speakerLabel))
            runs.push_back(*line.speakerLabel);
    }
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0], others + " A");
    EXPECT_EQ(runs[1], others + " B");
    if (runs.size() > 2) {
        EXPECT_EQ(runs[2], others + " A");
    }

    // The user names the first voice on every line; the name stays through the offline pass.
    state->renameSpeaker(others + " A", "司会", RenameScope::allWithSameLabel());
    signIn(); // the account the summary is asked for
    state->stopCapture({});
    const std::string id = sessionIdentifier(transcriptPath);
    ASSERT_TRUE(waitUntil([&] { return idSets.size() >= 2; }, 120s));
    EXPECT_EQ(idSets.front(), std::set<std::string>{id});
    EXPECT_TRUE(idSets.back().empty());
    EXPECT_NE(std::find(events.begin(), events.end(), AppEvent::historyInvalidated()), events.end());
    expectRecordingFolder(transcriptPath);

    // Every system line of the file carries the name or an offline speaker's label. The last may
    // keep the bare one: where the four-second cuts fall against the end of the last turn depends
    // on when the sound server began playing (and on any stall of a busy machine, which delays the
    // rest of the playback), so its chunk may hold only a sliver of that turn, too short for either
    // diarizer to find a turn there; a line no turn overlaps keeps its label.
    const std::string text = summarisedTranscript(transcriptPath);
    std::vector<std::string> labels;
    for (const auto& line : splitAtLineFeeds(text)) {
        TranscriptDocument::Line parsed;
        if (!parseTranscriptLine(line, parsed) || parsed.label == displayName(AudioSource::mic)) continue;
        labels.push_back(parsed.label);
    }
    ASSERT_FALSE(labels.empty()) << text;
    EXPECT_NE(std::find(labels.begin(), labels.end(), "司会"), labels.end()) << text;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i + 1 == labels.size() && labels[i] == others) continue;
        EXPECT_TRUE(labels[i] == "司会" || labels[i].starts_with(others + " ")) << labels[i] << "\n" << text;
    }
}

// The two streams of a capture run start and stop moments apart, once per start and resume; the
// tracks still end up one length, so replay and the offline labels keep one clock.
TEST_F(SessionEndToEndTest, TheTracksOfAPausedMeetingFromTheSoundServerKeepOneLength) {
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    backend.reply("/summarize", {.body = R"({"summary": "音声を確認した。", "actionItems": []})"});
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesOnTheSoundServer()));
    const auto playBoth = [&](int64_t frames) {
        std::jthread system([&] {
            EXPECT_EQ(
                daemon.play("meeting", platform::testing::sineTone(440.0, 0.3, 48'000, frames), 48'000, 1),
                0);
        });
        EXPECT_EQ(
            daemon.play("micsink", platform::testing::sineTone(1'000.0, 0.3, 48'000, frames), 48'000, 1), 0);
    };

    std::filesystem::path transcriptPath;
    ASSERT_NO_FATAL_FAILURE(startMeeting(transcriptPath));
    playBoth(336'000); // seven seconds: a line, so the recording is kept
    ASSERT_TRUE(waitUntil([&] { return !state->transcriptLines().empty(); }, 60s));
    state->pauseCapture();
    bool resumed = false;
    state->resumeCapture([&] { resumed = true; });
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    ASSERT_TRUE(state->isCapturing());
    playBoth(96'000);
    state->stopCapture({});
    expectRecordingFolder(transcriptPath);

    const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
    const auto mic = platform::audio::decodeAudioFile(folder / "mic.m4a");
    const auto system = platform::audio::decodeAudioFile(folder / "system.m4a");
    EXPECT_GT(system.samples.size(), 7u * 16'000u);
    EXPECT_EQ(mic.samples.size(), system.samples.size());
}

// A pause of half a second while a tone whose pitch tells its moment plays on both devices:
// each track holds what was played right after the resume, and every part of it lies where the
// session's clock less its pause says, so that a line's replay finds its audio. Streams opened
// anew at the resume missed the second or two before their first audio, with nothing to mark the
// hole, and everything after it lay that much early.
TEST_F(SessionEndToEndTest, TheAudioRightAfterAResumeIsInBothTracksOnTheSessionsClock) {
    platform::audio::testing::PulseCaptureTestDaemon daemon;
    backend.reply("/summarize", {.body = R"({"summary": "音声を確認した。", "actionItems": []})"});
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesOnTheSoundServer()));
    std::filesystem::path transcriptPath;
    ASSERT_NO_FATAL_FAILURE(startMeeting(transcriptPath));

    const platform::audio::testing::RisingTone tone;
    const auto played = tone.samples(48'000, 14 * 48'000);
    {
        std::jthread system([&] { EXPECT_EQ(daemon.play("meeting", played, 48'000, 1), 0); });
        std::jthread microphone([&] { EXPECT_EQ(daemon.play("micsink", played, 48'000, 1), 0); });
        // Five seconds of the tone make a chunk, so its line keeps the recording; the pause comes
        // in the middle of the tone.
        ASSERT_TRUE(
            waitUntil([&] { return state->pendingChunks() > 0 || !state->transcriptLines().empty(); }, 60s));
        state->pauseCapture();
        // Half a second: long enough for the sound server to render its outputs far ahead again,
        // which a stream opened anew would have to wait out.
        std::this_thread::sleep_for(500ms);
        bool resumed = false;
        state->resumeCapture([&] { resumed = true; });
        ASSERT_TRUE(waitUntil([&] { return resumed; }));
        ASSERT_TRUE(state->isCapturing());
    }
    ASSERT_TRUE(waitUntil([&] { return !state->transcriptLines().empty(); }, 60s));
    state->stopCapture({});
    expectRecordingFolder(transcriptPath);

    const auto folder = recordingsFolder / sessionIdentifier(transcriptPath);
    const auto pauses = decodeRecordingMeta(platform::system::readFile(folder / "meta.json")).pauses;
    ASSERT_EQ(pauses.size(), 1u);
    const double pausedOnTrack = recordingTrackSeconds(pauses, pauses[0].start);
    for (const char* track : {"system.m4a", "mic.m4a"}) {
        SCOPED_TRACE(track);
        const auto samples = platform::audio::decodeAudioFile(folder / track, 16'000).samples;
        // How far the session's clock is ahead of the tone at each tenth of a second of the track
        // that holds it, before the pause and after it: the same all along. The tracks begin with
        // the streams' first audio, which the sound server hands out up to two seconds after the
        // meeting's start, so the last seconds before the pause on the clock may hold what came
        // after it on the track.
        std::vector<double> leads[2];
        for (int64_t at = 0; at < std::ssize(samples); at += 1'600) {
            const auto moment = tone.momentAt(samples, 16'000, at);
            const double middle = (static_cast<double>(at) + 400.0) / 16'000;
            if (!moment || (middle > pausedOnTrack - 2.5 && middle < pausedOnTrack)) continue;
            leads[middle < pausedOnTrack ? 0 : 1].push_back(sessionSecondsOfTrack(pauses, middle) - *moment);
        }
        ASSERT_GE(leads[0].size(), 10u);
        ASSERT_GE(leads[1].size(), 20u);
        const auto [lowest, highest] = std::minmax_element(leads[0].begin(), leads[0].end());
        const auto [lowestAfter, highestAfter] = std::minmax_element(leads[1].begin(), leads[1].end());
        EXPECT_LT(std::max(*highest, *highestAfter) - std::min(*lowest, *lowestAfter), 0.4)
            << "the clock led the tone by " << *lowest << " to " << *highest << " s before the pause, by "
            << *lowestAfter << " to " << *highestAfter << " s after it";
    }
}

// With a slow engine, the user quits at once while chunks of both sources still wait, the other
// side's first one written already: the program ends without waiting for the engine, and the
// transcript names each track's own stretch. The next start names the rest of each track, up to
// the end of what was recorded (two seconds the stop left uncut), and transcribes every stretch
// from its own track in the naming lines' place: each line once, in time order, and with offline
// relabelling on the other side's lines get their speakers' letters.
TEST_F(SessionEndToEndTest, AQuitNowLeavesEachTracksRestToTheRecordingAndTheNextStartTranscribesItOnce) {
    const std::string others = displayName(AudioSource::system);
    const std::string self = displayName(AudioSource::mic);
    for (const bool relabelling : {false, true}) {
        SCOPED_TRACE(relabelling ? "relabelled" : "not relabelled");
        settings->setOfflineRediarizationEnabled(relabelling);
        const auto withSpeakers = [&](AppStateServices made) {
            if (relabelling)
                made.makeOfflineDiarizationService = [] {
                    return std::make_unique<TwoSpeakerOfflineService>();
                };
            return made;
        };
        const auto gate = std::make_shared<EngineGate>();
        gate->allow(1);
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(withSpeakers(servicesWithASlowEngine(gate))));
        startSession();
        const auto transcript = *state->transcriptWriter().filePath();
        const auto startedAt = *state->transcriptWriter().sessionStartedAt();
        const auto folder = recordingsFolder / sessionIdentifier(transcript);
        const auto speech = platform::testing::sineTone(440.0, 0.3, kSpeechSampleRate, 80'000);
        ASSERT_TRUE(capture->deliver(speech, AudioSource::system, startedAt + 5s));
        ASSERT_TRUE(waitForLines(1));
        ASSERT_TRUE(capture->deliver(speech, AudioSource::mic, startedAt + 5s));
        ASSERT_TRUE(capture->deliver(speech, AudioSource::system, startedAt + 10s));
        ASSERT_TRUE(capture->record(platform::testing::sineTone(440.0, 0.3, kSpeechSampleRate, 32'000),
                                    AudioSource::system));
        ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 2 && gate->waitingCount() == 2; }));
        state->stopCapture({});
        ASSERT_TRUE(state->isFinishingSession());

        state->finishSessionsNow();
        EXPECT_FALSE(state->isFinishingSession());
        EXPECT_TRUE(testing::endsWithoutWaiting(state, [&] { gate->open(); }))
            << "the program waited for the engine";
        waitForBackgroundWork();

        const platform::system::DateFormatter time("HH:mm:ss");
        const std::string header =
            "---\ndate: " + platform::system::DateFormatter("yyyy-MM-dd").string(startedAt) +
            "\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
        const auto naming = [&](std::chrono::system_clock::time_point at) {
            return "[" + time.string(at) + "] (transcript.untranscribedLabel) transcript.untranscribed";
        };
        const auto line = [&](std::chrono::system_clock::time_point at, const std::string& label) {
            return "[" + time.string(at) + "] (" + label + ") " + kRecognised + "\n";
        };
        // The other side's from the end of its written chunk to the end of its track, one's own
        // from the start.
        EXPECT_EQ(readTranscript(transcript), header + line(startedAt + 5s, others) + naming(startedAt + 5s) +
                                                  "\n" + naming(startedAt) + "\n");
        const auto record = decodeUntranscribedAudio(
            platform::system::readFile(folder / std::string(kUntranscribedAudioFile)));
        EXPECT_EQ(record.transcriptPath, transcript.string());
        EXPECT_EQ(record.stretches,
                  (std::vector<UntranscribedStretch>{
                      {.start = 5, .end = 12, .line = naming(startedAt + 5s), .source = AudioSource::system},
                      {.start = 0, .end = 5, .line = naming(startedAt), .source = AudioSource::mic}}));
        EXPECT_TRUE(backend.requests("/summarize").empty()) << "a quit now asks for no summary";

        // The next start, as the program's start-up task begins it.
        gate->open();
        state = std::make_unique<AppState>(withSpeakers(servicesWithASlowEngine(gate)), environment());
        state->loadModel();
        state->recoverUnfinishedRecordings();
        const std::string filled = transcribedFromTheRecording(transcript, folder);
        if (!relabelling) {
            // The last two seconds are a chunk of their own, its line where they end.
            EXPECT_EQ(filled, header + line(startedAt + 5s, others) + line(startedAt + 5s, self) +
                                  line(startedAt + 10s, others) + line(startedAt + 12s, others));
            continue;
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                return state->rediarizingSessionIds().empty() &&
                       !std::filesystem::exists(folder / "relabel.json") &&
                       readTranscript(transcript).find("(" + others + ")") == std::string::npos;
            },
            60s))
            << readTranscript(transcript);
        EXPECT_EQ(readTranscript(transcript),
                  header + line(startedAt + 5s, others + " A") + line(startedAt + 5s, self) +
                      line(startedAt + 10s, others + " B") + line(startedAt + 12s, others + " B"));
    }
}

// A meeting killed before its first line (a slow engine had recognised nothing yet) left a
// recording and no transcript: the next start gives it a transcript the history lists with its
// recording, and transcribes the recording into it.
TEST_F(SessionEndToEndTest, ARecordingKilledBeforeItsFirstLineGetsItsTranscript) {
    std::string id;
    ASSERT_NO_THROW(id = testing::killSessionWritesDriver(SESSION_WRITES_DRIVER, recordingsFolder,
                                                          outputFolder, 6, false));
    const auto folder = recordingsFolder / id;
    const auto transcript = outputFolder / (id + "_transcript.md");
    ASSERT_FALSE(std::filesystem::exists(transcript));

    // Before the model is there: the transcript is made and listed at once.
    state = std::make_unique<AppState>(servicesOnTheDevice(), environment());
    state->recoverUnfinishedRecordings();
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::filesystem::exists(folder / std::string(kUntranscribedAudioFile)) &&
                   std::filesystem::exists(transcript);
        },
        60s));
    const auto listed = TranscriptHistory::listTranscripts(outputFolder, recordingsFolder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, transcript.string());
    EXPECT_EQ(listed[0].recordingDir, folder.string());
    const std::string before = readTranscript(transcript);
    EXPECT_NE(before.find("(transcript.untranscribedLabel) transcript.untranscribed\n"), std::string::npos)
        << before;

    state->loadModel();
    const std::string text = transcribedFromTheRecording(transcript, folder);
    const auto document = TranscriptDocument::parse(text);
    ASSERT_GE(document.lines.size(), 2u) << text;
    for (const auto& line : document.lines) EXPECT_EQ(line.text, kRecognised) << text;
    EXPECT_EQ(text.find("untranscribed"), std::string::npos) << text;
}

} // namespace
} // namespace sorabeni

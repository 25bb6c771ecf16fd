#include "app/session/AppState.hpp"

#include "app/core/Tasks.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/UntranscribedAudio.hpp"
#include "platform/system/DateFormatter.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::PinnedEnvironment;
using testing::SessionFixture;
using testing::waitUntil;

std::vector<float> tone(double seconds) {
    return testing::tone(440.0, static_cast<int64_t>(seconds * 16'000), 16'000);
}

class UntranscribedTest : public SessionFixture {
protected:
    // What the folder's record of how far the transcript holds each track says; none without one.
    static std::optional<TranscribedAudio> coverageRecord(const std::filesystem::path& folder) {
        const auto file = folder / kTranscribedAudioFile;
        std::error_code error;
        if (!std::filesystem::exists(file, error)) return std::nullopt;
        try {
            return decodeTranscribedAudio(platform::system::readFile(file));
        } catch (const std::exception&) {
            return std::nullopt; // replaced while read
        }
    }

    static std::string header() {
        return "---\ndate: 2025-03-01\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
    }
    // A meeting of 14:00 recorded `micSeconds` and `systemSeconds` long whose transcript holds
    // only the naming line of its first `seconds` (of `source`, or of both tracks; from `from` on),
    // with its record, which holds the session's `pauses`.
    struct NamedStretch {
        std::filesystem::path folder;
        std::filesystem::path transcript;
        std::string naming;
    };
    NamedStretch recordNamedStretch(double micSeconds, double systemSeconds, double seconds,
                                    std::optional<AudioSource> source, double from = 0,
                                    std::vector<RecordingPause> pauses = {}) {
        const auto startedAt = PinnedEnvironment::at(14, 0, 0);
        NamedStretch made{.folder = testing::recordSession(recordingsFolder, "20250301_1400", startedAt,
                                                           micSeconds, systemSeconds),
                          .transcript = outputFolder / "20250301_1400_transcript.md",
                          .naming = "[14:00:00] (transcript.untranscribedLabel) transcript.untranscribed"};
        std::filesystem::create_directories(outputFolder);
        platform::system::writeFileAtomically(made.transcript, header() + made.naming + "\n");
        addUntranscribedAudio(
            made.folder,
            {.transcriptPath = made.transcript.string(),
             .startedAt = startedAt,
             .pauses = std::move(pauses),
             .stretches = {{.start = from, .end = seconds, .line = made.naming, .source = source}}});
        return made;
    }

    // The fixture's services with a scripted engine that answers every chunk with `text`, its
    // recognitions from the `heldFrom`-th on (none when 0) waiting until released; `engine`
    // points at it once made.
    AppStateServices servicesSaying(std::string text, std::size_t heldFrom = 0) {
        auto made = services();
        made.makeTranscriptionEngine = [this, text = std::move(text), heldFrom] {
            auto created = std::make_unique<testing::ScriptedTranscriptionEngine>();
            created->setOtherText(text);
            if (heldFrom > 0) created->holdRecognitionsFrom(heldFrom);
            engine = created.get();
            return created;
        };
        return made;
    }

    // The fixture's services with an engine of type `Engine` made of `args`; `engine` points at it
    // once made.
    template <class Engine, class... Args>
    AppStateServices servicesWithEngine(Engine*& engine, Args... args) {
        auto made = services();
        made.makeTranscriptionEngine = [&engine, args...] {
            auto created = std::make_unique<Engine>(args...);
            engine = created.get();
            return created;
        };
        return made;
    }

    // The header of a transcript of a session started at `startedAt`.
    static std::string headerOf(std::chrono::system_clock::time_point startedAt) {
        return "---\ndate: " + platform::system::DateFormatter("yyyy-MM-dd").string(startedAt) +
               "\ntype: meeting-transcript\n---\n\n# Meeting Transcript\n\n";
    }
};

// While the meeting runs, its recording folder says how far the transcript on disk holds each
// track: a chunk recognised as nothing counts as held, one still recognised does not; the pauses
// are kept with it. Once the transcript holds every chunk, the record goes.
TEST_F(UntranscribedTest, TheRecordingFolderSaysHowFarTheTranscriptHoldsEachTrackAsTheMeetingRuns) {
    ASSERT_NO_FATAL_FAILURE(makeLoadedState());
    engine->setText(1, "一つ目");
    engine->setText(3, "三つ目");
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcript = *state->transcriptWriter().filePath();
    const auto startedAt = *state->transcriptWriter().sessionStartedAt();
    const auto folder = recordingsFolder / sessionIdentifier(transcript);
    ASSERT_TRUE(waitUntil([&] { return coverageRecord(folder) == TranscribedAudio{.linesOnDisk = false}; }));

    deliver(1, AudioSource::system, startedAt + 5s);
    deliver(2, AudioSource::mic, startedAt + 5s); // recognised as nothing
    ASSERT_TRUE(waitUntil([&] {
        return coverageRecord(folder) == TranscribedAudio{.system = 5, .mic = 5, .linesOnDisk = true};
    })) << platform::system::readFile(folder / kTranscribedAudioFile);

    engine->holdRecognitions(true);
    deliver(3, AudioSource::system, startedAt + 10s);
    ASSERT_TRUE(waitUntil([&] { return engine->requests() == 3; }));
    state->pauseCapture();
    bool resumed = false;
    state->resumeCapture([&] { resumed = true; });
    ASSERT_TRUE(waitUntil([&] { return resumed; }));
    ASSERT_TRUE(waitUntil([&] {
        const auto record = coverageRecord(folder);
        return record && record->pauses.size() == 1;
    }));
    const auto record = coverageRecord(folder);
    EXPECT_EQ(record->system, 5) << "its third chunk is still recognised";
    EXPECT_EQ(record->mic, 5);
    EXPECT_EQ(record->writing, std::nullopt);

    engine->holdRecognitions(false);
    ASSERT_TRUE(waitForLines(2));
    ASSERT_TRUE(waitUntil([&] {
        const auto record = coverageRecord(folder);
        return record && record->system == 10;
    }));
    state->stopCapture({});
    ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder / kTranscribedAudioFile); }));
    EXPECT_EQ(readTranscript(transcript).find("transcript.untranscribed"), std::string::npos);
}

// Signed in, each line is corrected by the backend, and a correction may wait while the next
// chunk's line lands: the record holds exactly the chunks whose lines are on disk, and a quit at
// once names only the seconds without a line, so the next start puts no line in twice.
TEST_F(UntranscribedTest, LinesThatLandOutOfOrderAreHeldExactlyAndAQuitNamesOnlyWhatHasNoLine) {
    ASSERT_NO_FATAL_FAILURE(makeLoadedState());
    signIn();
    backend.queue("/correct", {{.hang = true}});
    backend.reply("/correct", {.body = R"({"corrected": "訂正済み"})"});
    engine->setText(1, "一つ目");
    engine->setText(2, "二つ目");
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcript = *state->transcriptWriter().filePath();
    const auto startedAt = *state->transcriptWriter().sessionStartedAt();
    const auto folder = recordingsFolder / sessionIdentifier(transcript);
    deliver(1, AudioSource::system, startedAt + 5s);
    // The main thread keeps running: the client reads the account's token there.
    ASSERT_TRUE(waitUntil([&] { return !backend.requests("/correct").empty(); }));
    deliver(2, AudioSource::system, startedAt + 10s);
    ASSERT_TRUE(waitForLines(1));
    ASSERT_TRUE(waitUntil([&] {
        return coverageRecord(folder) ==
               TranscribedAudio{.systemAlso = {{.start = 5, .end = 10}}, .linesOnDisk = true};
    })) << platform::system::readFile(folder / kTranscribedAudioFile);

    // The track goes on 2.34 s past its last chunk, as a stop leaves it.
    ASSERT_TRUE(capture->record(tone(2.34), AudioSource::system));
    state->stopCapture({});
    state->finishSessionsNow();
    const platform::system::DateFormatter time("HH:mm:ss");
    const std::string naming =
        "[" + time.string(startedAt) + "] (transcript.untranscribedLabel) transcript.untranscribed";
    const std::string namingTail =
        "[" + time.string(startedAt + 10s) + "] (transcript.untranscribedLabel) transcript.untranscribed";
    EXPECT_EQ(readTranscript(transcript), headerOf(startedAt) + "[" + time.string(startedAt + 10s) + "] (" +
                                              displayName(AudioSource::system) + ") 訂正済み\n" + naming +
                                              "\n" + namingTail + "\n");
    // The record holds the seconds exactly, to where the track ends: nothing past it.
    const auto record =
        decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
    ASSERT_EQ(record.stretches.size(), 2u);
    EXPECT_EQ(record.stretches[0],
              (UntranscribedStretch{.start = 0, .end = 5, .line = naming, .source = AudioSource::system}));
    EXPECT_EQ(record.stretches[1].start, 10);
    EXPECT_NEAR(record.stretches[1].end, 12.34, 1e-6);
    EXPECT_EQ(record.stretches[1].line, namingTail);
}

// A chunk whose recognition fails is not silence: its seconds are named in the transcript and the
// record at once, the meeting goes on, and when it ends the record of them stays for the next
// start to transcribe from the recording.
TEST_F(UntranscribedTest, AChunkWhoseRecognitionFailedIsNamedNotTakenForSilence) {
    ASSERT_NO_FATAL_FAILURE(makeLoadedState());
    engine->setText(1, "一つ目");
    engine->setFailing(2, true);
    engine->setText(3, "三つ目");
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto transcript = *state->transcriptWriter().filePath();
    const auto startedAt = *state->transcriptWriter().sessionStartedAt();
    const auto folder = recordingsFolder / sessionIdentifier(transcript);
    deliver(1, AudioSource::system, startedAt + 5s);
    deliver(2, AudioSource::system, startedAt + 10s);
    deliver(3, AudioSource::system, startedAt + 15s);
    ASSERT_TRUE(waitForLines(3));
    EXPECT_EQ(state->transcriptLines()[1].speakerLabel, "transcript.untranscribedLabel");
    ASSERT_TRUE(waitUntil([&] {
        return coverageRecord(folder) == TranscribedAudio{.system = 15, .linesOnDisk = true};
    })) << platform::system::readFile(folder / kTranscribedAudioFile);
    state->stopCapture({});
    ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder / kTranscribedAudioFile); }));
    const platform::system::DateFormatter time("HH:mm:ss");
    const std::string naming =
        "[" + time.string(startedAt + 5s) + "] (transcript.untranscribedLabel) transcript.untranscribed";
    const std::string others = displayName(AudioSource::system);
    EXPECT_EQ(readTranscript(transcript), headerOf(startedAt) + "[" + time.string(startedAt + 5s) + "] (" +
                                              others + ") 一つ目\n" + naming + "\n[" +
                                              time.string(startedAt + 15s) + "] (" + others + ") 三つ目\n");
    const auto record =
        decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
    EXPECT_EQ(record.stretches, (std::vector<UntranscribedStretch>{
                                    {.start = 5, .end = 10, .line = naming, .source = AudioSource::system}}));
}

// What a start finds of a meeting cut short (killed, crashed, quit at once): the recording, its
// transcript as far as it got, and the record of how far that holds each track. For each track
// it names, in the transcript and in the folder's record of untranscribed stretches, what no line
// holds up to the end of what was recorded (here 12 s of the other side, 10 s of one's own), at
// the time in the meeting where it begins.
TEST_F(UntranscribedTest, AMeetingCutShortIsNamedTrackByTrackFromWhereItsTranscriptEndsToTheRecordingsEnd) {
    state = std::make_unique<AppState>(services(), environment()); // no model: nothing is transcribed
    const auto bytes =
        static_cast<int64_t>(header().size() + std::string("[14:00:05] (").size() +
                             displayName(AudioSource::system).size() + std::string(") 一つ目\n").size());
    // A stretch of a track, and the second of the meeting its line is at.
    struct Named {
        double start;
        double end;
        AudioSource source;
        int at;
    };
    const auto system = AudioSource::system;
    const auto mic = AudioSource::mic;
    const struct {
        const char* name;
        bool transcript;
        TranscribedAudio record;
        std::vector<Named> named; // by a quit at once
        std::vector<Named> stretches;
        const char* cut; // the part of a line a kill cut inside its write, at the end of the file
        // The transcript's lines once named, in order: the line on disk (-1) and the stretches' by
        // their index, each in its time's place.
        std::vector<int> order;
    } cases[] = {
        {"lines on disk", true, {.system = 5, .mic = 10}, {}, {{5, 12, system, 5}}, nullptr, {-1, 0}},
        {"a write of lines that landed",
         true,
         {.system = 0, .mic = 5, .writing = TranscribedAudio::Write{.bytes = bytes, .system = 5, .mic = 10}},
         {},
         {{5, 12, system, 5}},
         nullptr,
         {-1, 0}},
        {"a write of lines that did not land",
         true,
         {.system = 0,
          .mic = 5,
          .writing = TranscribedAudio::Write{.bytes = bytes + 30, .system = 5, .mic = 10}},
         {},
         {{0, 12, system, 0}, {5, 10, mic, 5}},
         nullptr,
         {0, -1, 1}},
        {"a line cut inside its write",
         true,
         {.system = 5,
          .mic = 10,
          .writing = TranscribedAudio::Write{.bytes = bytes + 40, .from = bytes, .system = 10, .mic = 10}},
         {},
         {{5, 12, system, 5}},
         "[14:00:10] (相手) 二つ",
         {-1, 0}},
        {"lines beyond a line still recognised",
         true,
         {.system = 0, .mic = 10, .systemAlso = {{.start = 5, .end = 7}}},
         {},
         {{0, 5, system, 0}, {7, 12, system, 7}},
         nullptr,
         {0, -1, 1}},
        {"paused from the third second to the eighth",
         true,
         {.system = 5, .mic = 10, .pauses = {{.start = 3, .end = 8}}},
         {},
         {{5, 12, system, 10}},
         nullptr,
         {-1, 0}},
        {"stretches a quit named already",
         true,
         {.system = 5, .mic = 0},
         {{5, 10, system, 5}, {0, 6, mic, 0}},
         {{5, 10, system, 5}, {0, 6, mic, 0}, {10, 12, system, 10}, {6, 10, mic, 6}},
         nullptr,
         // Those named already stay where they stand; the new ones go after them, at their times.
         {-1, 0, 1, 3, 2}},
        {"no transcript yet", false, {}, {}, {{0, 12, system, 0}, {0, 10, mic, 0}}, nullptr, {0, 1}},
    };
    int minute = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mm = std::string(minute < 10 ? "0" : "") + std::to_string(minute);
        const std::string id = "20250301_14" + mm;
        const auto startedAt = PinnedEnvironment::at(14, minute++, 0);
        const auto transcript = outputFolder / (id + "_transcript.md");
        const auto folder = recordingsFolder / id;
        const std::string line = "[14:" + mm + ":05] (" + displayName(AudioSource::system) + ") 一つ目\n";
        const auto stretchesOf = [&](const std::vector<Named>& named) {
            std::vector<UntranscribedStretch> stretches;
            for (const auto& n : named) {
                const std::string second = std::string(n.at < 10 ? "0" : "") + std::to_string(n.at);
                stretches.push_back({.start = n.start,
                                     .end = n.end,
                                     .line = "[14:" + mm + ":" + second +
                                             "] (transcript.untranscribedLabel) transcript.untranscribed",
                                     .source = n.source});
            }
            return stretches;
        };
        std::filesystem::create_directories(outputFolder);
        std::string text = header() + line;
        for (const auto& stretch : stretchesOf(c.named)) text += stretch.line + "\n";
        if (c.cut) text += c.cut;
        if (c.transcript) platform::system::writeFileAtomically(transcript, text);
        {
            RecordingStorage left(recordingsFolder);
            left.startSession(id, startedAt, transcript.string());
            left.appendSamples(tone(10), AudioSource::mic);
            left.appendSamples(tone(12), AudioSource::system);
        }
        platform::system::writeFileAtomically(folder / kTranscribedAudioFile,
                                              encodeTranscribedAudio(c.record));
        if (!c.named.empty())
            addUntranscribedAudio(folder, {.transcriptPath = transcript.string(),
                                           .startedAt = startedAt,
                                           .pauses = {},
                                           .stretches = stretchesOf(c.named)});
        // A copy that a write of a record cut by the kill left.
        const auto leftOver = folder / ".relabel.json.tmp-0123456789abcdef";
        platform::system::writeFileAtomically(leftOver, "{}");

        state->recoverUnfinishedRecordings();
        ASSERT_TRUE(waitUntil([&] { return !std::filesystem::exists(folder / kTranscribedAudioFile); }, 60s));
        EXPECT_FALSE(std::filesystem::exists(leftOver));
        const auto expected = stretchesOf(c.stretches);
        const auto record =
            decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
        EXPECT_EQ(record.stretches, expected);
        EXPECT_EQ(record.transcriptPath, transcript.string());
        std::string named = header();
        for (const int index : c.order)
            named += index < 0 ? line : expected[static_cast<std::size_t>(index)].line + "\n";
        EXPECT_EQ(readTranscript(transcript), named);
    }
}

// Recognises nothing: the first recognition waits until let go, every later one until it is
// stopped (or all are let go, after a minute, so that a failing test still ends).
class SteppedEngine : public TranscriptionEngine {
public:
    void loadModel(const std::string&, ModelLoadProgressReporter, std::stop_token) override {}
    [[nodiscard]] Recognition recognize(std::span<const float>, std::string_view,
                                        std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        const int call = ++calls_;
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return all_ || (call == 1 && first_); });
        return {};
    }
    void letFirstGo() {
        {
            const std::scoped_lock lock(mutex_);
            first_ = true;
        }
        changed_.notify_all();
    }
    void letAllGo() {
        {
            const std::scoped_lock lock(mutex_);
            all_ = true;
        }
        changed_.notify_all();
    }
    [[nodiscard]] int calls() {
        const std::scoped_lock lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_; // guards every field
    std::condition_variable_any changed_;
    int calls_ = 0;
    bool first_ = false;
    bool all_ = false;
};

// Fails its first recognition; every later one is one line.
class FirstFailsEngine : public TranscriptionEngine {
public:
    void loadModel(const std::string&, ModelLoadProgressReporter, std::stop_token) override {}
    [[nodiscard]] Recognition recognize(std::span<const float>, std::string_view, std::stop_token) override {
        if (++calls_ == 1) return {.text = std::nullopt, .failure = "the first fails"};
        return {.text = "録音からの発言", .failure = std::nullopt};
    }

private:
    std::atomic<int> calls_ = 0;
};

// A stretch of an earlier version is of both tracks, cut into chunks of the same seconds on each:
// when the other side's chunk fails, only its seconds stay named, not those of one's own chunk,
// whose line is written (named again, it would come twice).
TEST_F(UntranscribedTest, AFailedChunkOfAStretchOfBothTracksNamesOnlyItsOwnTrackAgain) {
    const auto [folder, transcript, naming] = recordNamedStretch(5, 5, 5, std::nullopt);

    auto made = services();
    made.makeTranscriptionEngine = [] { return std::make_unique<FirstFailsEngine>(); };
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
    ASSERT_TRUE(waitUntil([&] {
        return readTranscript(transcript).find("録音からの発言") != std::string::npos &&
               !state->statusMessage().contains("transcribingUntranscribed");
    })) << readTranscript(transcript);
    waitForBackgroundWork();
    // The other side's chunk comes first, as a meeting's chunks arrive.
    const auto record =
        decodeUntranscribedAudio(platform::system::readFile(folder / kUntranscribedAudioFile));
    ASSERT_EQ(record.stretches.size(), 1u) << readTranscript(transcript);
    EXPECT_EQ(record.stretches[0].source, AudioSource::system);
    EXPECT_EQ(record.stretches[0].start, 0);
    EXPECT_EQ(record.stretches[0].end, 5);
    EXPECT_EQ(readTranscript(transcript), header() + record.stretches[0].line + "\n[14:00:05] (" +
                                              displayName(AudioSource::mic) + ") 録音からの発言\n");
}

// A result of the transcription from the recording that comes back while a quit at once ends the
// program starts no further recognition: the program's end does not wait for one.
TEST_F(UntranscribedTest, AResultHandledAfterAQuitNowStartsNoFurtherRecognition) {
    // A stretch of ten seconds of the other side: two chunks.
    const auto [folder, transcript, naming] = recordNamedStretch(0, 10, 10, AudioSource::system);

    SteppedEngine* stepped = nullptr;
    ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesWithEngine(stepped)));
    ASSERT_TRUE(waitUntil([&] { return stepped != nullptr && stepped->calls() == 1; }));
    // A meeting's chunk waits behind the stretch's first: once it is asked for, the first one's
    // result has been handed to the main thread.
    ASSERT_NO_FATAL_FAILURE(startSession());
    deliver(1, AudioSource::mic, std::chrono::system_clock::now());
    ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 1; }));
    state->stopCapture({});
    stepped->letFirstGo();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (stepped->calls() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(stepped->calls(), 2);

    state->finishSessionsNow();
    // The result arrives now, during the program's last events.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(testing::endsWithoutWaiting(state, [&] { stepped->letAllGo(); }))
        << "the program's end waited for a recognition started after the quit";
    EXPECT_TRUE(std::filesystem::exists(folder / kUntranscribedAudioFile)) << "left for the next start";
}

// Per call in turn: a failure, a line, or a wait until stopped; every call after the script waits.
class ScriptedFillEngine : public TranscriptionEngine {
public:
    enum class Answer { fail, line, hold };
    explicit ScriptedFillEngine(std::vector<Answer> script) : script_(std::move(script)) {}
    void loadModel(const std::string&, ModelLoadProgressReporter, std::stop_token) override {}
    [[nodiscard]] Recognition recognize(std::span<const float>, std::string_view,
                                        std::stop_token stop) override {
        const auto call = static_cast<std::size_t>(calls_++);
        const Answer answer = call < script_.size() ? script_[call] : Answer::hold;
        if (answer == Answer::fail) return {.text = std::nullopt, .failure = "scripted failure"};
        if (answer == Answer::line) return {.text = "録音からの発言", .failure = std::nullopt};
        testing::waitUntilStopped(stop);
        return {};
    }
    [[nodiscard]] int calls() const { return calls_; }

private:
    const std::vector<Answer> script_;
    std::atomic<int> calls_ = 0;
};

std::string joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages) text += message + "\n";
    return text;
}

bool logged(const platform::system::LogCapture& log, std::string_view text) {
    const auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.find(text) != std::string::npos; });
}

// A quit while a recording's stretch is transcribed: the log says which chunks failed and which
// were left untried, and never calls the untried ones failures.
TEST_F(UntranscribedTest, AQuitDuringTheFillingLogsTheChunksLeftApartFromThoseThatFailed) {
    using Answer = ScriptedFillEngine::Answer;
    const struct {
        const char* name;
        std::vector<Answer> script;
        const char* failedLine; // none: no chunk failed
        const char* quitLine;
    } cases[] = {
        {"none failed",
         {Answer::line, Answer::line},
         nullptr,
         "残り 2 件 (認識した 2 件から 2 行を書き込み)"},
        {"one failed",
         {Answer::fail, Answer::line},
         "できなかった区間を次回の起動に持ち越し: 1 件",
         "残り 3 件 (認識した 1 件から 1 行を書き込み)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Twenty seconds of the other side: four chunks, the third held until the quit.
        const auto [folder, transcript, naming] = recordNamedStretch(0, 20, 20, AudioSource::system);
        platform::system::LogCapture log;
        ScriptedFillEngine* engine = nullptr;
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesWithEngine(engine, c.script)));
        ASSERT_TRUE(waitUntil([&] { return engine != nullptr && engine->calls() == 3; }));
        state->finishSessionsNow();
        finishBackgroundTasks();
        EXPECT_TRUE(logged(log, c.quitLine)) << joined(log.messages());
        EXPECT_EQ(logged(log, "できなかった区間"), c.failedLine != nullptr) << joined(log.messages());
        if (c.failedLine != nullptr) {
            EXPECT_TRUE(logged(log, c.failedLine)) << joined(log.messages());
        }
        state.reset();
        waitForBackgroundWork();
        std::filesystem::remove_all(recordingsFolder);
        std::filesystem::remove_all(outputFolder);
    }
}

// A transcript the user removed before, or while, its stretches are transcribed from the recording
// takes nothing: removed before, none of its chunks is recognised; removed while one is, none
// after that one, so that a long recording does not keep the processor busy for nothing; either
// way the record goes, the audio stays in the recording, and the log says the transcript was
// removed, never that lines were transcribed.
TEST_F(UntranscribedTest, ATranscriptRemovedBeforeItsFillingEndsTakesNoLinesAndTheLogSaysSo) {
    const struct {
        const char* name;
        std::size_t removedAt; // while this chunk's recognition is held; 0: before the start
        double seconds;        // of the other side, named
    } cases[] = {
        {"removed before the start", 0, 10},
        {"removed while the first of two chunks is recognised", 1, 10},
        {"removed while the third of eight chunks is recognised", 3, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [folder, transcript, naming] =
            recordNamedStretch(0, c.seconds, c.seconds, AudioSource::system);
        if (c.removedAt == 0) std::filesystem::remove(transcript);
        platform::system::LogCapture log;
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesSaying("録音からの発言", c.removedAt)));
        if (c.removedAt > 0) {
            ASSERT_TRUE(waitUntil([&] { return engine != nullptr && engine->requests() == c.removedAt; }));
            std::filesystem::remove(transcript);
            engine->holdRecognitions(false);
        }
        ASSERT_TRUE(waitUntil([&] {
            return !std::filesystem::exists(folder / kUntranscribedAudioFile) &&
                   !state->statusMessage().contains("transcribingUntranscribed");
        }));
        waitForBackgroundWork();
        EXPECT_EQ(engine->requests(), c.removedAt) << "chunks recognised after the transcript was removed";
        EXPECT_FALSE(std::filesystem::exists(transcript));
        EXPECT_TRUE(std::filesystem::exists(folder / "system.m4a"));
        EXPECT_TRUE(logged(log, "文字起こしファイルが削除されているため録音からの文字起こしを行いません"))
            << joined(log.messages());
        EXPECT_FALSE(logged(log, "録音から文字起こし: ")) << joined(log.messages());
        state.reset();
        engine = nullptr;
        waitForBackgroundWork();
        std::filesystem::remove_all(recordingsFolder);
        std::filesystem::remove_all(outputFolder);
    }
}

// A stretch is transcribed from the recording in chunks of five seconds, the last one filled up
// with silence: each line is at the time where its audio ends, never where the silence added to
// it would, so that a short last chunk before a pause keeps its line before the pause.
TEST_F(UntranscribedTest, AFilledLinesTimeStaysInsideTheAudioItCameFrom) {
    const struct {
        const char* name;
        double from; // the stretch of the other side's track, to its end
        double seconds;
        std::vector<RecordingPause> pauses; // of the session
        std::vector<int> lines;             // the seconds of the session its lines are at
    } cases[] = {
        {"a short last chunk before a pause", 0, 7, {{.start = 7, .end = 60}}, {5, 7}},
        {"a short last chunk at the end of the track", 0, 12, {}, {5, 10, 12}},
        {"a stretch from inside a second", 2.5, 9, {}, {7, 9}},
        {"whole chunks around a pause", 0, 10, {{.start = 5, .end = 20}}, {5, 25}},
    };
    const std::string others = displayName(AudioSource::system);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [folder, transcript, naming] =
            recordNamedStretch(0, c.seconds, c.seconds, AudioSource::system, c.from, c.pauses);
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(servicesSaying("録音からの発言")));
        ASSERT_TRUE(waitUntil([&] {
            return !std::filesystem::exists(folder / kUntranscribedAudioFile) &&
                   !state->statusMessage().contains("transcribingUntranscribed");
        }));
        waitForBackgroundWork();
        std::string expected = header();
        for (const int second : c.lines) {
            char time[32];
            std::snprintf(time, sizeof time, "14:%02d:%02d", second / 60, second % 60);
            expected += "[" + std::string(time) + "] (" + others + ") 録音からの発言\n";
        }
        EXPECT_EQ(readTranscript(transcript), expected);
        state.reset();
        engine = nullptr;
        waitForBackgroundWork();
        std::filesystem::remove_all(recordingsFolder);
        std::filesystem::remove_all(outputFolder);
    }
}

} // namespace
} // namespace sorabeni

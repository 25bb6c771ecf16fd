/*
 * These tests drive an AppState with audio chunks and check the lines, labels, status messages and
 * files that come out. A chunk given to deliver is recognised by the cloud or the device engine,
 * may be dropped, corrected or changed by the dictionary, and otherwise becomes a line in the list
 * and in the transcript file. The replies, texts and labels are scripted beforehand, so each must
 * be set before the chunk that uses it is delivered. Results arrive asynchronously, which is why a
 * test waits for a line or a chunk count before it checks anything. Holding the engine's
 * recognitions keeps chunks pending, so that stopping, restarting and recording can be seen in the
 * middle of the work.
 */
#include "app/session/AppState.hpp"

#include "app/core/ContextEntry.hpp"
#include "app/session/testing/SessionTestSupport.hpp"
#include "app/transcripts/TranscriptWriter.hpp"
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileError.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <QThreadPool>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorabeni {
namespace {

using namespace std::chrono_literals;
using testing::PinnedEnvironment;
using testing::ScriptedReply;
using testing::SessionFixture;
using testing::waitUntil;

// The standing reply to /correct turns any corrected text into 訂正済み, so a line's text alone tells
// whether the correction ran.
class ChunkTest : public SessionFixture {
protected:
    void SetUp() override {
        // A fatal failure inside a helper returns from that helper only. The wrapper makes SetUp
        // stop as well, before it goes on with a state that was not made.
        ASSERT_NO_FATAL_FAILURE(makeLoadedState());
        backend.reply("/correct", {.body = R"({"corrected": "訂正済み"})"});
    }
};

// For a signed-in user the lines read 訂正済み whichever recogniser supplied the text, so it is the
// request counts, not the lines, that show the route. In the usage limit case the 429 sends the
// first chunk to the device and the second goes to the cloud again: two cloud requests, one local
// request, two corrections.
TEST_F(ChunkTest, RoutesToTheCloudOnlyForASignedInUserInBoostModeAndFallsBackToTheDevice) {
    const ScriptedReply cloudText{.body = R"({"text": "クラウドの文"})"};
    const ScriptedReply limit{.status = 429, .body = R"({"error": "limit"})"};
    const ScriptedReply serverError{.status = 500, .body = "boom", .contentType = "text/plain"};
    const ScriptedReply stalled{.stall = true};
    const struct {
        const char* name;
        bool signedIn;
        bool boostMode;
        std::vector<ScriptedReply> cloudReplies; // one per chunk
        std::vector<std::string> lines;
        std::size_t localRequests;
        std::size_t corrections;
    } cases[] = {
        {"not signed in, boost on", false, true, {}, {"端末の文", "端末の文"}, 2, 0},
        {"signed in, boost off", true, false, {}, {"訂正済み", "訂正済み"}, 2, 2},
        {"cloud answers", true, true, {cloudText, cloudText}, {"訂正済み", "訂正済み"}, 0, 2},
        {"usage limit, then the cloud again", true, true, {limit, cloudText}, {"訂正済み", "訂正済み"}, 1, 2},
        {"server error", true, true, {serverError, serverError}, {"訂正済み", "訂正済み"}, 2, 2},
        {"time-out", true, true, {stalled, cloudText}, {"訂正済み", "訂正済み"}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture, so the sign-in of the case before has to be undone here
        // before the case sets its own.
        authManager.setCurrentUser(std::nullopt);
        if (c.signedIn) signIn();
        settings->setBoostMode(c.boostMode);
        // The request logs keep growing from case to case, so each case compares differences. The
        // second case makes two corrections, for example, so the third starts at 2 and ends at 4,
        // which counts as 2.
        const auto cloudBefore = backend.requests("/transcribe").size();
        const auto correctBefore = backend.requests("/correct").size();
        const auto localBefore = engine->requests();
        backend.queue("/transcribe", c.cloudReplies);
        // The key given to deliver selects the text the engine answers with. Both chunks use key 7
        // and so have the same device text, while their source and time differ.
        engine->setText(7, "端末の文");
        startSession();
        // One chunk at a time, so the expected cloud answer is the chunk's.
        deliver(7, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
        ASSERT_TRUE(waitUntil([&] { return state->transcriptLines().size() == 1; }, 60s));
        deliver(7, AudioSource::mic, PinnedEnvironment::at(14, 0, 9));
        ASSERT_TRUE(waitUntil([&] { return state->transcriptLines().size() == 2; }, 60s));
        EXPECT_EQ(lineTexts(), c.lines);
        // One reply is queued per chunk, so equality proves two things: no request goes out where
        // the cloud is not to be used, and a failed request is not repeated before the device
        // takes over.
        EXPECT_EQ(backend.requests("/transcribe").size() - cloudBefore, c.cloudReplies.size());
        EXPECT_EQ(engine->requests() - localBefore, c.localRequests);
        EXPECT_EQ(backend.requests("/correct").size() - correctBefore, c.corrections);
        // The session must end before the next case starts its own, whose first wait expects a
        // list of exactly one line.
        state->stopCapture({});
    }
}

// A quit at once ends the cloud recognition or the correction under way there and then: the
// backend, which here never answers, is not waited for, however long the client would wait.
TEST_F(ChunkTest, AQuitNowEndsTheCloudRequestUnderWay) {
    const struct {
        const char* name;
        const char* hanging;
    } cases[] = {{"recognition", "/transcribe"}, {"correction", "/correct"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = services();
        BackendConfig patient = backendConfig();
        // Ten minutes is far beyond the 60 s wait at the end of the case. If the workers finish in
        // time, it is the quit that ended the request and not the client's own time-out.
        patient.timeouts.transcribe = std::chrono::minutes(10);
        patient.timeouts.correct = std::chrono::minutes(10);
        const auto account = [] {
            return BackendAccount{.sessionToken = [] { return std::optional<std::string>("token"); },
                                  .recognitionPrompt = {},
                                  .correctionPrompt = {}};
        };
        // The factories capture by value because they move into the state, which lives on into the
        // next iteration, after this iteration's locals are gone.
        made.makeCloudEngine = [patient, account] {
            return std::make_unique<CloudTranscriptionEngine>(patient, account());
        };
        made.makeTextCorrector = [patient, account] {
            return std::make_unique<TextCorrector>(patient, account());
        };
        // The state before is destroyed and its background work waited for first, because the
        // check at the end counts the threads of the global pool, where leftover work would be
        // counted too.
        state.reset();
        waitForBackgroundWork();
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
        signIn();
        settings->setBoostMode(true);
        // Both paths get a normal answer before one of them is made to hang, and the order
        // matters. The correction case needs /transcribe to answer, or the chunk would never get
        // as far as /correct, and this also replaces the hanging reply left by the recognition
        // case.
        backend.reply("/transcribe", {.body = R"({"text": "クラウドの文"})"});
        backend.reply("/correct", {.body = R"({"corrected": "訂正済み"})"});
        backend.reply(c.hanging, {.hang = true});
        const auto before = backend.requests(c.hanging).size();
        startSession();
        deliver(7, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
        // The main thread keeps running: the client reads the account's token there.
        ASSERT_TRUE(waitUntil([&] { return backend.requests(c.hanging).size() > before; }, 60s));
        state->stopCapture({});
        // The hanging request keeps the stopped session unfinished. Without this check the quit
        // below could pass with nothing left to end.
        ASSERT_TRUE(state->isFinishingSession());

        state->finishSessionsNow();
        EXPECT_TRUE(waitUntil([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; }, 60s))
            << "the program waits for the backend";
        // The chunk is not lost when its request is cut off: one line stays in its place, carrying
        // the untranscribed label. This holds for both cases, even where the recognition had
        // already answered and only the correction was hanging.
        EXPECT_TRUE(state->transcriptLines().size() == 1 &&
                    state->transcriptLines()[0].speakerLabel == "transcript.untranscribedLabel");
    }
}

// The scripted 500 makes a single chunk visit both recognisers, first the cloud and then the
// device, so one delivery shows the language each of them was given.
TEST_F(ChunkTest, TheCloudAndTheDeviceReceiveTheSelectedLanguage) {
    signIn();
    settings->setBoostMode(true);
    state->setSelectedLanguage(Language::english);
    backend.queue("/transcribe", {{.status = 500, .body = "boom", .contentType = "text/plain"}});
    engine->setText(7, "hello");
    ASSERT_NO_FATAL_FAILURE(startSession());
    deliver(7, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(1));
    // In a multipart body a blank line ends a part's headers and a line break ends its value.
    // Searching for both around "en" matches a part whose whole value is the language, not the
    // letters inside some other word.
    EXPECT_NE(backend.requests("/transcribe").at(0).body.find("\r\n\r\nen\r\n"), std::string::npos);
    EXPECT_EQ(engine->languages(), std::vector<std::string>{"en"});
}

// The whole text has to match, so one more full stop, a leading space or a fragment of a phrase is
// kept. Canonically equal spellings count as the same text: か (U+304B) followed by the combining
// mark U+3099 equals が. No session is needed, hence the plain TEST.
TEST(AppStateHallucinationFilter, DropsExactlyTheKnownPhrases) {
    const struct {
        const char* text;
        bool dropped;
    } cases[] = {
        {"ご視聴ありがとうございました", true},
        {"ありがとうございました", true},
        {"。", true},
        {"...", true},
        // Decomposed voiced marks make the same text.
        {"\u3053\u3099視聴あり\u304B\u3099とう\u3053\u3099\u3055\u3099いました", true},
        {"ありがとうございました。", false},
        {" ありがとうございました", false},
        {"…", false},
        {"....", false},
        {"ご視聴", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AppState::isKnownHallucination(c.text), c.dropped);
    }
}

// Three of the four chunks must vanish: a known phrase, an empty text and no text at all. The
// fourth differs from the first only by its final 。 and is kept, which also gives the test a line
// to wait for.
TEST_F(ChunkTest, EmptyAndSpuriousTextsMakeNoLine) {
    engine->setText(1, "ありがとうございました");
    engine->setText(2, "");
    engine->setText(3, std::nullopt);
    engine->setText(4, "ありがとうございました。");
    ASSERT_NO_FATAL_FAILURE(startSession());
    for (int key = 1; key <= 4; ++key) deliver(key, AudioSource::mic, PinnedEnvironment::at(14, 0, 5 + key));
    ASSERT_TRUE(waitForLines(1));
    // Recognitions run in chunk order, so the three before it were dropped, not late.
    EXPECT_EQ(lineTexts(), std::vector<std::string>{"ありがとうございました。"});
}

// The words are given in katakana and the recognised texts in hiragana, and a match is replaced by
// the word as written. In the third case ア comes first and turns あい into アい. The pair for アイ then
// looks for あい, finds none and leaves アい, so reordering the entries would change the result.
TEST_F(ChunkTest, AppliesTheDictionaryPairsInOrderIgnoringCase) {
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::string recognized;
        std::string expected;
    } cases[] = {
        {"reading to word", {"ソラベニ"}, "そらべにの会議", "ソラベニの会議"},
        {"case-insensitive", {"GPTモデル"}, "gptもでるを使う", "GPTモデルを使う"},
        {"each pair on the result of the last", {"ア", "アイ"}, "あい", "アい"},
        {"no reading, no pair", {"会議"}, "かいぎ", "かいぎ"},
    };
    int key = 10;
    ASSERT_NO_FATAL_FAILURE(startSession());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DictionaryEntry> entries;
        for (const auto& word : c.words) entries.push_back({platform::system::Uuid::random(), word, ""});
        userDictionary.setEntries(entries);
        // Each case takes a fresh key, from 11 to 14, which also serves as the chunk's second. The
        // session runs on through all cases, so the lines add up and only the last one belongs to
        // the current case.
        engine->setText(++key, c.recognized);
        const auto before = state->transcriptLines().size();
        deliver(key, AudioSource::mic, PinnedEnvironment::at(14, 0, key));
        ASSERT_TRUE(waitForLines(before + 1));
        EXPECT_EQ(state->transcriptLines().back().text, c.expected);
    }
}

TEST_F(ChunkTest, LinesCarryTheChunksTimeAndSourceWithoutALabel) {
    engine->setText(1, "相手の声");
    engine->setText(2, "自分の声");
    ASSERT_NO_FATAL_FAILURE(startSession());
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    // Both chunks have the same time on purpose. The lines must still be told apart by source and
    // id, and must stand in the order of delivery.
    deliver(2, AudioSource::mic, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitForLines(2));
    const auto& lines = state->transcriptLines();
    EXPECT_EQ(lines[0].timestamp, PinnedEnvironment::at(14, 0, 5));
    EXPECT_EQ(lines[0].source, AudioSource::system);
    EXPECT_EQ(lines[1].source, AudioSource::mic);
    EXPECT_FALSE(lines[0].speakerLabel);
    EXPECT_FALSE(lines[1].speakerLabel);
    EXPECT_NE(lines[0].id, lines[1].id);
}

// A slow engine: recognitions wait until the test lets them go.
TEST_F(ChunkTest, ABacklogIsShownAndEveryChunkTakenIsWrittenBeforeTheTranscriptCloses) {
    for (int key = 1; key <= 5; ++key) engine->setText(key, "行" + std::to_string(key));
    ASSERT_NO_FATAL_FAILURE(startSession());
    // The path is copied now because the writer reports the new session's file once the next
    // capture has started.
    const auto transcript = *state->transcriptWriter().filePath();
    engine->holdRecognitions(true);
    for (int key = 1; key <= 4; ++key) deliver(key, AudioSource::mic, PinnedEnvironment::at(14, 0, 5 * key));
    ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 4; }));
    EXPECT_EQ(state->statusMessage(), "status.recognitionBehind");

    // The note is handed over at the stop while four chunks are still unrecognised. It may be
    // written only after their lines, which the comparison of positions in the file checks below.
    const ContextEntry note{.id = platform::system::Uuid::random(),
                            .timestamp = PinnedEnvironment::at(14, 0, 30),
                            .text = "背景のメモ",
                            .startTime = std::nullopt,
                            .endTime = std::nullopt};
    state->stopCapture({note});
    EXPECT_FALSE(state->isCapturing());
    EXPECT_TRUE(state->isFinishingSession());
    EXPECT_EQ(state->statusMessage(), "status.finishingRecognition");
    // A new meeting asked for meanwhile starts at once, with a transcript of its own.
    bool started = false;
    state->startCapture([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started && state->isCapturing(); }));
    const auto next = state->transcriptWriter().filePath();
    ASSERT_TRUE(next);
    EXPECT_NE(*next, transcript);
    EXPECT_EQ(lineTexts(), std::vector<std::string>{}) << "the new session starts empty";
    // This chunk belongs to the new session although the old one is still being finished.
    // Recognition is held for both, so it must end up in the new transcript alone, and the status
    // must keep describing the old session.
    deliver(5, AudioSource::mic, PinnedEnvironment::at(14, 1, 0));
    EXPECT_EQ(state->statusMessage(), "status.finishingRecognition")
        << "the last meeting's count still shows";

    engine->holdRecognitions(false);
    ASSERT_TRUE(waitUntil([&] { return !state->isFinishingSession() && state->pendingChunks() == 0; }));
    EXPECT_EQ(lineTexts(), std::vector<std::string>{"行5"}) << "only the new session's lines are shown";
    const std::string written = readTranscript(transcript);
    const auto notes = written.find("背景のメモ");
    ASSERT_NE(notes, std::string::npos);
    for (int key = 1; key <= 4; ++key) {
        const auto line = written.find("行" + std::to_string(key));
        ASSERT_NE(line, std::string::npos) << key;
        EXPECT_LT(line, notes) << "every line comes before the context notes";
    }
    EXPECT_EQ(written.find("行5"), std::string::npos) << written;
    const std::string nextWritten = readTranscript(*next);
    EXPECT_NE(nextWritten.find("行5"), std::string::npos) << nextWritten;
    EXPECT_EQ(nextWritten.find("行1"), std::string::npos) << nextWritten;
    // Closing the old transcript must leave the writer on the new session's file and the capture
    // running.
    EXPECT_EQ(state->transcriptWriter().filePath(), next);
    EXPECT_TRUE(state->isCapturing());
    EXPECT_EQ(state->statusMessage(), "");
}

// One or two pending chunks are normal and leave the status empty; the third brings the message.
// Once shown, it is checked again only when no chunk is pending.
TEST_F(ChunkTest, TheStatusLineSaysWhenRecognitionFallsBehindUntilItCatchesUp) {
    ASSERT_NO_FATAL_FAILURE(startSession());
    engine->holdRecognitions(true);
    const struct {
        int chunks; // taken so far
        const char* status;
    } steps[] = {
        {1, ""},
        {2, ""},
        {3, "status.recognitionBehind"},
    };
    int key = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.chunks);
        ++key;
        deliver(key, AudioSource::system, PinnedEnvironment::at(14, 0, key));
        ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == step.chunks; }));
        EXPECT_EQ(state->statusMessage(), QString(step.status));
    }
    engine->holdRecognitions(false);
    ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 0; }));
    EXPECT_EQ(state->statusMessage(), "");
}

// What capture hands on is in the recording's float files, readable as they stand (as a kill
// leaves them), however long recognition takes: the two never wait for each other.
TEST_F(ChunkTest, CapturedAudioReachesTheRecordingWhileRecognitionIsHeld) {
    for (int key = 1; key <= 4; ++key) engine->setText(key, "行" + std::to_string(key));
    ASSERT_NO_FATAL_FAILURE(startSession());
    // The recording's folder is named after the transcript file, so the path has to be read while
    // this session is the current one.
    const auto folder = recordingsFolder / sessionIdentifier(*state->transcriptWriter().filePath());
    engine->holdRecognitions(true);
    std::map<AudioSource, std::vector<float>> delivered;
    for (int key = 1; key <= 4; ++key) {
        // Odd keys go to the system track and even keys to the microphone. Keys 1 and 2 share
        // second 5, and keys 3 and 4 share second 10, as 5 * ((3 + 1) / 2) = 10. Each track must
        // then hold its own two chunks in order and nothing of the other's.
        const AudioSource source = key % 2 == 1 ? AudioSource::system : AudioSource::mic;
        const auto samples = testing::chunkSamples(key);
        deliver(key, source, PinnedEnvironment::at(14, 0, 5 * ((key + 1) / 2)));
        delivered[source].insert(delivered[source].end(), samples.begin(), samples.end());
    }
    const auto holds = [&](const char* track, const std::vector<float>& expected) {
        try {
            auto file = platform::audio::AudioFile::openForReading(folder / track);
            // The buffer has room for one sample more than expected. A file that is too long then
            // reads as expected.size() + 1 samples and fails the comparison, instead of passing on
            // a matching beginning.
            std::vector<float> read(expected.size() + 1);
            read.resize(static_cast<std::size_t>(file.read(read)));
            return read == expected;
        } catch (const platform::audio::AudioFileError&) {
            // A track that cannot be opened or read yet counts as not matching, so waitUntil tries
            // again.
            return false;
        }
    };
    EXPECT_TRUE(waitUntil([&] {
        return holds("system.caf", delivered[AudioSource::system]) &&
               holds("mic.caf", delivered[AudioSource::mic]);
    }));
    EXPECT_TRUE(waitUntil([&] { return state->pendingChunks() == 4; }));
    EXPECT_EQ(lineTexts(), std::vector<std::string>{}) << "nothing recognised meanwhile";
    engine->holdRecognitions(false);
    EXPECT_TRUE(waitForLines(4));
}

// Answers each label query with the label scripted for its time and records the queries.
class LabellingDiarizationService : public FakeSpeakerDiarizationService {
public:
    // One recorded call of speakerLabel. The timeline argument is left out, and the defaulted
    // comparison lets a test check a whole list of calls at once, order included.
    struct Query {
        std::chrono::system_clock::time_point timestamp;
        std::optional<std::string> previousLabel;
        double windowSeconds = 0;
        bool operator==(const Query&) const = default;
    };

    // The label is found by the exact time point, so a test must deliver the chunk with the same
    // timestamp. A stored nullopt gives the same answer as a time that was never set.
    void setLabel(std::chrono::system_clock::time_point timestamp, std::optional<std::string> label) {
        std::scoped_lock lock(mutex_);
        labels_[timestamp] = std::move(label);
    }
    [[nodiscard]] std::optional<std::string> speakerLabel(std::chrono::system_clock::time_point timestamp,
                                                          const std::optional<std::string>& previousLabel,
                                                          double windowSeconds,
                                                          const SessionAudioTimeline&) override {
        std::scoped_lock lock(mutex_);
        // The query is recorded before the lookup, so calls that get no label are seen as well.
        queries_.push_back({timestamp, previousLabel, windowSeconds});
        const auto found = labels_.find(timestamp);
        return found == labels_.end() ? std::nullopt : found->second;
    }
    [[nodiscard]] std::vector<Query> takeQueries() {
        std::scoped_lock lock(mutex_);
        // Taking the queries also empties the list, so each check sees only the calls made since
        // the last one.
        return std::exchange(queries_, {});
    }

private:
    std::mutex mutex_; // guards the fields below
    std::map<std::chrono::system_clock::time_point, std::optional<std::string>> labels_;
    std::vector<Query> queries_;
};

class SpeakerLabelTest : public SessionFixture {
protected:
    void SetUp() override {
        // Diarization is switched on and the factory replaced before the state is made, since the
        // state gets its services at that point.
        settings->setSpeakerDiarizationEnabled(true);
        auto made = services();
        made.makeSpeakerDiarizationService = [this] {
            auto service = std::make_unique<LabellingDiarizationService>();
            // The service is owned by whoever receives the returned pointer; the test keeps a
            // plain pointer for scripting it.
            labels = service.get();
            return service;
        };
        ASSERT_NO_FATAL_FAILURE(makeLoadedState(std::move(made)));
    }

    // The "processAudio system" lines among those captured, which are debug lines: one a chunk
    // would fill the log of a meeting.
    static std::vector<std::string> labelLogLines(const platform::system::LogCapture& capture) {
        std::vector<std::string> lines;
        for (const auto& record : capture.records()) {
            if (!record.message.starts_with("[AppState] processAudio system")) continue;
            EXPECT_EQ(record.level, platform::system::LogLevel::debug) << record.message;
            lines.push_back(record.message);
        }
        return lines;
    }

    // Null until the factory has run. The tests use it without a check, some of them before the
    // session starts, so the factory must have run by the end of SetUp. It must not be used once
    // the state has given up the service.
    LabellingDiarizationService* labels = nullptr;
};

// Emit times are seconds since 2001-01-01 00:00:00 UTC.
std::chrono::system_clock::time_point emitTime(std::chrono::milliseconds sinceReference) {
    // The offset is in milliseconds so that whole seconds convert by themselves and fractions stay
    // exact: 800'000'004'250ms is the emit time logged as 800000004.25.
    return std::chrono::sys_days(std::chrono::year(2001) / 1 / 1) + sinceReference;
}

TEST_F(SpeakerLabelTest, SystemLinesAskWithTheLatestSystemLinesLabelAndLogTheAnswer) {
    using Query = LabellingDiarizationService::Query;
    // The two kinds of query pick the previous label differently. A new chunk takes the label of
    // the latest system line, even if it has none, while the repair pass carries the last known
    // label past unlabelled lines. In the fourth step the new chunk therefore asks with no
    // previous label, but the repair of the line at 4.25 s asks with 話者A. In the third step the
    // line gets no answer, so the pass asks the same question a second time at once.
    const struct {
        const char* name;
        AudioSource source;
        std::chrono::system_clock::time_point timestamp;
        std::optional<std::string> answer;
        // The new chunk's query, then the repair pass's over the system lines still unlabelled.
        std::vector<Query> queries;
        std::optional<std::string> label;
        std::optional<std::string> logLine;
    } steps[] = {
        {"first system line: no previous label",
         AudioSource::system,
         emitTime(800'000'000s),
         "話者A",
         {Query{emitTime(800'000'000s), std::nullopt, 7.5}},
         "話者A",
         "[AppState] processAudio system emitTime=800000000.0 prev=nil -> label=話者A"},
        {"a microphone line is never labelled",
         AudioSource::mic,
         emitTime(800'000'004s),
         "話者B",
         {},
         std::nullopt,
         std::nullopt},
        {"the previous label skips microphone lines",
         AudioSource::system,
         emitTime(800'000'004'250ms),
         std::nullopt,
         {Query{emitTime(800'000'004'250ms), "話者A", 7.5}, Query{emitTime(800'000'004'250ms), "話者A", 7.5}},
         std::nullopt,
         "[AppState] processAudio system emitTime=800000004.25 prev=話者A -> label=nil"},
        {"an unlabelled latest system line hides older labels",
         AudioSource::system,
         emitTime(800'000'008s),
         "話者B",
         {Query{emitTime(800'000'008s), std::nullopt, 7.5}, Query{emitTime(800'000'004'250ms), "話者A", 7.5}},
         "話者B",
         "[AppState] processAudio system emitTime=800000008.0 prev=nil -> label=話者B"},
    };
    ASSERT_NO_FATAL_FAILURE(startSession());
    int key = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        labels->setLabel(step.timestamp, step.answer);
        ++key;
        engine->setText(key, "文" + std::to_string(key));
        // A capture for each step keeps the log lines of earlier steps out of the comparison.
        platform::system::LogCapture capture;
        const auto before = state->transcriptLines().size();
        deliver(key, step.source, step.timestamp);
        ASSERT_TRUE(waitForLines(before + 1));
        EXPECT_EQ(state->transcriptLines().back().speakerLabel, step.label);
        EXPECT_EQ(labels->takeQueries(), step.queries);
        EXPECT_EQ(labelLogLines(capture),
                  step.logLine ? std::vector<std::string>{*step.logLine} : std::vector<std::string>{});
    }
}

TEST_F(SpeakerLabelTest, TheRepairPassLabelsEarlierSystemLinesInTheListAndInTheFile) {
    using Query = LabellingDiarizationService::Query;
    const auto at = [](int second) { return emitTime(800'000'000s + std::chrono::seconds(second)); };
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto path = *state->transcriptWriter().filePath();
    // Four system lines that nobody can label yet.
    for (int key = 1; key <= 4; ++key) {
        engine->setText(key, "文" + std::to_string(key));
        deliver(key, AudioSource::system, at(4 * key));
        ASSERT_TRUE(waitForLines(static_cast<size_t>(key)));
    }
    // Now the first is the default text itself (a speaker named so), the others one speaker.
    labels->setLabel(at(4), displayName(AudioSource::system));
    // The labels become available only after the four lines exist, as when the diarizer finalizes
    // speech late. The queries made so far are then thrown away, so that the next check sees the
    // repair pass alone.
    for (int key = 2; key <= 4; ++key) labels->setLabel(at(4 * key), "相手 A");
    static_cast<void>(labels->takeQueries());

    // Any new line, a microphone line too, runs the pass.
    engine->setText(5, "マイク");
    deliver(5, AudioSource::mic, at(17));
    ASSERT_TRUE(waitForLines(5));
    // relabelPendingSystemLines skips an answer equal to the default text: the line stays
    // unlabelled and the answer is not handed on. The query for second 8 thus still has no
    // previous label. Its answer 相手 A then becomes the previous label for seconds 12 and 16. The
    // microphone line itself causes no query.
    EXPECT_EQ(labels->takeQueries(), (std::vector<Query>{{at(4), std::nullopt, 7.5},
                                                         {at(8), std::nullopt, 7.5},
                                                         {at(12), "相手 A", 7.5},
                                                         {at(16), "相手 A", 7.5}}));
    std::vector<std::optional<std::string>> shown;
    for (const auto& line : state->transcriptLines()) shown.push_back(line.speakerLabel);
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{std::nullopt, "相手 A", "相手 A", "相手 A",
                                                              std::nullopt}));
    const std::string text = readTranscript(path);
    // The first line keeps the default text in brackets in the file, just as it keeps no label in
    // the list.
    const std::string unlabelled = "(" + displayName(AudioSource::system) + ") 文1";
    for (const std::string& line : {unlabelled, std::string("(相手 A) 文2"), std::string("(相手 A) 文3"),
                                    std::string("(相手 A) 文4")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST_F(SpeakerLabelTest, TheRepairPassLabelsLinesOfOneSecondAndOneTextInTheFileInTheirOrder) {
    // Offsets of 100 ms and 600 ms fall in the same second, and both lines have the text はい, so
    // neither time nor text can separate them in the file.
    const auto at = [](std::chrono::milliseconds offset) { return emitTime(800'000'004s + offset); };
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto path = *state->transcriptWriter().filePath();
    // Two short answers cut within one second: the file tells them apart by their order alone.
    for (int key = 1; key <= 2; ++key) {
        engine->setText(key, "はい");
        deliver(key, AudioSource::system, at(key == 1 ? 100ms : 600ms));
        ASSERT_TRUE(waitForLines(static_cast<size_t>(key)));
    }
    // The labels run against the order of the lines: B first, then A. relabelPendingSystemLines
    // builds its runs in line order, so B's run is rewritten before A's. Runs sorted by label
    // would start with A, and the two answers could swap speakers in the file.
    labels->setLabel(at(100ms), "相手 B");
    labels->setLabel(at(600ms), "相手 A");

    engine->setText(3, "マイク");
    deliver(3, AudioSource::mic, at(2'000ms));
    ASSERT_TRUE(waitForLines(3));
    ASSERT_EQ(state->transcriptLines()[0].speakerLabel, "相手 B");
    ASSERT_EQ(state->transcriptLines()[1].speakerLabel, "相手 A");
    const std::string text = readTranscript(path);
    const auto first = text.find("(相手 B) はい");
    const auto second = text.find("(相手 A) はい");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second) << text;
}

TEST_F(SpeakerLabelTest, TheRepairPassReachesTheFileForATextThatBeginsWithWhiteSpace) {
    const auto at = [](int second) { return emitTime(800'000'000s + std::chrono::seconds(second)); };
    // The cloud keeps the white space around its text, and a failed correction keeps the text.
    signIn();
    settings->setBoostMode(true);
    // The escapes sit in a raw string, so the JSON parser decodes them: the text begins with a
    // line break and an ideographic space.
    backend.reply("/transcribe", {.body = R"({"text": "\n\u3000相手の文"})"});
    backend.reply("/correct", {.status = 500, .body = "boom", .contentType = "text/plain"});
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto path = *state->transcriptWriter().filePath();
    deliver(1, AudioSource::system, at(4));
    ASSERT_TRUE(waitForLines(1));
    ASSERT_FALSE(state->transcriptLines()[0].speakerLabel);

    labels->setLabel(at(4), "相手 A");
    deliver(2, AudioSource::mic, at(8));
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(state->transcriptLines()[0].speakerLabel, "相手 A");
    const std::string text = readTranscript(path);
    // The file shows the text directly after the label, without its leading white space, while the
    // repair pass hands over the text as the list holds it. The rewrite has to find the line in
    // spite of that difference.
    EXPECT_NE(text.find("(相手 A) 相手の文"), std::string::npos) << text;
}

// The live diarizer serves the newest session: a line of a stopped session recognised after a
// new one started gets no label from it (the offline pass labels it from its own recording).
TEST_F(SpeakerLabelTest, LinesOfAStoppedSessionTakeNoLabelFromTheNextSessionsDiarizer) {
    engine->setText(1, "前の会議の最後");
    engine->setText(2, "新しい会議");
    // Both times have a label ready, so if the old line ends up without one, it is because the
    // diarizer's answer was not used and not because there was none.
    labels->setLabel(PinnedEnvironment::at(14, 0, 5), "相手 A");
    labels->setLabel(PinnedEnvironment::at(14, 5, 5), "相手 B");
    ASSERT_NO_FATAL_FAILURE(startSession());
    const auto first = *state->transcriptWriter().filePath();
    engine->holdRecognitions(true);
    deliver(1, AudioSource::system, PinnedEnvironment::at(14, 0, 5));
    ASSERT_TRUE(waitUntil([&] { return state->pendingChunks() == 1; }));
    state->stopCapture({});
    // The new session starts while the old chunk is still held, so that chunk is recognised only
    // after the diarizer has passed to the new session.
    ASSERT_NO_FATAL_FAILURE(startSession());
    deliver(2, AudioSource::system, PinnedEnvironment::at(14, 5, 5));
    engine->holdRecognitions(false);
    ASSERT_TRUE(waitUntil([&] { return !state->isFinishingSession() && state->pendingChunks() == 0; }));

    ASSERT_EQ(state->transcriptLines().size(), 1u);
    EXPECT_EQ(state->transcriptLines()[0].speakerLabel, "相手 B");
    const std::string text = readTranscript(first);
    // The bracket before the label ties the match to the start of the line's text, right after its
    // time. The default text there shows that 相手 A did not reach the old transcript.
    EXPECT_NE(text.find("] (" + displayName(AudioSource::system) + ") 前の会議の最後"), std::string::npos)
        << text;
}

TEST_F(SpeakerLabelTest, WithDiarizationOffSystemLinesAreNotLabelled) {
    // The setting is changed after the state was made, so it has to be honoured when the session
    // runs. A label is scripted all the same, to make a wrongly used answer visible.
    settings->setSpeakerDiarizationEnabled(false);
    labels->setLabel(emitTime(800'000'000s), "話者A");
    engine->setText(1, "相手の声");
    ASSERT_NO_FATAL_FAILURE(startSession());
    platform::system::LogCapture capture;
    deliver(1, AudioSource::system, emitTime(800'000'000s));
    ASSERT_TRUE(waitForLines(1));
    EXPECT_FALSE(state->transcriptLines().back().speakerLabel);
    // Neither the new chunk nor the repair pass may ask. relabelPendingSystemLines does not read
    // the setting itself, so a change to where it is called could break this.
    EXPECT_TRUE(labels->takeQueries().empty());
    EXPECT_TRUE(labelLogLines(capture).empty());
}

} // namespace
} // namespace sorabeni

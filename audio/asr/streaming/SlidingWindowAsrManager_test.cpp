/*
 * Runs the sliding-window recognizer end to end on small fixture models, and checks its window
 * handling through a scripted decoder put in place of inference. The usual course is to load
 * models, take the update stream, start, queue buffers and call finish(); the updates are drained
 * only after that, because draining does not wait and finish() does. Expected texts come from the
 * same word ids that make the tone audio. Where a fallback or a recovery has to be seen, the log
 * is captured and its lines compared.
 */
#include "audio/asr/streaming/SlidingWindowAsrManager.hpp"

#include "audio/asr/ctc/CtcTokenizer.hpp"
#include "audio/asr/streaming/SlidingWindowAsrError.hpp"
#include "audio/foundation/common/ASRTypes.hpp"
#include "audio/testing/CtcFixtureModels.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/testing/LoopbackPort.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvandeli {
namespace {

using platform::audio::AudioPCMBuffer;
using platform::testing::ScopedEnvironmentVariable;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// One fixture model set for the whole suite, loaded through the model-set loader with the hub
// out of reach.
const AsrModels& fixtureModels() {
    // Declared before the models: statics are destroyed in reverse order, so the folder outlives
    // what was loaded from it.
    static const TemporaryFolder folder;
    static const AsrModels models = [] {
        const auto repositoryFolder = folder.path() / folderName(repo(AsrModelVersion::v3));
        testing::writeTdtFixtureModels(repositoryFolder, testing::TdtFixtureVersion::v3);
        // Nothing listens on this port, so a load that tried to fetch a file would fail instead of
        // reaching the real hub. The variable is set only while the lambda runs.
        const ScopedEnvironmentVariable hub(
            "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
        return AsrModels::load(repositoryFolder, std::nullopt, AsrModelVersion::v3);
    }();
    return models;
}

// The ids index the fixture word table and must lie inside it. {0, 1} gives "alpha bravo": a space
// goes between words only, so the result compares directly with a transcript, and no words give an
// empty string.
std::string wordsText(const std::vector<int64_t>& words) {
    std::string text;
    for (const auto w : words)
        text +=
            (text.empty() ? "" : " ") + std::string(testing::kTdtFixtureWords[static_cast<std::size_t>(w)]);
    return text;
}

// With one channel the frame count equals the sample count, so the size of the span serves for
// both.
AudioPCMBuffer monoBuffer(std::span<const float> samples, double rate = 16000.0) {
    return {rate, 1, false, std::ssize(samples), {samples.begin(), samples.end()}};
}

// Feeds `audio` in blocks of `block` samples, as a live capture hands them over.
void streamInBlocks(SlidingWindowAsrManager& manager, const std::vector<float>& audio, int64_t block) {
    for (int64_t at = 0; at < std::ssize(audio); at += block) {
        // The last block is cut to what is left: 89,600 samples in blocks of 4,096 make 21 full
        // blocks and one of 3,584. There is no pacing between blocks, since streamAudio() only
        // queues them.
        const auto n = std::min<int64_t>(block, std::ssize(audio) - at);
        manager.streamAudio(monoBuffer(std::span<const float>(audio).subspan(static_cast<std::size_t>(at),
                                                                             static_cast<std::size_t>(n))));
    }
}

// Takes what is queued now and stops at the first empty answer, without waiting for more. Called
// before finish() it could miss windows still being decoded.
std::vector<SlidingWindowTranscriptionUpdate> drain(SlidingWindowAsrManager::UpdateStream& stream) {
    std::vector<SlidingWindowTranscriptionUpdate> updates;
    while (auto update = stream.tryPop()) updates.push_back(std::move(*update));
    return updates;
}

// Windows of 2 s centre, 1 s left and 0.5 s right context that confirm from the first window on.
SlidingWindowAsrConfig smallWindows() {
    // At 16 kHz the first window is complete after 40,000 samples (32,000 of centre and 8,000 of
    // right context), and each later one needs 32,000 more.
    return {2.0, 1.0, 1.0, 0.5, 0.0, 0.5};
}

TEST(SlidingWindowAsrManager, TonesStreamedInCaptureBlocksGiveTheBatchText) {
    const std::vector<int64_t> words{0, 1, 2, 3, 1, 2, 0};
    const auto audio = testing::tdtFixtureToneAudio(words);
    // The batch recognizer gives the reference text. It is checked against the word list first, so
    // that a broken fixture stops the test here and is not taken for a streaming error.
    AsrManager batch(ASRConfig::defaultConfig(), fixtureModels());
    TdtDecoderState batchState(batch.decoderLayerCount());
    const auto batchText = batch.transcribe(std::span<const float>(audio), batchState).text;
    ASSERT_EQ(batchText, wordsText(words));

    // None of these sizes divides the 89,600 samples, so each run ends with a short block (320
    // samples for 480) and block edges fall at different places inside the windows. The text must
    // not depend on that.
    for (const int64_t block : {480, 1024, 4096}) {
        SCOPED_TRACE(block);
        SlidingWindowAsrManager manager(smallWindows());
        manager.loadModels(fixtureModels());
        // Taken before the start, because updates published while no consumer holds a stream are
        // dropped.
        const auto updates = manager.transcriptionUpdates();
        manager.startStreaming(AudioSource::system);
        EXPECT_EQ(manager.source(), AudioSource::system);
        streamInBlocks(manager, audio, block);
        EXPECT_EQ(manager.finish(), batchText);
        const auto received = drain(*updates);
        // 5.6 s of audio in 2-s centres: two streamed windows and the tail.
        ASSERT_EQ(received.size(), 3U);
        std::string joined;
        for (const auto& update : received) {
            EXPECT_EQ(update.tokenIds.size(), update.tokenTimings.size());
            // A window may bring no new word; skipping its empty text keeps double spaces out of
            // the joined string.
            if (!update.text.empty()) joined += (joined.empty() ? "" : " ") + update.text;
        }
        // Neighbouring windows share context, so a word there can be decoded twice. The joined
        // texts equal the batch text only if each update carries just the tokens that earlier
        // windows had not given.
        EXPECT_EQ(joined, batchText);
        EXPECT_TRUE(received.front().isConfirmed);
        EXPECT_EQ(manager.finish(), batchText); // a second finish answers the same
    }
}

TEST(SlidingWindowAsrManager, ConvertsOtherFormatsBeforeCutting) {
    const std::vector<int64_t> words{2, 0};
    const auto audio = testing::tdtFixtureToneAudio(words);
    // The same audio at 48 kHz stereo, each sample repeated three times on both channels.
    std::vector<float> stereo;
    for (const float s : audio)
        for (int i = 0; i < 3; ++i) stereo.push_back(s);
    stereo.insert(stereo.end(), stereo.begin(), stereo.end());
    // The channels lie one after the other, and the frame count is per channel: 25,600 samples at
    // 16 kHz become 76,800 frames, which is 153,600 stored values. As both channels are equal,
    // mixing them down leaves the tones as they were.
    AudioPCMBuffer buffer{48000.0, 2, false, std::ssize(audio) * 3, stereo};
    SlidingWindowAsrManager manager(smallWindows());
    manager.loadModels(fixtureModels());
    manager.startStreaming(AudioSource::microphone);
    manager.streamAudio(buffer);
    EXPECT_EQ(manager.finish(), wordsText(words));
}

TEST(SlidingWindowAsrManager, RefusalsAndLifecycleErrors) {
    SlidingWindowAsrManager unloaded;
    // A manager without models can be constructed; the missing recognizer shows only at the start.
    const auto notLoaded = thrown<ASRError>([&] { unloaded.startStreaming(AudioSource::microphone); });
    ASSERT_TRUE(notLoaded);
    EXPECT_EQ(notLoaded->kind(), ASRError::Kind::notInitialized);
    EXPECT_STREQ(notLoaded->what(), "AsrManager not initialized. Call initialize() first.");

    // The window sizes are worked out in the constructor, so a centre of zero seconds fails there,
    // before models or threads are involved.
    const auto badChunk = thrown<SlidingWindowAsrError>([] {
        SlidingWindowAsrManager m({0.0, 1, 1, 1, 1, 1});
    });
    ASSERT_TRUE(badChunk);
    EXPECT_EQ(badChunk->kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    EXPECT_STREQ(badChunk->what(), "Invalid configuration: chunkSeconds must give at least one sample");

    SlidingWindowAsrManager manager(smallWindows());
    manager.loadModels(fixtureModels());
    manager.startStreaming(AudioSource::microphone);
    // The refusal holds for another source too and leaves the first start untouched: finish()
    // below still ends that stream normally, with empty text because no audio was queued.
    const auto second = thrown<SlidingWindowAsrError>([&] { manager.startStreaming(AudioSource::system); });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    EXPECT_EQ(manager.finish(), "");
}

// A buffer holding a NaN or infinite sample would decode to noise or to nothing: refused on the
// caller's thread and never queued, so the stream around it still gives its words.
TEST(SlidingWindowAsrManager, BuffersThatAreNotFiniteAreRefusedAndTheStreamGoesOn) {
    const std::vector<int64_t> words{0, 1, 2, 3};
    const auto audio = testing::tdtFixtureToneAudio(words);
    SlidingWindowAsrManager manager(smallWindows());
    manager.loadModels(fixtureModels());
    manager.startStreaming(AudioSource::microphone);
    // The bad value sits once at the first and once at the last of the 480 samples, so a scan that
    // misses either end of the buffer fails a row. The description must name the position, the
    // buffer size and the kind of value.
    const struct {
        const char* name;
        int64_t at;
        float value;
        std::string description;
    } cases[] = {
        {"NaN", 0, std::numeric_limits<float>::quiet_NaN(),
         "Invalid audio data provided: sample 0 of 480 is NaN"},
        {"infinity", 479, std::numeric_limits<float>::infinity(),
         "Invalid audio data provided: sample 479 of 480 is +infinity"},
    };
    // Rounded down to whole 480-sample blocks, so that the first part goes in as full blocks: of
    // 51,200 samples, half is 25,600, which gives 53 blocks or 25,440 samples.
    const auto half = static_cast<std::size_t>(std::ssize(audio) / 2 / 480 * 480);
    streamInBlocks(manager,
                   std::vector<float>(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(half)), 480);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All other samples are ordinary, so the refusal can come only from the one replaced
        // below.
        std::vector<float> block(480, 0.25F);
        block[static_cast<std::size_t>(c.at)] = c.value;
        const auto error = thrown<ASRError>([&] { manager.streamAudio(monoBuffer(block)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), ASRError::Kind::invalidAudioData);
        EXPECT_EQ(error->description(), c.description);
    }
    // Goes on exactly where the first part stopped. A refused block that had been queued all the
    // same would put 0.03 s of foreign audio between the halves.
    streamInBlocks(manager,
                   std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(half), audio.end()), 480);
    EXPECT_EQ(manager.finish(), wordsText(words));
}

TEST(SlidingWindowAsrManager, DefaultPresetFitsItsWindowsToTheFrontEndWithAWarning) {
    // Has to exist before the manager, because the lines looked for are logged in its constructor.
    platform::system::LogCapture log;
    SlidingWindowAsrManager manager;
    // A 15-s centre fills the front end alone: no room is left for either context.
    EXPECT_EQ(manager.windowSamples(), (SlidingWindowSamples{240'000, 0, 0, 160'000, 240'000, 32'000}));
    const auto lines = log.messages();
    for (const std::string line :
         {"Initialized SlidingWindowAsrManager with config: chunk=15.0s left=10.0s right=2.0s",
          "Right context cut from 32000 to 0 samples so that a window fits the 240000-sample front end",
          "Left context cut from 160000 to 0 samples so that a window fits the 240000-sample front end"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST(SlidingWindowAsrManager, DefaultPresetTranscribesWhatItStreams) {
    // 20 s of tones; the first window ends at 15 s, in the silence between two words. The two
    // windows share no word, so nothing at their meeting is taken for a repeat.
    std::vector<int64_t> words;
    // The first 18 words alternate between ids 0 and 1, the last 6 between 2 and 3. Repeats are
    // found by comparing tokens with the end of the earlier ones, so a shared word at the cut
    // could be dropped as a repeat.
    for (int64_t i = 0; i < 24; ++i) words.push_back(i < 18 ? i % 2 : 2 + i % 2);
    auto audio = testing::tdtFixtureToneAudio(words);
    // Shifts the cut away from the tones: the eighteenth word ends at 6,400 + 18 × 12,800 =
    // 236,800 samples, and the first window ends 3,200 samples later, at 240,000.
    audio.insert(audio.begin(), 6400, 0.0F);

    SlidingWindowAsrManager manager;
    manager.loadModels(fixtureModels());
    const auto updates = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::microphone);
    streamInBlocks(manager, audio, 4096);
    EXPECT_EQ(manager.finish(), wordsText(words));
    const auto received = drain(*updates);
    ASSERT_FALSE(received.empty());
    // Without this check the test could pass with the whole text coming from the tail window that
    // finish() flushes.
    EXPECT_FALSE(received.front().text.empty()) << "the streamed window was decoded";
}

// A decoder that records each window and answers from a script: one token per window at the
// window's frame 3, with a distinct id so nothing is taken for a repeat.
struct ScriptedDecoder {
    // What the recognizer handed to one decode. The state fields are taken on entry, before the
    // script changes the state, so they show what the previous window left behind.
    struct Call {
        int64_t samples = 0;
        int64_t audioLength = 0;
        bool isLast = false;
        bool stateWasZero = false;
        std::optional<int64_t> lastToken;
    };
    // Filled on the recognition thread without a lock. Tests read it only after finish(), which
    // waits for that thread.
    std::vector<Call> calls;
    std::function<void(int64_t call)> during; // runs inside the call, may throw

    SlidingWindowAsrManager::WindowDecoder decoder() {
        // The function keeps a pointer to this object, so the object must stay in place until the
        // last window is decoded. The tests ensure this by calling finish() before it goes out of
        // scope.
        return [this](std::span<const float> samples, int64_t audioLength, TdtDecoderState& state,
                      bool isLast, std::stop_token) {
            const auto values = state.hiddenState.floatValues();
            // Recorded before the hook runs, so a call that throws still counts and keeps its
            // index.
            calls.push_back({std::ssize(samples), audioLength, isLast,
                             std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0F; }),
                             state.lastToken});
            const auto index = std::ssize(calls) - 1;
            if (during) during(index);
            // Marks the state as used: a later call that sees only zeros must have been given a
            // fresh one. A throwing hook never gets this far.
            state.hiddenState.setValueAt(0, 1.0);
            state.lastToken = 100 + index;
            TdtHypothesis hypothesis;
            // Ids 100 to 103 stand for the four fixture words, so calls 0, 1, 2 and 3 give
            // "alpha", "bravo", "charlie" and "delta", and call 4 would start again at "alpha".
            hypothesis.ySequence = {100 + index % 4};
            hypothesis.timestamps = {3};
            hypothesis.tokenConfidences = {0.95F};
            return hypothesis;
        };
    }
};

TEST(SlidingWindowAsrManager, WindowsAreCutPaddedAndPlacedOnTheStreamTimeBase) {
    // 5-s centres without context: windows start at 0 and 80,000 (frame 62.5, taken as 62).
    SlidingWindowAsrManager manager({5.0, 1.0, 0.0, 0.0, 0.0, 0.5});
    manager.loadModels(fixtureModels());
    ScriptedDecoder script;
    manager.setWindowDecoder(script.decoder());
    const auto updates = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::microphone);
    // One full centre and 1,000 samples more. The remainder cannot fill a second centre, so it is
    // decoded only when finish() ends the input, as the last window.
    const std::vector<float> audio(80000 + 1000, 0.0F);
    streamInBlocks(manager, audio, 4096);
    EXPECT_EQ(manager.finish(), "alpha bravo");
    ASSERT_EQ(script.calls.size(), 2U);
    // The first window is padded to whole frames (62.5 to 63), every window to 240,000.
    EXPECT_EQ(script.calls[0].samples, 240000);
    EXPECT_EQ(script.calls[0].audioLength, 80640);
    EXPECT_FALSE(script.calls[0].isLast);
    EXPECT_EQ(script.calls[1].audioLength, 1000); // later windows are not rounded to frames
    EXPECT_TRUE(script.calls[1].isLast);
    EXPECT_EQ(script.calls[1].lastToken, 100); // the state carried from the first window
    const auto received = drain(*updates);
    ASSERT_EQ(received.size(), 2U);
    ASSERT_EQ(received[1].tokenTimings.size(), 1U);
    // The token is at frame 3 of a window placed at frame 62, so at frame 65 of the stream: 65 ×
    // 0.08 s = 5.2 s. Without the window's offset it would be 0.24 s.
    EXPECT_NEAR(received[1].tokenTimings[0].startTime, 65 * 0.08, 1e-9);
    EXPECT_EQ(received[1].tokens(), std::vector<std::string>{" bravo"});
}

TEST(SlidingWindowAsrManager, FaultRows) {
    // One disturbance during decoding and what must be left of the stream afterwards: the updates,
    // the final text, the log and the call that begins afresh.
    struct Row {
        const char* name;
        std::function<void(SlidingWindowAsrManager&, ScriptedDecoder&)> arrange;
        std::vector<std::string> texts; // the updates' texts
        std::string finalText;
        std::vector<std::string> logLines; // in this order, one after the other
        int64_t freshStateCall;            // the call that must start from a zeroed state
    };
    // In the first row call 1 throws, so "bravo" is missing and calls 2 and 3 give "charlie" and
    // "delta". In the second row the third window is never decoded, so the fourth becomes call 2
    // and gives "charlie". There "alpha" was published before the reset: it stays among the
    // updates but is gone from the final text.
    const Row rows[] = {
        {"a failed window is logged, recovered from with a fresh state and skipped",
         [](SlidingWindowAsrManager&, ScriptedDecoder& s) {
             s.during = [](int64_t call) {
                 if (call == 1) throw std::runtime_error("boom");
             };
         },
         {"alpha", "charlie", "delta"},
         "alpha charlie delta",
         {"Model processing error: Model processing failed: boom",
          "Attempting error recovery for: modelProcessingFailed(boom)",
          "Recovering from model processing error - resetting decoder state",
          "Successfully reset decoder state during error recovery"},
         2},
        {"a reset while a window decodes drops its late result and the windows cut before it",
         [](SlidingWindowAsrManager& m, ScriptedDecoder& s) {
             // The reset comes from inside the decoder, on the recognition thread itself. This
             // works only because the recognizer's lock is released while a window decodes; with
             // the lock held, the thread would wait for itself.
             s.during = [&m](int64_t call) {
                 if (call == 1) m.reset();
             };
         },
         {"alpha", "charlie"},
         "charlie",
         {"SlidingWindowAsrManager reset for source: microphone", "Dropped a window decoded before a reset"},
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::system::LogCapture log;
        SlidingWindowAsrManager manager({1.0, 1.0, 0.0, 0.0, 0.0, 0.5});
        manager.loadModels(fixtureModels());
        ScriptedDecoder script;
        // Done before the start, because the recognition thread reads the hook without a lock.
        row.arrange(manager, script);
        manager.setWindowDecoder(script.decoder());
        const auto updates = manager.transcriptionUpdates();
        manager.startStreaming(AudioSource::microphone);
        // Three 1-s windows in one buffer, then a fourth: a reset in the second window also
        // drops the third, cut before it; the fourth starts the fresh stream.
        manager.streamAudio(monoBuffer(std::vector<float>(48000, 0.0F)));
        manager.streamAudio(monoBuffer(std::vector<float>(16000, 0.0F)));
        EXPECT_EQ(manager.finish(), row.finalText);
        std::vector<std::string> texts;
        for (const auto& update : drain(*updates)) texts.push_back(update.text);
        EXPECT_EQ(texts, row.texts);
        // Guards the index below: the call that should start afresh must have taken place.
        ASSERT_GT(std::ssize(script.calls), row.freshStateCall);
        EXPECT_TRUE(script.calls[static_cast<std::size_t>(row.freshStateCall)].stateWasZero);
        const auto lines = log.messages();
        const auto first = std::find(lines.begin(), lines.end(), row.logLines.front());
        ASSERT_NE(first, lines.end());
        // The lines must follow each other without others in between, starting at the first match.
        // The end is capped so that a log that stops early gives a shorter range, which compares
        // unequal, and is not read past its end.
        EXPECT_TRUE(
            std::equal(row.logLines.begin(), row.logLines.end(), first,
                       first + std::min<std::ptrdiff_t>(std::ssize(row.logLines), lines.end() - first)));
    }
}

TEST(SlidingWindowAsrManager, ReplacedUpdateStreamIsClosedAndCancelClosesTheCurrent) {
    SlidingWindowAsrManager manager({1.0, 1.0, 0.0, 0.0, 0.0, 0.5});
    manager.loadModels(fixtureModels());
    ScriptedDecoder script;
    manager.setWindowDecoder(script.decoder());
    // Kept non-const so that it can be let go below. Taking the second stream must close this one,
    // which ends the loop of a consumer still reading it.
    auto first = manager.transcriptionUpdates();
    const auto second = manager.transcriptionUpdates();
    EXPECT_TRUE(first->isClosed());
    EXPECT_FALSE(second->isClosed());
    first.reset(); // the replaced consumer goes away: the current one still receives
    manager.startStreaming(AudioSource::microphone);
    manager.streamAudio(monoBuffer(std::vector<float>(16000, 0.0F)));
    EXPECT_EQ(manager.finish(), "alpha");
    const auto update = second->tryPop();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "alpha");
    // finish() leaves the update stream open; it is cancel() that closes it.
    manager.cancel();
    EXPECT_TRUE(second->isClosed());
    manager.streamAudio(monoBuffer(std::vector<float>(100, 0.0F))); // dropped, no failure
    // cleanup() begins with cancel(), so this also covers cancelling a second time.
    manager.cleanup();
}

TEST(SlidingWindowAsrManager, ShortStreamIsOneUnconfirmedTailWindow) {
    platform::system::LogCapture log;
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::streaming());
    manager.loadModels(fixtureModels());
    const auto updates = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::microphone);
    std::vector<float> audio = testing::tdtFixtureToneAudio({1, 3});
    // The two words last 1.6 s; silence fills the stream up to 128,000 samples, the 8.0 s that the
    // log line names.
    audio.resize(8 * 16000, 0.0F);
    streamInBlocks(manager, audio, 1600);
    EXPECT_EQ(manager.finish(), "bravo delta");
    const auto received = drain(*updates);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_FALSE(received[0].isConfirmed);
    // finish() returns the words although no window was confirmed: they are in the volatile
    // transcript only, so the final text cannot be read from the confirmed one.
    EXPECT_EQ(manager.volatileTranscript(), "bravo delta");
    EXPECT_EQ(manager.confirmedTranscript(), "");
    const auto lines = log.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("insufficient context (8.0s) - updated volatile 'bravo delta'") != std::string::npos;
    }));
}

// A later window (starting at 3 s) whose words the batch recognizer reads as "kel zorback on":
// once boosting is configured the confirmed window says "kel Zorvak on", which only works when
// its token times are brought onto the window's own time base, where the CTC frames are.
TEST(SlidingWindowAsrManager, ConfirmedWindowsAreBoostedTowardsTheVocabulary) {
    TemporaryFolder data;
    // Puts the default folder of the CTC models inside the temporary one. It must be set before
    // that folder is asked for, as the fixture is written there and the tokenizer is looked up
    // there.
    const ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", data.path().string());
    const ScopedEnvironmentVariable hub(
        "REGISTRY_URL", "http://127.0.0.1:" + std::to_string(platform::testing::unusedLoopbackPort()));
    const auto repositoryFolder = data.path() / "batch" / folderName(repo(AsrModelVersion::v3));
    testing::writeTdtFixtureModels(repositoryFolder, testing::TdtFixtureVersion::v3);
    const auto vocabularyFile = repositoryFolder / AsrModels::vocabularyFile(AsrModelVersion::v3);
    auto pieces = nlohmann::json::parse(platform::system::readFile(vocabularyFile));
    // The tones decode to ids 100 to 103, so new pieces change the words without changing the
    // audio. The leading U+2581 marks the start of a word; "back" has none, so ids 100 and 101
    // join to "zorback".
    const std::pair<int, const char*> renamed[] = {
        {100, "\u2581zor"}, {101, "back"}, {102, "\u2581kel"}, {103, "\u2581on"}};
    for (const auto& [id, piece] : renamed) {
        // The vocabulary file may be a list indexed by id or an object keyed by the id as text;
        // both are handled.
        if (pieces.is_array())
            pieces[static_cast<std::size_t>(id)] = piece;
        else
            pieces[std::to_string(id)] = piece;
    }
    // Has to come before the load below, so that the models see the changed pieces.
    platform::system::writeFileAtomically(vocabularyFile, pieces.dump());
    const auto models = AsrModels::load(repositoryFolder, std::nullopt, AsrModelVersion::v3);
    const auto ctcFolder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    testing::writeCtcFixtureModels(ctcFolder);
    const CustomVocabularyContext vocabulary({CustomVocabularyTerm(
        "Zorvak", std::nullopt, std::nullopt, std::nullopt, std::vector<int64_t>{1, 2})});

    // The words start 1.5 s into the window that begins at 3 s. Token times left on the stream's
    // base would point to 4.5 s, three seconds past the matching CTC frames.
    std::vector<float> audio(72000, 0.0F); // 4.5 s of silence, then the words
    const auto words = testing::tdtFixtureToneAudio({2, 0, 1, 3});
    audio.insert(audio.end(), words.begin(), words.end());

    struct Row {
        const char* name;
        bool boosted;
        std::string windowText, finalText;
    };
    for (const auto& row : {Row{"without boosting", false, "kel zorback on", "kel zorback on"},
                            Row{"with boosting", true, "kel Zorvak on", "kel Zorvak on"}}) {
        SCOPED_TRACE(row.name);
        platform::system::LogCapture log;
        // The first window covers 0 to 4 s and hears only silence. The second has its centre from
        // 4 s and 1 s of left context; the audio ends at 7.7 s, before that centre is full, so
        // finish() brings it out.
        SlidingWindowAsrManager manager({4.0, 1.0, 1.0, 0.0, 0.0, 0.5});
        manager.loadModels(models);
        // A model set without a tokenizer in its folder: refused, boosting stays off.
        auto elsewhere = CtcModels::loadDirect(ctcFolder, CtcModelVariant::ctc110m);
        // The tokenizer is looked up by variant in that variant's default folder, which has no
        // files here. The failed attempt is made in both rows: the first shows that it leaves
        // boosting off, the second that a proper configuration still works after it.
        elsewhere.variant = CtcModelVariant::ctc06b;
        EXPECT_TRUE(
            thrown<CtcTokenizerError>([&] { manager.configureVocabularyBoosting(vocabulary, elsewhere); }));
        if (row.boosted)
            manager.configureVocabularyBoosting(vocabulary,
                                                CtcModels::loadDirect(ctcFolder, CtcModelVariant::ctc110m));
        const auto updates = manager.transcriptionUpdates();
        manager.startStreaming(AudioSource::microphone);
        streamInBlocks(manager, audio, 1600);
        EXPECT_EQ(manager.finish(), row.finalText);
        const auto received = drain(*updates);
        ASSERT_GE(received.size(), 2U);
        EXPECT_EQ(received[0].text, "");
        EXPECT_EQ(received[1].text, row.windowText);
        EXPECT_TRUE(received[1].isConfirmed);
        const auto lines = log.messages();
        // The line is logged on success only, so the refused attempt must not add one: none
        // without boosting, exactly one with it.
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Vocabulary boosting configured with 1 terms (isLargeVocab: false)"),
                  row.boosted ? 1 : 0);
    }
}

} // namespace
} // namespace corvandeli

// Batches of inputs and transcription cut at silences, on the tiny fixture folder.

#include "speech/pipeline/Velonskrit.hpp"
#include "speech/pipeline/testing/VelonskritTestSupport.hpp"

#include "speech/config/WhisperError.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

using platform::audio::kSpeechSampleRate;

namespace velonskrit {
namespace {

using namespace velonskrit::testing;

// The error of a failed outcome, rethrown and caught as WhisperError; nothing for a success.
std::optional<WhisperError> whisperErrorOf(const ChunkTranscriptionOutcome& outcome) {
    // A null pointer means success, which is reported as nullopt and not as a test failure.
    const auto* error = std::get_if<std::exception_ptr>(&outcome);
    if (error == nullptr) return std::nullopt;
    try {
        std::rethrow_exception(*error);
    } catch (const WhisperError& whisper) {
        return whisper;
    } catch (const std::exception& other) {
        // Another exception type fails the test here, and the nullopt returned below also trips
        // the caller's has_value assertion.
        ADD_FAILURE() << "not a WhisperError: " << other.what();
    }
    return std::nullopt;
}

// True only for an outcome that holds a CancellationError; a transcript and other standard
// exceptions both give false.
bool isCancellation(const ChunkTranscriptionOutcome& outcome) {
    const auto* error = std::get_if<std::exception_ptr>(&outcome);
    if (error == nullptr) return false;
    try {
        std::rethrow_exception(*error);
    } catch (const platform::system::CancellationError&) {
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Expects exactly one result with the fixture text. A failed ASSERT leaves only this helper, so
// the calling test carries on with its next outcome.
void expectTranscript(const ChunkTranscriptionOutcome& outcome) {
    const auto* results = std::get_if<std::vector<std::shared_ptr<TranscriptionResult>>>(&outcome);
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front()->text(), kTranscriptText);
}

// Each test gets a new pipeline built on the tiny model folder, so callbacks set in one test do
// not reach another.
class VelonskritBatchTest : public ::testing::Test {
protected:
    Velonskrit pipeline{localConfig(tinyModelFolder(), true)};
};

// The options are compared before the offsets, which the third case shows by having both lists too
// short. In each case three inputs give one outcome, not three.
TEST_F(VelonskritBatchTest, UnbalancedListsGiveOneError) {
    const std::vector<std::vector<float>> three(3, tone(1'600));
    const struct {
        const char* name;
        size_t options;
        std::optional<std::vector<int64_t>> offsets;
        const char* message;
    } cases[] = {
        {"fewer options", 2, std::nullopt,
         "The number of audio arrays and decoding options must be balanced."},
        {"fewer offsets", 3, std::vector<int64_t>{0, 1},
         "The number of audio arrays and seek offset indexes must be balanced."},
        {"options are checked first", 2, std::vector<int64_t>{0},
         "The number of audio arrays and decoding options must be balanced."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcomes = pipeline.transcribeWithOptions(
            three, std::vector<std::optional<DecodingOptions>>(c.options, DecodingOptions{}), c.offsets);
        ASSERT_EQ(outcomes.size(), 1u);
        const auto error = whisperErrorOf(outcomes[0]);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), WhisperError::Kind::transcriptionFailed);
        EXPECT_EQ(std::string(error->what()), c.message);
    }
    // Two empty lists are balanced, so the result is empty and not an error.
    EXPECT_TRUE(pipeline.transcribeWithOptions({}, {}).empty());
}

TEST_F(VelonskritBatchTest, EveryInputGetsItsOwnOutcomeInInputOrder) {
    const std::vector<std::vector<float>> inputs(5, tone(32'000));
    // For the 5 inputs these counts give batches of 2, 2 and 1, then one batch of 5 for 0 and for
    // -3, and 16 is cut to 5. The outcomes must not depend on the split.
    for (const int64_t workers : {int64_t{2}, int64_t{0}, int64_t{-3}, int64_t{16}}) {
        SCOPED_TRACE(workers);
        std::vector<std::optional<DecodingOptions>> options(
            inputs.size(), DecodingOptions{.concurrentWorkerCount = workers});
        // A clip that starts after the audio ends fails that input alone.
        options[2]->clipTimestamps = {100.0f};
        // Progress reports run on the decoder's own thread and may trail the results, so what
        // they write outlives this iteration.
        struct Reports {
            std::mutex mutex;
            std::condition_variable arrived;
            std::set<int64_t> windowIds;
        };
        // The callback holds its own shared_ptr, so a late report still finds the mutex and the
        // set alive after this iteration ends.
        const auto reports = std::make_shared<Reports>();
        const auto outcomes = pipeline.transcribeWithOptions(
            inputs, options, std::nullopt, [reports](const TranscriptionProgress& progress) {
                {
                    std::scoped_lock lock(reports->mutex);
                    reports->windowIds.insert(progress.windowId);
                }
                reports->arrived.notify_all();
                return std::optional<bool>{};
            });
        ASSERT_EQ(outcomes.size(), inputs.size());
        // Input 2 is missing from the list because it is the one that must fail; its neighbours
        // must not be affected, even within the same batch.
        for (const size_t k : {0u, 1u, 3u, 4u}) {
            SCOPED_TRACE(k);
            expectTranscript(outcomes[k]);
        }
        const auto error = whisperErrorOf(outcomes[2]);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), WhisperError::Kind::audioProcessingFailed);
        const std::set<int64_t> succeeded{0, 1, 3, 4};
        std::unique_lock lock(reports->mutex);
        const auto& ids = reports->windowIds;
        // Waiting releases the lock, so trailing reports can still insert their ids. std::includes
        // needs both ranges sorted, which std::set provides.
        EXPECT_TRUE(reports->arrived.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::includes(ids.begin(), ids.end(), succeeded.begin(), succeeded.end());
        }));
        // The failing input ends before it makes any progress report.
        EXPECT_FALSE(ids.contains(2));
        // Ids are positions in the whole input list, not in a batch. With two workers the last
        // batch holds only input 4, at place 0, and has to report 4.
        EXPECT_TRUE(ids.empty() || *ids.rbegin() <= 4);
    }
}

// Four inputs start together on a pipeline whose models are not loaded yet. A single loading and
// loaded pair shows that they shared one load; a second load would add more states.
TEST(VelonskritBatch, ConcurrentInputsLoadTheModelsOnce) {
    Velonskrit unloaded(localConfig(tinyModelFolder(), false));
    StateRecorder recorder;
    unloaded.setModelStateCallback(recorder.callback());
    const std::vector<std::vector<float>> inputs(4, tone(32'000));
    const auto outcomes = unloaded.transcribeWithResults(inputs, DecodingOptions{.concurrentWorkerCount = 4});
    ASSERT_EQ(outcomes.size(), inputs.size());
    for (const auto& outcome : outcomes) expectTranscript(outcome);
    EXPECT_EQ(recorder.take(),
              (std::vector{quorincore::ModelState::loading, quorincore::ModelState::loaded}));
}

// The options are all absent, so the worker count is 0 and the three inputs form one batch.
// Discoveries can then come from several threads in any order, hence the mutex and the multiset.
TEST_F(VelonskritBatchTest, SeekOffsetsShiftTheDiscoveredSegments) {
    std::mutex mutex;
    std::multiset<int64_t> seeks;
    pipeline.setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        std::scoped_lock lock(mutex);
        for (const auto& segment : segments) seeks.insert(segment.seek);
    });
    const std::vector<std::vector<float>> inputs(3, tone(32'000));
    const auto outcomes = pipeline.transcribeWithOptions(
        inputs, std::vector<std::optional<DecodingOptions>>(3), std::vector<int64_t>{0, 16'000, 48'000});
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& outcome : outcomes) expectTranscript(outcome);
    std::scoped_lock lock(mutex);
    // Each input yields one segment with a seek of 0, so the shifted seek equals the offset given
    // for that input.
    EXPECT_EQ(seeks, (std::multiset<int64_t>{0, 16'000, 48'000}));
}

// second.wav is named but never written, so its load fails between two good files. The third
// transcript must land in place 2, although it is only the second one to be transcribed.
TEST_F(VelonskritBatchTest, FileBatchesKeepTheLoadErrorInItsPlace) {
    const platform::testing::TemporaryFolder folder("sorabeni-velonskrit-batch");
    const auto first = folder.path() / "first.wav";
    const auto third = folder.path() / "third.wav";
    writeWav(first, tone(32'000), kSpeechSampleRate, 1);
    writeWav(third, tone(32'000, 880.0f), kSpeechSampleRate, 1);
    const std::vector<std::string> paths{first.string(), (folder.path() / "second.wav").string(),
                                         third.string()};

    std::vector<TranscriptionState> states;
    pipeline.setTranscriptionStateCallback([&states](TranscriptionState state) { states.push_back(state); });
    const auto outcomes = pipeline.transcribeWithResults(paths, std::nullopt);
    ASSERT_EQ(outcomes.size(), 3u);
    expectTranscript(outcomes[0]);
    expectTranscript(outcomes[2]);
    const auto error = whisperErrorOf(outcomes[1]);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), WhisperError::Kind::loadAudioFailed);
    // The states are compared before the next call, which would append to the same vector.
    EXPECT_EQ(states, (std::vector{TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                   TranscriptionState::finished}));

    // The plain overload keeps the positions but turns the load error into nullopt.
    const auto plain = pipeline.transcribe(paths, std::nullopt);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_TRUE(plain[0].has_value());
    EXPECT_FALSE(plain[1].has_value());
    EXPECT_TRUE(plain[2].has_value());
}

// The stop is requested before the call, and two workers split the four inputs into two batches.
// Both batches must still fill their places, each with a cancellation.
TEST_F(VelonskritBatchTest, ACancelledBatchStillHasOneOutcomePerInput) {
    std::stop_source stop;
    stop.request_stop();
    const std::vector<std::vector<float>> inputs(4, tone(32'000));
    const auto outcomes = pipeline.transcribeWithResults(inputs, DecodingOptions{.concurrentWorkerCount = 2},
                                                         {}, stop.get_token());
    ASSERT_EQ(outcomes.size(), inputs.size());
    for (const auto& outcome : outcomes) EXPECT_TRUE(isCancellation(outcome));
}

// 20 s of tone, 4 s of silence, 21 s of tone: one cut in the silence.
std::vector<float> toneSilenceTone() {
    // The 45 s in total are longer than one window, which is what makes the pipeline cut the
    // audio.
    const auto audio = platform::testing::concatenate({tone(20 * kSpeechSampleRate),
                                                       platform::testing::silence(4 * kSpeechSampleRate),
                                                       tone(21 * kSpeechSampleRate, 660.0)});
    return audio;
}

// Checks three views of the same cut: the seek time of the second result, the start times of its
// segments, and the seek passed to the pipeline's discovery callback.
TEST_F(VelonskritBatchTest, LongAudioIsCutAtTheSilenceAndRetimed) {
    std::mutex mutex;
    std::vector<int64_t> discoveredSeeks;
    pipeline.setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
        std::scoped_lock lock(mutex);
        for (const auto& segment : segments) discoveredSeeks.push_back(segment.seek);
    });
    int callerCalls = 0;
    const auto results =
        pipeline.transcribe(toneSilenceTone(), DecodingOptions{.chunkingStrategy = ChunkingStrategy::vad}, {},
                            [&callerCalls](const auto&) { ++callerCalls; });
    ASSERT_EQ(results.size(), 2u);
    // The segment callback given to this call stays silent on the chunked path; segments are
    // reported through the pipeline's own callback.
    EXPECT_EQ(callerCalls, 0);
    EXPECT_EQ(results[0]->seekTime(), 0.0f);
    ASSERT_TRUE(results[1]->seekTime().has_value());
    const float cut = *results[1]->seekTime();
    // The cut has to fall inside the silence, which lasts from 20 s to 24 s.
    EXPECT_GT(cut, 20.0f);
    EXPECT_LT(cut, 24.0f);
    for (const auto& result : results) {
        EXPECT_EQ(result->text(), kTranscriptText);
        // Segment times are relative to the whole audio. Without re-timing, segments of the second
        // chunk could start near 0, well before the cut.
        for (const auto& segment : result->segments()) EXPECT_GE(segment.start, *result->seekTime());
    }
    // The second chunk's segments reach the pipeline's callback with the chunk's offset added.
    std::scoped_lock lock(mutex);
    // Chunks may report in either order, so the seeks are sorted before they are compared by
    // position.
    std::sort(discoveredSeeks.begin(), discoveredSeeks.end());
    ASSERT_EQ(discoveredSeeks.size(), 2u);
    EXPECT_EQ(discoveredSeeks[0], 0);
    // The cut is a float in seconds, so multiplying by the rate can land just beside a whole
    // sample; rounding restores the integer offset.
    EXPECT_EQ(discoveredSeeks[1], static_cast<int64_t>(std::lround(cut * kSpeechSampleRate)));
}

// A window is 480000 samples: audio of exactly that length is transcribed directly, and one more
// sample switches to chunks.
TEST_F(VelonskritBatchTest, OnlyAudioLongerThanAWindowIsChunked) {
    const struct {
        int64_t samples;
        bool chunked;
    } cases[] = {{480'000, false}, {480'001, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        int callerCalls = 0;
        const auto results =
            pipeline.transcribe(tone(c.samples), DecodingOptions{.chunkingStrategy = ChunkingStrategy::vad},
                                {}, [&callerCalls](const auto&) { ++callerCalls; });
        // Without this check an empty run would also make no callback calls and would pass for a
        // chunked one.
        ASSERT_FALSE(results.empty());
        // The chunked branch never calls the caller's segment callback.
        EXPECT_EQ(callerCalls == 0, c.chunked);
    }
}

// Covers a stop before any work and a stop in the middle of the second chunk. Both must end in an
// exception, even though in the second case one chunk has already been transcribed.
TEST(VelonskritChunkedCancellation, AStoppedChunkedRunEndsWithCancellation) {
    constexpr int64_t kHelloToken = sorabeni::tools::kFixtureTranscriptTokens[0];
    // One chunk at a time, so that the first has finished when the second is stopped.
    const DecodingOptions chunked{.concurrentWorkerCount = 1, .chunkingStrategy = ChunkingStrategy::vad};
    const struct {
        const char* name;
        int stoppingChunk; // the stop comes as this chunk's first text token is fed; 0: before the call
        size_t finishedChunks;
    } cases[] = {
        {"stopped before the first chunk", 0, 0},
        {"stopped while the second chunk decodes", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        if (c.stoppingChunk == 0) stop.request_stop();
        std::atomic<int> startedChunks{0};
        std::mutex mutex;
        size_t discoveredChunks = 0;
        // Declared after the stop source, the counters and the mutex, so it is destroyed before
        // the locals that its callbacks refer to.
        Velonskrit pipeline(localConfig(tinyModelFolder(), true));
        scriptDecoder(pipeline, [&](int64_t token, const platform::ml::MLMultiArray&) {
            // The token opens the fixture transcript, so feeding it marks the start of a chunk's
            // text. With a stoppingChunk of 2, the first chunk raises the counter to 1 and goes
            // on, and the second raises it to 2 and requests the stop. With 0 the comparison never
            // holds, as the counter is at least 1 by then.
            if (token == kHelloToken && ++startedChunks == c.stoppingChunk) stop.request_stop();
        });
        pipeline.setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>&) {
            std::scoped_lock lock(mutex);
            ++discoveredChunks;
        });
        EXPECT_THROW((void)pipeline.transcribe(toneSilenceTone(), chunked, {}, {}, stop.get_token()),
                     platform::system::CancellationError);
        {
            // The chunks finished before the stop are not passed off as the whole transcript.
            std::scoped_lock lock(mutex);
            // A finished chunk reports its segments once, so this count equals the number of
            // chunks done before the stop.
            EXPECT_EQ(discoveredChunks, c.finishedChunks);
        }
        // The stop source stays stopped after the first run, so this call starts with a token that
        // is already cancelled and must throw as well.
        EXPECT_THROW((void)pipeline.transcribeSingle(toneSilenceTone(), chunked, {}, stop.get_token()),
                     platform::system::CancellationError);
    }
}

} // namespace
} // namespace velonskrit

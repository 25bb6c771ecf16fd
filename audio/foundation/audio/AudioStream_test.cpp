/*
 * Checks AudioStream mostly at 10 samples per second, where positions and times convert by hand.
 * Blocks come from ramp, so each value in a chunk shows which input sample it was, and results are
 * gathered either through a bound collector or by polling readChunkIfAvailable. The cases cover
 * the startup and chunking strategies, constructor errors, timed blocks, failing callbacks and
 * delivery on a thread pool.
 */
#include "audio/foundation/audio/AudioStream.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

using platform::audio::kSpeechSampleRate;

namespace corvandeli {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Counts up by 1 from `from`, so a shifted, lost or repeated sample changes the comparison.
std::vector<float> ramp(float from, int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), from);
    return values;
}

// starts[i] is the start time of chunks[i].
struct Collected {
    std::vector<std::vector<float>> chunks;
    std::vector<double> starts;
};

// Holds `into` by reference, so the Collected must outlive every write made while this is bound.
AudioStream::Callback collector(Collected& into) {
    return [&into](std::vector<float> chunk, double start) {
        into.chunks.push_back(std::move(chunk));
        into.starts.push_back(start);
    };
}

TEST(AudioStream, WorkedExamples) {
    // 10 samples per second, 1 s chunks every 0.5 s: chunk 10, skip 5, capacity 15.
    {
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
        Collected got;
        stream.bind(collector(got));
        stream.write(ramp(0, 5));
        // Five samples are half a chunk, so nothing is delivered yet.
        EXPECT_TRUE(got.chunks.empty());
        stream.write(ramp(5, 5));
        stream.write(ramp(10, 5));
        // The second write completes samples 0 to 9 and removes 5; the third adds 5 to the 5 kept,
        // which completes 5 to 14.
        ASSERT_EQ(got.chunks.size(), 2U);
        EXPECT_EQ(got.chunks[0], ramp(0, 10));
        EXPECT_EQ(got.starts[0], 0.0);
        EXPECT_EQ(got.chunks[1], ramp(5, 10));
        EXPECT_EQ(got.starts[1], 0.5);
    }
    {
        // Five zeros are in place from the start and stand for the time from -0.5 to 0, so five
        // real samples fill the chunk.
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::startSilent, 10.0);
        stream.write(ramp(1, 5));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk, (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(chunk->chunkStartTime, -0.5);
    }
    {
        // The expected size starts at one skip, 5, and grows to 10. The first chunk removes
        // nothing, which is why the second starts at sample 0 again.
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 10.0);
        Collected got;
        stream.bind(collector(got));
        stream.write(ramp(0, 5));
        stream.write(ramp(5, 5));
        stream.write(ramp(10, 5));
        ASSERT_EQ(got.chunks.size(), 3U);
        EXPECT_EQ(got.chunks[0], ramp(0, 5));
        EXPECT_EQ(got.chunks[1], ramp(0, 10));
        EXPECT_EQ(got.chunks[2], ramp(5, 10));
        EXPECT_EQ(got.starts[2], 0.5);
    }
    {
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 10.0);
        Collected got;
        stream.bind(collector(got));
        // Thirty samples overflow the capacity of 15, so the buffer is cut to one chunk: samples
        // 20 to 29, starting at 20 / 10 = 2.0 s.
        stream.write(ramp(0, 30));
        ASSERT_EQ(got.chunks.size(), 1U);
        EXPECT_EQ(got.chunks[0], ramp(20, 10));
        EXPECT_DOUBLE_EQ(got.starts[0], 2.0);
        stream.write(ramp(30, 5));
        ASSERT_EQ(got.chunks.size(), 2U);
        EXPECT_EQ(got.chunks[1], ramp(25, 10)); // the kept overlap [25, 30) and the new block
    }
}

TEST(AudioStream, ConstructionChecks) {
    const AudioStream plain(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                            kSpeechSampleRate);
    EXPECT_EQ(plain.chunkSize(), kSpeechSampleRate);
    EXPECT_EQ(plain.skipSize(), kSpeechSampleRate);
    // With no skip and no capacity given, the buffer holds skip plus duration: 2 s at 16000
    // samples per second.
    EXPECT_EQ(plain.capacity(), 32'000);
    // In samples: 0.00001 s is 0.16 and rounds to 0; a 2 s skip exceeds the 1 s chunk; a skip of 0
    // is below one sample; 0.5 s of capacity is 8000, less than a chunk of 16000.
    const struct {
        double duration;
        std::optional<double> skip;
        std::optional<double> capacity;
        AudioStreamError::Kind kind;
    } cases[] = {
        {0.00001, std::nullopt, std::nullopt, AudioStreamError::Kind::invalidChunkDuration},
        {1.0, 2.0, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, 0.0, std::nullopt, AudioStreamError::Kind::invalidChunkSkip},
        {1.0, std::nullopt, 0.5, AudioStreamError::Kind::bufferTooSmall},
    };
    for (const auto& c : cases) {
        try {
            AudioStream(c.duration, c.skip, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                        kSpeechSampleRate, c.capacity);
            // Reached only when the constructor accepts the arguments; it records a failure and
            // lets the remaining cases run.
            ADD_FAILURE() << "no error";
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

TEST(AudioStream, TimesFillGapsAndOverwriteOverlaps) {
    // The capacity of 3 s, 30 samples, is never reached here, so only the times decide where
    // samples land.
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0, 3.0);
    stream.write(ramp(1, 3), 0.3);
    stream.write(ramp(4, 3), 0.8); // ends 0.2 s later than a direct continuation: two zeros first
    stream.write(ramp(7, 2), 0.9); // starts 0.1 s before the end: overwrites the last sample
    const auto chunk = stream.readChunkIfAvailable();
    // 3 samples, 2 zeros and 3 more make 8; the next block rewinds by 1 and adds 2, which leaves
    // 9, one short of a chunk.
    EXPECT_FALSE(chunk);
    stream.write(ramp(9, 2), 1.1);
    const auto full = stream.readChunkIfAvailable();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->chunk, (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 7, 8, 9}));
    EXPECT_EQ(full->chunkStartTime, 0.0);
    // The last write brought the total to 11, so one sample, the value 10, stays behind.
    EXPECT_FALSE(stream.readChunkIfAvailable());

    // A block placed before buffer[0] moves the buffer's start back.
    AudioStream early(1.0, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
    // Ten samples from 5.0 would end at 6.0. An end of 5.5 is 5 samples early, which puts the
    // block's start at 4.5.
    early.write(ramp(1, 10), 5.5);
    const auto moved = early.readChunkIfAvailable();
    ASSERT_TRUE(moved);
    EXPECT_DOUBLE_EQ(moved->chunkStartTime, 4.5);
}

TEST(AudioStream, TimesOutsideAnyRangeOfSamplesKeepTheBlock) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Drains the stream by polling, which works because no callback is bound.
    const auto allChunks = [](AudioStream& stream) {
        std::vector<std::vector<float>> chunks;
        while (auto chunk = stream.readChunkIfAvailable()) chunks.push_back(std::move(chunk->chunk));
        return chunks;
    };
    // A time that is not a finite number places nothing: the block continues the stream.
    for (const double time : {nan, infinity, -infinity}) {
        SCOPED_TRACE(time);
        AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
        stream.write(ramp(1, 4), 0.4);
        stream.write(ramp(5, 6), time);
        EXPECT_EQ(allChunks(stream), (std::vector<std::vector<float>>{ramp(1, 10)}));
    }
    // Ages away in either direction: the block arrives whole after whatever silence fits.
    for (const double time : {1e300, -1e300, 1e15, -1e15}) {
        SCOPED_TRACE(time);
        AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
        stream.write(ramp(1, 4), 0.4);
        // For the late times, the 4 old samples are pushed out and 10 zeros precede the block,
        // filling the capacity of 20. For the early ones, the old samples are discarded and the
        // block stands alone.
        stream.write(ramp(5, 10), time);
        const auto chunks = allChunks(stream);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.back(), ramp(5, 10));
    }
    // A stream that starts at no number still takes timed blocks.
    AudioStream unplaced(1.0, std::nullopt, nan, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
    // A NaN start makes the computed distance NaN, which counts as no gap. Only the samples are
    // compared, as the chunk has no meaningful start time.
    unplaced.write(ramp(1, 10), 1.0);
    EXPECT_EQ(allChunks(unplaced), (std::vector<std::vector<float>>{ramp(1, 10)}));
}

TEST(AudioStream, CallbackErrorsAndEmptyWrites) {
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
    // This fills the capacity of 15 exactly, so the next sample pushes out the oldest one.
    stream.write(ramp(0, 15)); // two chunks ready, no callback yet
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        if (calls == 1) throw std::runtime_error("consumer failed");
    });
    // An empty write returns before the delivery loop, so even waiting chunks are not handed out.
    stream.write(std::vector<float>{});
    EXPECT_EQ(calls, 0);
    // The consumer's own failure reaches the writer as it was thrown.
    const auto failure = platform::testing::thrown<std::runtime_error>([&] { stream.write(ramp(15, 1)); });
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "consumer failed");
    EXPECT_EQ(calls, 1);
    // The failed call used up its chunk but left 10 samples, already a full chunk. This write
    // delivers it and leaves 6, too few for withChunkIfAvailable.
    stream.write(ramp(16, 1));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(stream.withChunkIfAvailable([](std::vector<float> chunk, double) { return chunk.size(); }),
              std::nullopt);
}

TEST(AudioStream, OtherCollectionsAndJobs) {
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 10.0);
    std::deque<float> got;
    // The explicit std::function type lets the collection be deduced; a bare lambda would not
    // match the template.
    stream.bind(std::function<void(std::deque<float>, double)>(
        [&](std::deque<float> chunk, double) { got = chunk; }));
    stream.write(ramp(0, 10));
    // Delivery happens inside write, so `got` can be read without waiting.
    EXPECT_EQ(std::vector<float>(got.begin(), got.end()), ramp(0, 10));

    platform::system::ThreadPool pool(2);
    std::promise<std::vector<float>> delivered;
    auto result = delivered.get_future();
    // Replaces the deque callback. The promise accepts one value, so exactly one chunk may follow.
    stream.bindAsync(pool, [&](std::vector<float> chunk, double) { delivered.set_value(std::move(chunk)); });
    stream.write(ramp(10, 10));
    // The bounded wait turns a job that never runs into a failed assertion here.
    ASSERT_EQ(result.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(result.get(), ramp(10, 10));
}

} // namespace
} // namespace corvandeli

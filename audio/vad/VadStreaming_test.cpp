/*
 * Drives the streaming step with made-up probabilities instead of a model and checks the events
 * and the state that come back. Most sequences go through eventsOf, which hands each returned
 * state to the next call as a real caller must. With the default settings at 16 kHz, padding is
 * 1600 samples and the minimum silence 12000, and the expected sample positions are built from
 * these and the 4096-sample chunk. The remaining tests call the step directly to look at carried
 * state, event times and refused input.
 */
#include "audio/vad/VadStreaming.hpp"

#include "audio/vad/VadError.hpp"
#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvandeli {
namespace {

using Kind = VadStreamEvent::Kind;

// Holds the chunk index as well as the position, so a test also pins when an event is emitted, not
// just where it points.
struct Event {
    int64_t chunk; // index of the chunk that emitted it
    Kind kind;
    int64_t sampleIndex;
    bool operator==(const Event&) const = default;
};

std::string text(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events) {
        out += std::to_string(e.chunk) + (e.kind == Kind::speechStart ? " start " : " end ") +
               std::to_string(e.sampleIndex) + "; ";
    }
    return out;
}

// Sets just the two fields that advanceVadStream reads; the voice flag and processing time keep
// their defaults.
VadResult resultOf(float probability) {
    return VadResult{.probability = probability, .outputState = VadState::initial()};
}

// Feeds 4096-sample chunks of the given probabilities and collects the events.
std::vector<Event> eventsOf(const std::vector<float>& probabilities,
                            const VadSegmentationConfig& config = VadSegmentationConfig::default_()) {
    VadStreamState state = VadStreamState::initial();
    std::vector<Event> events;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const auto result =
            advanceVadStream(state, resultOf(probabilities[i]), 4096, 0.85f, config, false, 0);
        if (result.event)
            events.push_back({static_cast<int64_t>(i), result.event->kind, result.event->sampleIndex});
        state = result.state;
    }
    return events;
}

// The filler of 0.1 lies below the default negative threshold of about 0.70, and the 0.9 used for
// speech lies above 0.85.
std::vector<float> speechFrom(int64_t first, int64_t count, int64_t total, float speech = 0.9f) {
    std::vector<float> p(static_cast<std::size_t>(total), 0.1f);
    for (int64_t i = first; i < first + count; ++i) p[static_cast<std::size_t>(i)] = speech;
    return p;
}

TEST(VadStreaming, StartAndEndEvents) {
    // Chunk 14 ends at 15 x 4096 = 61440, where timing starts. Chunk 17 ends at 73728, which is
    // 12288 samples later and the first end to reach 12000, hence k + 3.
    const int64_t k = 14; // first chunk below N after speech in chunks 10 to 13
    const struct {
        const char* name;
        std::vector<float> probabilities;
        std::vector<Event> expected;
    } cases[] = {
        {"the first chunk speaks: start at 0", speechFrom(0, 2, 2), {{0, Kind::speechStart, 0}}},
        {"speech from chunk 10 starts at 10 x 4096 - 1600, ends three chunks after it stops",
         speechFrom(10, 4, 20),
         {{10, Kind::speechStart, 39360}, {k + 3, Kind::speechEnd, (k + 1) * 4096 + 1600 - 4096}}},
        {"below N while not triggered emits nothing", speechFrom(0, 0, 6), {}},
        {"between the thresholds neither ends nor cancels the timing",
         {0.9f, 0.1f, 0.8f, 0.8f, 0.1f},
         {{0, Kind::speechStart, 0}, {4, Kind::speechEnd, 8192 + 1600 - 4096}}},
        {"a chunk at the speech threshold cancels the timing",
         {0.9f, 0.1f, 0.1f, 0.85f, 0.1f, 0.1f, 0.1f, 0.1f},
         {{0, Kind::speechStart, 0}, {7, Kind::speechEnd, 20480 + 1600 - 4096}}},
        {"speech still open when the stream stops emits no end",
         speechFrom(1, 5, 8),
         {{1, Kind::speechStart, 2496}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto events = eventsOf(c.probabilities);
        EXPECT_EQ(events, c.expected) << text(events);
    }
}

TEST(VadStreaming, ANegativeThresholdSetsTheSpeechThreshold) {
    // N = 0.5 gives T = 0.65: 0.7 starts, 0.55 neither times nor ends, 0.45 times the silence.
    const VadSegmentationConfig config{.negativeThreshold = 0.5f};
    // The opening 0.6 is below T = 0.65, so speech starts at chunk 1. Timing starts at the end of
    // chunk 3, 16384, and chunk 6 ends 12288 samples later.
    const auto events = eventsOf({0.6f, 0.7f, 0.55f, 0.45f, 0.45f, 0.45f, 0.45f}, config);
    EXPECT_EQ(events, (std::vector<Event>{{1, Kind::speechStart, 4096 - 1600},
                                          {6, Kind::speechEnd, 16384 + 1600 - 4096}}))
        << text(events);
}

TEST(VadStreaming, StateCarriesPositionModelStateAndTiming) {
    VadState modelState = VadState::initial();
    // A value that differs from the initial zeros shows that the model state comes from the
    // chunk's result and not from the previous stream state.
    modelState.cellState[0] = 7.0f;
    const VadResult speech{.probability = 0.9f, .outputState = modelState};
    // Lengths of 5000 and then 1000 show that the position advances by the length passed in, not
    // by a fixed chunk size.
    const auto first = advanceVadStream(VadStreamState::initial(), speech, 5000, 0.85f,
                                        VadSegmentationConfig::default_(), false, 0);
    EXPECT_EQ(first.state.processedSamples, 5000);
    EXPECT_EQ(first.state.modelState, modelState);
    EXPECT_TRUE(first.state.triggered);
    EXPECT_FLOAT_EQ(first.probability, 0.9f);
    const auto second = advanceVadStream(first.state, resultOf(0.1f), 1000, 0.85f,
                                         VadSegmentationConfig::default_(), false, 0);
    EXPECT_EQ(second.state.processedSamples, 6000);
    // Timing begins at the end of the first quiet chunk, so it equals the samples processed so
    // far.
    EXPECT_EQ(second.state.tempEndSample, 6000);
    EXPECT_FALSE(second.event);
}

TEST(VadStreaming, EventTimesInSeconds) {
    const struct {
        int64_t startChunk; // speech start at startChunk x 4096 - 1600 (or 0)
        bool returnSeconds;
        int64_t resolution;
        std::optional<double> time;
    } cases[] = {
        {10, true, 2, 2.46}, // 39360 samples
        {10, true, 0, 2.0},  // 2.46 s to whole seconds
        {10, false, 2, std::nullopt}, {0, true, 3, 0.0},
        {10, true, 400, 2.46}, // more places than a double holds: the time as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.startChunk) + " " + std::to_string(c.resolution));
        VadStreamState state = VadStreamState::initial();
        // Setting the position directly stands in for feeding the earlier chunks, since the step
        // takes its place in the stream from this field.
        state.processedSamples = c.startChunk * 4096;
        const auto result =
            advanceVadStream(state, resultOf(0.9f), 4096, 0.85f, VadSegmentationConfig::default_(),
                             c.returnSeconds, c.resolution);
        ASSERT_TRUE(result.event);
        EXPECT_EQ(result.event->time, c.time);
    }
    // Halves round away from zero: 40000 samples are 2.5 s.
    VadStreamState state = VadStreamState::initial();
    // The extra 1600 samples cancel the start padding, so the event falls exactly on 40000.
    // Rounding halves to even would give 2.0 instead of 3.0.
    state.processedSamples = 40000 + 1600;
    const auto half =
        advanceVadStream(state, resultOf(0.9f), 4096, 0.85f, VadSegmentationConfig::default_(), true, 0);
    ASSERT_TRUE(half.event);
    EXPECT_EQ(half.event->sampleIndex, 40000);
    EXPECT_EQ(half.event->time, 3.0);
}

TEST(VadStreaming, RefusesChunkLengthsBelowOneAndBadConfigurations) {
    for (const int64_t length : {0, -4096}) {
        SCOPED_TRACE(length);
        const auto error = platform::testing::thrown<VadError>([&] {
            (void)advanceVadStream(VadStreamState::initial(), resultOf(0.9f), length, 0.85f,
                                   VadSegmentationConfig::default_(), false, 0);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), VadError::Kind::modelProcessingFailed);
        EXPECT_EQ(error->description(),
                  "Model processing failed: Chunk length must be at least 1 sample, got " +
                      std::to_string(length));
    }
    // The chunk length is valid here, so the negative padding alone must cause the refusal.
    const VadSegmentationConfig bad{.speechPadding = -1.0};
    const auto error = platform::testing::thrown<VadError>([&] {
        (void)advanceVadStream(VadStreamState::initial(), resultOf(0.9f), 4096, 0.85f, bad, false, 0);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), VadError::Kind::invalidConfiguration);
}

} // namespace
} // namespace corvandeli

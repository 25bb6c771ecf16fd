/*
 * Tests the greedy loop without any model, using a network that answers from a queue and logs what
 * the loop asks of it. The table covers the ways a frame or a call can end, and a second test
 * covers the choice among logits.
 */
#include "audio/asr/streaming/RnntGreedyLoop.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace corvandeli {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Both ids lie outside the 1 to 7 that the rows use as ordinary tokens.
constexpr int64_t kBlank = 9;
constexpr int64_t kEnd = 8;

// Answers from a script (the blank once it is used up) and records the frame of each step
// (element 0 of the frame) and each emitted token.
struct ScriptedNetwork {
    std::deque<int64_t> answers;
    std::vector<int64_t> frames;
    std::vector<int64_t> emitted;

    // Logs the frame before answering, so steps that end in a blank or the end token are counted
    // as well.
    int64_t next(const MLMultiArray& frame) {
        frames.push_back(static_cast<int64_t>(frame.valueAt(0)));
        if (answers.empty()) return kBlank;
        const int64_t answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void emit(int64_t token) { emitted.push_back(token); }
};

// [1, 2, frames] laid out time-major, element [0, 0, t] = t.
MLMultiArray encoderOutput(int64_t frames) {
    // The strides put element [0, i, t] at offset i + 2t. For three frames channel 0 lies at
    // offsets 0, 2 and 4, so code that assumed a contiguous layout would read wrong frame numbers.
    MLMultiArray array({1, 2, frames}, MLMultiArrayDataType::float32, {2 * frames, 1, 2});
    for (int64_t t = 0; t < frames; ++t) array.setValue({0, 0, t}, static_cast<double>(t));
    return array;
}

TEST(RnntGreedyLoop, DecodingTable) {
    struct Row {
        const char* name;
        std::deque<int64_t> answers;
        int64_t first, end, cap;
        bool withEnd;
        std::vector<int64_t> tokens;
        bool endOfUtterance;
        std::vector<int64_t> frames; // the frame each step saw
    };
    // In the first row frame 0 takes 1 and the blank, frame 1 takes 2 and the blank of the empty
    // queue, and frame 2 takes one more blank, which gives 0, 0, 1, 1, 2. In the row of ten, the
    // cap closes frame 0 after ten tokens without a blank, and the eleventh falls to frame 1.
    const Row rows[] = {
        {"the blank ends a frame", {1, kBlank, 2}, 0, 3, 10, true, {1, 2}, false, {0, 0, 1, 1, 2}},
        {"the cap ends a frame", {1, 2, 3, 4, 5}, 0, 2, 2, false, {1, 2, 3, 4}, false, {0, 0, 1, 1}},
        {"ten a frame",
         {1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4},
         0,
         2,
         10,
         false,
         {1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4},
         false,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"the end token ends the call", {1, kEnd, 2}, 1, 3, 2, true, {1}, true, {1, 1}},
        {"without an end token it is a token", {kEnd}, 0, 1, 2, false, {kEnd}, false, {0, 0}},
        {"a negative first frame starts at 0", {}, -2, 2, 2, true, {}, false, {0, 1}},
        {"no frames run no step", {1}, 2, 2, 2, true, {}, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedNetwork network{.answers = row.answers, .frames = {}, .emitted = {}};
        // Without an end id the loop treats kEnd like any other token, which is why one row
        // expects it among the results.
        const RnntGreedyRules rules{.blankId = kBlank,
                                    .maxSymbolsPerFrame = row.cap,
                                    .endOfUtteranceId =
                                        row.withEnd ? std::optional<int64_t>(kEnd) : std::nullopt};
        // The output has three frames for each row, and no row's end goes beyond that, since the
        // loop itself does not compare the end with the shape.
        const auto result = decodeGreedily(encoderOutput(3), row.first, row.end, rules, network);
        EXPECT_EQ(result.tokenIds, row.tokens);
        EXPECT_EQ(result.endOfUtterance, row.endOfUtterance);
        EXPECT_EQ(network.frames, row.frames);
        // Comparing with the returned tokens shows that each was emitted once and in order, and
        // that neither the blank nor the end of utterance reached emit().
        EXPECT_EQ(network.emitted, row.tokens);
    }
}

TEST(RnntGreedyLoop, GreedyTokenTakesTheLowestIdOnTies) {
    struct Row {
        std::vector<float> logits;
        int64_t token;
    };
    // The second row ties with element 0 and the third ties between later elements; the lower
    // index has to win in both.
    const Row rows[] = {{{0.5F, 2.0F, 1.0F}, 1}, {{3.0F, 1.0F, 3.0F}, 0}, {{-1.0F, 4.0F, 4.0F}, 1}, {{}, 0}};
    for (const auto& row : rows) {
        MLMultiArray logits({std::ssize(row.logits)}, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < std::ssize(row.logits); ++i)
            logits.setValueAt(i, row.logits[static_cast<std::size_t>(i)]);
        EXPECT_EQ(greedyToken(logits), row.token);
    }
}

} // namespace
} // namespace corvandeli

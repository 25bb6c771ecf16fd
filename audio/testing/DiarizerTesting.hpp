#pragma once

// Audio and checks for tests of the streaming diarizers: voices that take turns (tones a fixture
// model tells apart) and a comparison of a timeline's segments with the script.
//
//   const auto audio = toneTurns({{0, 1.0}, {kSortformerFixtureLowHz, 2.0}}, 16'000);
//   EXPECT_EQ(segmentMismatch(finalizedSegments(*timeline), {{0, 1.0f, 3.0f}}, 0.08f), "");

#include "audio/diarization/streaming/DiarizerTimeline.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvandeli::testing {

struct ToneTurn {
    double hz; // 0: silence
    double seconds;
};

// The turns one after the other: sines of amplitude 0.5, or digital silence.
[[nodiscard]] std::vector<float> toneTurns(const std::vector<ToneTurn>& script, double sampleRate);

// Every finalized segment of the timeline, ordered by start, then end, then slot.
[[nodiscard]] std::vector<DiarizerSegment> finalizedSegments(const DiarizerTimeline& timeline);

struct ExpectedSegment {
    int64_t slot;
    float startSeconds;
    float endSeconds;
};

// Empty when there are as many segments as expected, each of the expected slot with both ends
// within `toleranceSeconds`; otherwise a description of the segments found.
[[nodiscard]] std::string segmentMismatch(const std::vector<DiarizerSegment>& segments,
                                          const std::vector<ExpectedSegment>& expected,
                                          float toleranceSeconds);

} // namespace corvandeli::testing

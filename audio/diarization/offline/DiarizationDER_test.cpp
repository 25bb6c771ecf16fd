/*
 * Scores small hand-computed scenarios with DiarizationDER::compute and checks every field of the
 * result, in seconds except for the rate and the mapping. The table runs with a collar of 0, so
 * matching alone decides its numbers; the collar and the one-to-one mapping have tests of their
 * own. Broken arguments must end in an exception with a fixed kind and text. The last test ties
 * the segment hash to segment equality.
 */
#include "audio/diarization/offline/DiarizationDER.hpp"
#include "audio/diarization/offline/OfflineDiarizerConfig.hpp"

#include "platform/testing/Thrown.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvandeli {
namespace {

using Segments = std::vector<DERSpeakerSegment>;

// Expected values in the order the case table lists them: the rate first, then four durations in
// seconds.
struct Scores {
    double der, confusion, falseAlarm, miss, total;
};

TEST(DiarizationDER, ScoresAgainstTheReference) {
    // In the overlap case, at 0.5 s per frame, X fills 4 frames and Y 2, so the reference total is
    // 3 s; A can stand for X only, and Y's 2 frames are 1 s missed, a rate of 1/3. In the
    // half-frame case 0.5 and 1.5 become frames 0 and 1 while 0.6 and 1.6 become 1 and 2, so X and
    // A share no frame and the rate reaches 2.
    const struct {
        const char* name;
        Segments reference, hypothesis;
        double frameStep;
        Scores scores;
        std::map<std::string, std::string> mapping;
    } cases[] = {
        {"relabelled copy",
         {{"X", 0, 2}, {"Y", 2, 5}},
         {{"A", 0, 2}, {"B", 2, 5}},
         0.01,
         {0, 0, 0, 0, 5},
         {{"A", "X"}, {"B", "Y"}}},
        {"empty hypothesis", {{"X", 0, 2}}, {}, 0.01, {1, 0, 0, 2, 2}, {}},
        {"empty reference", {}, {{"A", 0, 2}}, 0.01, {0, 0, 2, 0, 0}, {}},
        {"both empty", {}, {}, 0.01, {0, 0, 0, 0, 0}, {}},
        {"overlap counts twice",
         {{"X", 0, 2}, {"Y", 1, 2}},
         {{"A", 0, 2}},
         0.5,
         {1.0 / 3.0, 0, 0, 1, 3},
         {{"A", "X"}}},
        {"no common frame is false alarm",
         {{"X", 0, 1}},
         {{"A", 0, 1}, {"B", 3, 4}},
         1.0,
         {1, 0, 1, 0, 1},
         {{"A", "X"}}},
        {"half frames round down", {{"X", 0.5, 1.5}}, {{"A", 0.6, 1.6}}, 1.0, {2, 0, 1, 1, 1}, {}},
        {"empty segment counts a label only",
         {{"X", 3, 3}, {"Y", 0, 1}},
         {{"A", 0, 1}},
         1.0,
         {0, 0, 0, 0, 1},
         {{"A", "Y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = DiarizationDER::compute(c.reference, c.hypothesis, c.frameStep, 0.0);
        EXPECT_NEAR(result.der, c.scores.der, 1e-12);
        EXPECT_NEAR(result.confusion, c.scores.confusion, 1e-9);
        EXPECT_NEAR(result.falseAlarm, c.scores.falseAlarm, 1e-9);
        EXPECT_NEAR(result.miss, c.scores.miss, 1e-9);
        EXPECT_NEAR(result.totalRefSpeech, c.scores.total, 1e-9);
        EXPECT_EQ(result.mapping, c.mapping);
    }
}

// B and C each share one second with Y, but only one of them can be mapped to it. The other's
// second is confusion, 1 of 4 s or 0.25. Which of the two wins is a tie, so only A's mapping is
// asserted.
TEST(DiarizationDER, MapsAtMostAsManyHypothesesAsReferenceSpeakers) {
    const auto result =
        DiarizationDER::compute({{"X", 0, 2}, {"Y", 2, 4}}, {{"A", 0, 2}, {"B", 2, 3}, {"C", 3, 4}}, 1.0, 0);
    EXPECT_EQ(result.mapping.size(), 2u);
    EXPECT_EQ(result.mapping.at("A"), "X");
    EXPECT_NEAR(result.confusion, 1.0, 1e-12);
    EXPECT_NEAR(result.der, 0.25, 1e-12);
}

// The collar is the full width centred on a boundary: 1.0 s is 4 frames of 0.25 s, two on each
// side.
TEST(DiarizationDER, CollarExcludesFramesAroundReferenceBoundaries) {
    // Speech in frames 40 ... 79; the collars around 10 s and 20 s leave frames 38 ... 41 and
    // 78 ... 81 unscored, so an empty hypothesis misses 40 - 4 = 36 frames.
    const auto result = DiarizationDER::compute({{"X", 10, 20}}, {}, 0.25, 1.0);
    EXPECT_NEAR(result.miss, 36 * 0.25, 1e-9);
    EXPECT_NEAR(result.totalRefSpeech, 36 * 0.25, 1e-9);
}

TEST(DiarizationDER, RefusesBrokenPreconditions) {
    const Segments one{{"X", 0, 1}};
    const double inf = std::numeric_limits<double>::infinity();
    const char* const frameStep =
        "Invalid configuration: DiarizationDER: frameStep must be a positive finite number";
    const char* const collar =
        "Invalid configuration: DiarizationDER: collar must be a finite number of at least 0";
    const char* const time =
        "Invalid configuration: DiarizationDER: a segment time is infinite or too large for the frame step";
    // Each case breaks one argument and keeps the others valid, so the text shows which check
    // refused it. The time 1e300 is finite, but divided by 0.01 it exceeds any 64-bit frame
    // number.
    const struct {
        Segments reference;
        Segments hypothesis;
        double frameStep;
        double collar;
        const char* text;
    } cases[] = {
        {one, one, 0, 0, frameStep},           {one, one, -0.01, 0, frameStep},
        {one, one, 0.01, -1, collar},          {one, one, 0.01, NAN, collar},
        {{{"X", 0, inf}}, one, 0.01, 0, time}, {one, {{"A", 0, 1e300}}, 0.01, 0, time},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto error = platform::testing::thrown<OfflineDiarizationError>(
            [&] { (void)DiarizationDER::compute(c.reference, c.hypothesis, c.frameStep, c.collar); });
        // Stops here when nothing was thrown, since the lines below dereference the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), OfflineDiarizationError::Kind::invalidConfiguration);
        EXPECT_EQ(error->description(), c.text);
    }
}

// 0.0 and -0.0 compare equal but differ in their sign bit, so a hash over the raw bits would break
// the rule that equal keys hash alike.
TEST(DERSpeakerSegment, SignedZerosHashAlike) {
    const DERSpeakerSegment a{"X", 0.0, 1.0}, b{"X", -0.0, 1.0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<DERSpeakerSegment>{}(a), std::hash<DERSpeakerSegment>{}(b));
}

} // namespace
} // namespace corvandeli

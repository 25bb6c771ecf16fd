/*
 * Checks segmentSpeechProbabilities against regions worked out by hand in samples. One test traces
 * a forced cut under the default settings, one runs a table of scan corner cases, and one lets a
 * negative threshold set both thresholds. Helpers build the probability lists chunk by chunk, turn
 * the returned seconds back into sample counts and print them when a check fails. Expected edges
 * are chunk starts, multiples of 4096, moved outwards by the padding and held within the signal.
 */
#include "audio/vad/SpeechSegmentation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace corvandeli {
namespace {

// Counts as the speech threshold only while a configuration has no negative threshold; otherwise
// the configuration supplies it.
constexpr float kDefaultThreshold = 0.85f;

// Segments as [start, end) in samples, so expected values read as the hand computation.
struct Span {
    int64_t start;
    int64_t end;
    bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<VadSegment>& segments) {
    std::vector<Span> result;
    // Times are sample counts divided by 16000; rounding undoes the division exactly.
    for (const auto& s : segments)
        result.push_back({std::llround(s.startTime * 16'000), std::llround(s.endTime * 16'000)});
    return result;
}

// Span has no stream operator, so without this text a failed comparison would show raw bytes.
std::string text(const std::vector<Span>& spans) {
    std::string out;
    for (const auto& s : spans) out += "[" + std::to_string(s.start) + ", " + std::to_string(s.end) + ") ";
    return out;
}

// The parentheses select the count-and-value constructor; braces would ask for a list of elements.
std::vector<float> repeated(float p, int n) {
    return std::vector<float>(static_cast<std::size_t>(n), p);
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// 0.9 everywhere but 0.2 in chunk 20: chunk 21 records the pause at 81920 as a cut candidate,
// chunk 53 (start 217088, the first more than 216704 samples into the region) forces the cut
// there and the next region starts where speech resumed, 86016.
TEST(SpeechSegmentation, WorkedExampleCutsAtTheQuietPause) {
    auto probabilities = repeated(0.9f, 60);
    // Speech is back one chunk later, long before the minimum silence, so this pause ends nothing
    // by itself and only serves as a place to cut.
    probabilities[20] = 0.2f;
    const int64_t total = 60 * 4096;
    const auto segments = segmentSpeechProbabilities(probabilities, total, kDefaultThreshold,
                                                     VadSegmentationConfig::default_());
    // Regions (0, 81920) and (86016, 245760), padded by 1600 samples within the signal.
    ASSERT_EQ(segments.size(), 2U);
    // 81920 + 1600 = 83520 and 86016 - 1600 = 84416: the gap of 4096 samples is wider than twice
    // the padding, 3200, so both sides get the full padding. Comparing VadSegment directly also
    // checks the seconds themselves, which spans() would round.
    EXPECT_EQ(segments[0], (VadSegment{0.0, 83520 / 16000.0}));
    EXPECT_EQ(segments[1], (VadSegment{84416 / 16000.0, 245760 / 16000.0}));

    // One chunk fewer and the region never grows past the limit: no cut.
    const auto uncut = segmentSpeechProbabilities(std::span(probabilities).first(53), 53 * 4096,
                                                  kDefaultThreshold, VadSegmentationConfig::default_());
    // The last chunk, 52, starts at 212992, still below 216704, so the pause at chunk 20 stays
    // inside the region.
    EXPECT_EQ(spans(uncut), (std::vector<Span>{{0, 53 * 4096}}));
}

TEST(SpeechSegmentation, ScanCornerCases) {
    const auto defaults = VadSegmentationConfig::default_();
    // With no minimum silence, one silent chunk separates two regions. In the row {0.9, 0.1, 0.9}
    // the gap runs from 4096 to 8192, and its middle, 6144, becomes the edge of both.
    VadSegmentationConfig noMinimumSilence = defaults;
    noMinimumSilence.minSilenceDuration = 0;
    noMinimumSilence.speechPadding = 0.2; // 3200 samples: twice that exceeds a one-chunk gap
    VadSegmentationConfig halfSecondSilence = defaults;
    halfSecondSilence.minSilenceDuration = 0.512; // exactly two chunks
    VadSegmentationConfig oneSecondLimit = defaults;
    // The first chunk to start beyond 8704 is chunk 3, at 12288, so that is the chunk that forces
    // the cut.
    oneSecondLimit.maxSpeechDuration = 1.0; // 16000 - 4096 - 3200 = 8704 samples
    VadSegmentationConfig twoSecondLimit = defaults;
    // Chunk 6 starts at 24576, just 128 samples under the limit; chunk 7, at 28672, is the first
    // beyond it.
    twoSecondLimit.maxSpeechDuration = 2.0; // 24704 samples: the cut falls at chunk 7
    VadSegmentationConfig mostRecent = twoSecondLimit;
    // Prefers the latest pause to the longest: for twoPauses(0.5, 0.6, 0.9) the cut moves from
    // 4096, the start of A, to 20480, the start of B.
    mostRecent.useMaxPossibleSilenceAtMaxSpeech = false;
    VadSegmentationConfig noLimit = defaults;
    noLimit.maxSpeechDuration = std::numeric_limits<double>::infinity();

    // Two cut candidates before a cut at chunk 7: A at chunks 1-2 (8192 samples, lowest a),
    // B at chunk 5 (4096 samples, lowest b).
    const auto twoPauses = [](float a, float b, float last) {
        // Speech resumes at chunk 3 (12288) after A and at chunk 6 (24576) after B, which gives
        // the next region's start before padding. `last` is chunk 7, the one that forces the cut,
        // and decides whether that chunk is speech or silence.
        return std::vector<float>{0.9f, a, a, 0.9f, 0.9f, b, 0.9f, last};
    };
    // The total may end inside a chunk and then limits the region: one speech chunk with 2400
    // samples is just long enough, with 2399 it is dropped. For a pause of exactly the minimum
    // silence, silence starts at 4096 and chunk 3 at 12288; the 8192 samples between them close
    // the region at 4096, and padding makes that 5696.
    const struct {
        const char* name;
        std::vector<float> probabilities;
        int64_t total;
        VadSegmentationConfig config;
        std::vector<Span> expected;
    } cases[] = {
        {"no probabilities", {}, 4096, defaults, {}},
        {"no samples", {0.9f}, 0, defaults, {}},
        {"all below the speech threshold", {0.84f, 0.5f, 0.1f}, 3 * 4096, defaults, {}},
        {"between the thresholds never starts a region", {0.8f, 0.8f}, 8192, defaults, {}},
        {"one chunk on a signal of the minimum speech", {0.9f}, 2400, defaults, {{0, 2400}}},
        {"one chunk on a signal one sample shorter", {0.9f}, 2399, defaults, {}},
        {"a trailing region of exactly the minimum speech",
         {0.1f, 0.9f},
         4096 + 2400,
         defaults,
         {{4096 - 1600, 4096 + 2400}}},
        {"a trailing region one sample shorter", {0.1f, 0.9f}, 4096 + 2399, defaults, {}},
        {"speech at the very start and the very end",
         joined({repeated(0.9f, 2), repeated(0.1f, 4), repeated(0.9f, 2)}),
         8 * 4096,
         defaults,
         {{0, 8192 + 1600}, {24576 - 1600, 32768}}},
        {"speech that never pauses runs to the end",
         repeated(0.9f, 10),
         10 * 4096 - 100,
         defaults,
         {{0, 10 * 4096 - 100}}},
        {"a pause shorter than the minimum silence at the end",
         {0.9f, 0.9f, 0.1f, 0.1f},
         4 * 4096,
         defaults,
         {{0, 4 * 4096}}},
        {"the fourth silent chunk ends the region at the first one's start",
         joined({repeated(0.9f, 3), repeated(0.1f, 4)}),
         7 * 4096,
         defaults,
         {{0, 12288 + 1600}}},
        {"a pause of exactly the minimum silence",
         {0.9f, 0.1f, 0.1f, 0.1f, 0.9f},
         5 * 4096,
         halfSecondSilence,
         {{0, 4096 + 1600}, {16384 - 1600, 20480}}},
        {"between the thresholds keeps a pause going",
         {0.9f, 0.1f, 0.8f, 0.8f, 0.1f},
         5 * 4096,
         defaults,
         {{0, 4096 + 1600}}},
        {"only the speech threshold cancels a pause",
         {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f},
         6 * 4096,
         defaults,
         {{0, 6 * 4096}}},
        {"padding meets halfway in a gap under twice the padding",
         {0.9f, 0.1f, 0.9f},
         3 * 4096,
         noMinimumSilence,
         {{0, 6144}, {6144, 12288}}},
        {"a forced cut without candidates cuts at the chunk",
         repeated(0.9f, 6),
         6 * 4096,
         oneSecondLimit,
         {{0, 12288 + 1600}, {16384 - 1600, 24576}}},
        {"a cut where speech resumes at the cut chunk starts no region there",
         {0.9f, 0.9f, 0.1f, 0.9f, 0.9f},
         5 * 4096,
         oneSecondLimit,
         {{0, 8192 + 1600}, {16384 - 1600, 20480}}},
        {"the quiet pause wins over the longer one",
         twoPauses(0.5f, 0.2f, 0.9f),
         8 * 4096,
         twoSecondLimit,
         {{0, 20480 + 1600}, {24576 - 1600, 32768}}},
        {"without a quiet pause the longest wins",
         twoPauses(0.5f, 0.6f, 0.9f),
         8 * 4096,
         twoSecondLimit,
         {{0, 4096 + 1600}, {12288 - 1600, 32768}}},
        {"or the most recent one",
         twoPauses(0.5f, 0.6f, 0.9f),
         8 * 4096,
         mostRecent,
         {{0, 20480 + 1600}, {24576 - 1600, 32768}}},
        {"equal pauses: the earliest wins",
         {0.9f, 0.6f, 0.9f, 0.9f, 0.6f, 0.9f, 0.9f, 0.9f},
         8 * 4096,
         twoSecondLimit,
         {{0, 4096 + 1600}, {8192 - 1600, 32768}}},
        {"a cut on a silent chunk starts a pause there",
         joined({twoPauses(0.5f, 0.2f, 0.1f), repeated(0.1f, 3)}),
         11 * 4096,
         twoSecondLimit,
         {{0, 20480 + 1600}, {24576 - 1600, 28672 + 1600}}},
        {"no speech limit", repeated(0.9f, 80), 80 * 4096, noLimit, {{0, 80 * 4096}}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; EXPECT_EQ does not stop the loop, so the remaining
        // rows still run.
        SCOPED_TRACE(c.name);
        const auto found =
            spans(segmentSpeechProbabilities(c.probabilities, c.total, kDefaultThreshold, c.config));
        EXPECT_EQ(found, c.expected) << text(found);
    }
}

TEST(SpeechSegmentation, ANegativeThresholdSetsTheSpeechThresholdToo) {
    // N = 0.5 gives T = 0.65: 0.7 starts speech, 0.55 keeps it, 0.45 is silence.
    const VadSegmentationConfig config{.negativeThreshold = 0.5f};
    // Were the speech threshold still 0.85, no chunk would reach it and no region would be found.
    // The four silent chunks from 8192 on are what the default minimum silence needs to close the
    // region.
    const auto probabilities = joined({{0.7f, 0.55f}, repeated(0.45f, 4)});
    const auto found = spans(segmentSpeechProbabilities(probabilities, 6 * 4096, kDefaultThreshold, config));
    EXPECT_EQ(found, (std::vector<Span>{{0, 8192 + 1600}})) << text(found);
}

} // namespace
} // namespace corvandeli

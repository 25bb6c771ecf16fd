/*
 * Runs reconstruction and its post-processing helpers on small hand-made inputs whose results can
 * be worked out on paper. Frames mostly last one second, so a frame index reads directly as a
 * time. The tests go from the whole path, weights and cluster table in and labelled segments out,
 * to rejected grids, the speaker count per frame, and then the post-processing steps separately.
 * Most checks go through expectSpans, which compares labels and times in order; embeddings and
 * quality scores are asserted separately where they matter.
 */
#include "audio/diarization/offline/OfflineReconstruction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvandeli {
namespace {

struct Span {
    std::string speaker;
    float start, end;
};

std::vector<Span> spans(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Span> out;
    for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return out;
}

// Order counts, since the lists are compared index by index. The size assertion comes first
// because the loop indexes both lists by the actual size; when it fails it leaves this helper, not
// the calling test.
void expectSpans(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Span>& expected) {
    const auto actual = spans(segments);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].speaker, expected[i].speaker);
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-4);
        EXPECT_NEAR(actual[i].end, expected[i].end, 1e-4);
    }
}

// Two windows of 10 frames (1 s each) side by side; window 0 has slot 0 speaking in frames 0-5,
// window 1 has slot 1 speaking in frames 2-9.
SegmentationOutput handBuilt() {
    SegmentationOutput s;
    s.numChunks = 2;
    s.numFrames = 10;
    s.numSpeakers = 3;
    s.frameDuration = 1.0;
    s.chunkOffsets = {0.0, 10.0};
    // Indexed as window, frame, slot. Everything starts silent, so only the runs set below carry
    // speech.
    s.speakerWeights.assign(2, std::vector<std::vector<float>>(10, std::vector<float>(3, 0.0f)));
    // Frames 0 to 5 cover seconds 0 to 6, as a segment ends where its last frame ends. Window 1
    // starts at 10 s, so its frames 2 to 9 cover 12 to 20.
    for (int f = 0; f <= 5; ++f) s.speakerWeights[0][f][0] = 1.0f;
    for (int f = 2; f <= 9; ++f) s.speakerWeights[1][f][1] = 1.0f;
    return s;
}

TEST(OfflineReconstruction, RebuildsSegmentsFromAHandBuiltSegmentation) {
    OfflineDiarizerConfig config;
    // Matches the hand-built windows: 10 frames of 1 s each.
    config.segmentation.windowDurationSeconds = 10.0;
    const OfflineReconstruction reconstruction(config);
    const std::vector<std::vector<double>> centroids{{1, 0}, {0, 1}};
    // With two centroids the valid clusters are 0 and 1, so -2 marks a slot without a cluster.
    // Cluster c is labelled S(c+1): slot 0 of window 0 becomes S1 and slot 1 of window 1 becomes
    // S2.
    const auto segments = reconstruction.reconstruct(handBuilt(), {{0, -2, -2}, {-2, 1, -2}}, centroids);
    expectSpans(segments, {{"S1", 0, 6}, {"S2", 12, 20}});
    // A segment carries its cluster's centroid as embedding, converted from double to float. These
    // values convert exactly, so plain equality works.
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{1, 0}));
    EXPECT_EQ(segments[1].qualityScore, 1.0f);

    // Both slots of window 1 in one cluster: one speaker throughout.
    expectSpans(reconstruction.reconstruct(handBuilt(), {{0, -2, -2}, {-2, 0, -2}}, centroids),
                {{"S1", 0, 6}, {"S1", 12, 20}});
    // A window missing from the table is unassigned, yet its speech still asks for one speaker,
    // which falls to the first column; cluster 9 is labelled S10.
    std::vector<std::vector<double>> ten(10, std::vector<double>{1, 0});
    expectSpans(reconstruction.reconstruct(handBuilt(), {{9, -2, -2}}, ten), {{"S10", 0, 6}, {"S1", 12, 20}});
}

TEST(OfflineReconstruction, DegenerateOrUnboundedGridsGiveNothing) {
    const OfflineReconstruction reconstruction{OfflineDiarizerConfig{}};
    // NaN needs its own case because it compares false with every number, so a test for values at
    // or below zero would let it through.
    for (const double frameDuration : {0.0, -1.0, std::nan("")}) {
        auto s = handBuilt();
        s.frameDuration = frameDuration;
        EXPECT_TRUE(reconstruction.reconstruct(s, {{0, -2, -2}}, {{1}}).empty());
    }
    // Only the window count is cleared; the weights and offsets stay filled, so the count alone
    // has to lead to the empty result.
    auto noWindows = handBuilt();
    noWindows.numChunks = 0;
    EXPECT_TRUE(reconstruction.reconstruct(noWindows, {}, {{1}}).empty());
    auto far = handBuilt();
    far.chunkOffsets = {0.0, std::numeric_limits<double>::infinity()};
    EXPECT_TRUE(reconstruction.reconstruct(far, {{0, -2, -2}}, {{1}}).empty());
    // This offset is finite, so a check for infinity alone would accept it; it is the resulting
    // number of frames that is too large.
    far.chunkOffsets = {0.0, 1e300};
    EXPECT_TRUE(reconstruction.reconstruct(far, {{0, -2, -2}}, {{1}}).empty());
}

TEST(OfflineReconstruction, SpeakersPerFrameAreCappedAndRoundedHalfToEven) {
    // One window of 4 frames; all three slots active in frame 0..3 with masses 1.5, 2.5, 0.5, 3.
    SegmentationOutput s;
    s.numChunks = 1;
    s.numFrames = 4;
    s.numSpeakers = 3;
    s.frameDuration = 1.0;
    s.chunkOffsets = {0.0};
    // Slot weights summed per frame give the masses: 1.0 + 0.5 + 0.0 = 1.5 for frame 0. Both 1.5
    // and 2.5 lie halfway and round to the even 2, while 0.5 rounds to 0.
    s.speakerWeights = {{{1.0f, 0.5f, 0.0f}, {1.0f, 1.0f, 0.5f}, {0.5f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}}};
    OfflineDiarizerConfig config;
    // Simultaneous speakers must survive for the count per frame to show. The two zero minimums
    // below likewise keep the one-second segments at 3 to 4 and the silent frame 2 visible.
    config.postProcessing.exclusiveSegments = false;
    config.embedding.minSegmentDurationSeconds = 0.0;
    config.postProcessing.minGapDurationSeconds = 0.0;
    const OfflineReconstruction reconstruction(config);
    // Three clusters: frame 0 -> 2 speakers, frame 1 -> 2, frame 2 -> 0, frame 3 -> 3 (cap 3).
    expectSpans(reconstruction.reconstruct(s, {{0, 1, 2}}, {{1}, {2}, {3}}),
                {{"S1", 0, 2}, {"S2", 0, 2}, {"S1", 3, 4}, {"S2", 3, 4}, {"S3", 3, 4}});
    // Two centroids cap every frame at two speakers.
    expectSpans(reconstruction.reconstruct(s, {{0, 1, -2}}, {{1}, {2}}),
                {{"S1", 0, 2}, {"S2", 0, 2}, {"S1", 3, 4}, {"S2", 3, 4}});
}

TEST(OfflineReconstruction, GapMergingAndPostProcessing) {
    const auto seg = [](const char* id, float a, float b, float q = 1.0f) {
        return TimedSpeakerSegment(id, {}, a, b, q);
    };
    // The gap of 0.05 s is within the allowed 0.1 s, so one segment remains; the next case has a
    // gap of 0.2 s and stays split.
    expectSpans(OfflineReconstruction::mergeSameSpeakerGaps({seg("S2", 0, 2), seg("S2", 2.05f, 4)}, 0.1),
                {{"S2", 0, 4}});
    expectSpans(OfflineReconstruction::mergeSameSpeakerGaps({seg("S2", 0, 2), seg("S2", 2.2f, 4)}, 0.1),
                {{"S2", 0, 2}, {"S2", 2.2f, 4}});
    // The two S2 segments are again only 0.05 s apart, but S1 stands between them in the list, and
    // that prevents the merge.
    expectSpans(OfflineReconstruction::mergeSameSpeakerGaps(
                    {seg("S2", 0, 2), seg("S1", 2.01f, 3), seg("S2", 2.05f, 4)}, 0.1),
                {{"S2", 0, 2}, {"S1", 2.01f, 3}, {"S2", 2.05f, 4}});

    const OfflineReconstruction defaults{OfflineDiarizerConfig{}};
    expectSpans(defaults.applyPostProcessing({seg("S1", 0, 0.8f), seg("S2", 1, 3)}), {{"S2", 1, 3}});
    // The longer of the two minimums decides: S1 lasts 1.1 s, above 0.5 but below 1.2, and is
    // dropped, while S2 with 1.3 s stays.
    OfflineDiarizerConfig longer;
    longer.embedding.minSegmentDurationSeconds = 0.5;
    longer.segmentation.minDurationOn = 1.2;
    longer.postProcessing.exclusiveSegments = false;
    expectSpans(OfflineReconstruction(longer).applyPostProcessing({seg("S1", 0, 1.1f), seg("S2", 1, 2.3f)}),
                {{"S2", 1, 2.3f}});

    // The later segment gives way: S2 starts at 5 instead of 4 and keeps 5 of its 6 seconds. Its
    // quality shrinks in the same proportion, 0.6 * 5 / 6 = 0.5.
    const auto trimmed = defaults.makeExclusive({seg("S1", 0, 5), seg("S2", 4, 10, 0.6f)});
    expectSpans(trimmed, {{"S1", 0, 5}, {"S2", 5, 10}});
    EXPECT_NEAR(trimmed[1].qualityScore, 0.6f * 5.0f / 6.0f, 1e-6);
    // Trimming leaves S2 only 5 to 5.5, and this half-second remainder is dropped rather than
    // returned as a sliver.
    expectSpans(defaults.makeExclusive({seg("S1", 0, 5), seg("S2", 4, 5.5f)}), {{"S1", 0, 5}});
    OfflineDiarizerConfig overlapping;
    overlapping.postProcessing.exclusiveSegments = false;
    expectSpans(OfflineReconstruction(overlapping).applyPostProcessing({seg("S1", 0, 5), seg("S2", 4, 10)}),
                {{"S1", 0, 5}, {"S2", 4, 10}});
}

TEST(OfflineReconstruction, SpeakerDatabaseAveragesPerLabel) {
    // S1 occurs twice with S2 in between, so grouping must go by label, not by neighbours: (1 + 3)
    // / 2 = 2 and (3 + 5) / 2 = 4.
    const auto database = OfflineReconstruction::buildSpeakerDatabase(
        {TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1), TimedSpeakerSegment("S2", {5, 5}, 1, 2, 1),
         TimedSpeakerSegment("S1", {3, 5}, 2, 3, 1)});
    ASSERT_EQ(database.size(), 2u);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{5, 5}));
}

} // namespace
} // namespace corvandeli

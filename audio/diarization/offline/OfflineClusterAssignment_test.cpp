/*
 * Runs each clustering step alone on tiny vectors whose results can be worked out by hand. Most
 * cases feed in irregular data, such as NaN values, short rows, mismatched sizes and indices out
 * of range, and pin down the fallback that must follow.
 */
#include "audio/diarization/offline/OfflineClusterAssignment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvandeli {
namespace {

TimedEmbedding embedding(int64_t chunk, int64_t speaker, std::vector<float> values = {1, 0}) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.embedding256 = std::move(values);
    return e;
}

// One NaN removes just its own embedding; when all three are unusable, all indices return.
TEST(OfflineClusterAssignment, FiniteFilterFallsBackToEverything) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(finiteEmbeddingIndices({embedding(0, 0), embedding(0, 1, {NAN, 0}), embedding(1, 0)}),
              (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(
        finiteEmbeddingIndices({embedding(0, 0, {inf}), embedding(0, 1, {-inf}), embedding(1, 0, {NAN})}),
        (std::vector<int64_t>{0, 1, 2}));
    EXPECT_TRUE(finiteEmbeddingIndices({}).empty());
}

TEST(OfflineClusterAssignment, CentroidSelectionRules) {
    const std::vector<std::vector<double>> embeddings{{1, 0}, {0, 1}, {3, 0}};
    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{1, 1}, {2, 2}, {3, 3}};
    adjusted.gamma = {{1}, {1}, {1}};
    adjusted.pi = {1};
    // The weights alone would give one mean, {4/3, 1/3}, so this result shows that adjusted
    // centroids take precedence.
    EXPECT_EQ(selectCentroids(embeddings, adjusted, {0, 0, 0}), adjusted.centroids);

    VBxOutput weighted;
    weighted.gamma = {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    weighted.pi = {0.6, 0.4, 1e-9};
    // Cluster 0 averages {1, 0} and {3, 0} to {2, 0}; the third cluster's weight of 1e-9 is too
    // small to be kept.
    EXPECT_EQ(selectCentroids(embeddings, weighted, {0, 1, 0}),
              (std::vector<std::vector<double>>{{2, 0}, {0, 1}}));

    VBxOutput emptyColumn;
    emptyColumn.gamma = {{1, 0}, {1, 0}, {1, 0}};
    emptyColumn.pi = {0.5, 0.5};
    EXPECT_EQ(selectCentroids(embeddings, emptyColumn, {0, 0, 0})[1], (std::vector<double>{0, 0}));

    // A short gamma row is read as no weight rather than past its end.
    VBxOutput shortRow;
    shortRow.gamma = {{1, 0}, {1}, {0, 1}};
    shortRow.pi = {0.5, 0.5};
    // Only the last embedding counts for the second cluster, so its mean is {3, 0}.
    EXPECT_EQ(selectCentroids(embeddings, shortRow, {0, 0, 1})[1], (std::vector<double>{3, 0}));

    EXPECT_EQ(selectCentroids(embeddings, VBxOutput{}, {2, 0, 2}),
              (std::vector<std::vector<double>>{{0, 1}, {2, 0}}));
    EXPECT_TRUE(selectCentroids({}, weighted, {}).empty());
    EXPECT_TRUE(labelMeanCentroids(embeddings, {0, 1}).empty());
    // Exact comparison works because the sums 4 and 1 are powers of two, so multiplying by the
    // rounded 1/3 adds no further rounding.
    EXPECT_EQ(globalMeanCentroid(embeddings), (std::vector<std::vector<double>>{{4.0 / 3.0, 1.0 / 3.0}}));
}

TEST(OfflineClusterAssignment, NearestCentroidByCosine) {
    const std::vector<std::vector<double>> centroids{{1, 0}, {0, 2}};
    // {1, 1} is equally close to both centroids, and the zero vector and the three-component one
    // score 0 against both, so the first wins. The NaN vector matches nothing and keeps the
    // default 0.
    EXPECT_EQ(assignToCentroids({{5, 1}, {0.1, 3}, {1, 1}, {0, 0}, {1, 0, 0}, {NAN, 1}}, centroids),
              (std::vector<int64_t>{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(assignToCentroids({{1, 1}}, {}), (std::vector<int64_t>{0}));
    EXPECT_TRUE(assignToCentroids({}, centroids).empty());
}

TEST(OfflineClusterAssignment, ChunkTableKeepsUnfilledSlotsAtMinusTwo) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const std::vector<TimedEmbedding> embeddings{embedding(0, 0), embedding(1, 2), embedding(5, 0),
                                                 embedding(0, 7), embedding(1, 0), embedding(0, 0)};
    // The third and fourth embeddings lie outside the 2 by 3 table, and assignment 4 exceeds the
    // two centroids. The last embedding reuses slot (0, 0) and replaces its 1 with 0.
    EXPECT_EQ(buildChunkAssignments(segmentation, embeddings, {1, 0, 1, 1, 4, 0}, 2),
              (std::vector<std::vector<int64_t>>{{0, -2, -2}, {-2, -2, 0}}));
}

} // namespace
} // namespace corvandeli

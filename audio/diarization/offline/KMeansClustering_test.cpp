/*
 * Checks the resolved speaker bounds from a table, then the clustering on two well-separated
 * groups, on its early returns and on duplicated points. Seeds are fixed throughout, so the runs
 * repeat; assertions avoid relying on which group gets which label.
 */
#include "audio/diarization/offline/KMeansClustering.hpp"

#include <gtest/gtest.h>

#include <random>

namespace corvandeli {
namespace {

TEST(SpeakerCountConstraints, ResolvesConsistentBounds) {
    const struct {
        const char* name;
        int64_t n;
        std::optional<int64_t> num, min, max;
        // Listed as exact count, minimum, maximum. In the last case both zeros are raised to 1,
        // which makes the bounds coincide and sets the exact count as well.
        SpeakerCountConstraints expected;
    } cases[] = {
        {"min above max", 5, std::nullopt, 3, 2, {2, 2, 2}},
        {"exact beyond count", 5, 8, std::nullopt, std::nullopt, {5, 5, 5}},
        {"only max", 5, std::nullopt, std::nullopt, 3, {std::nullopt, 1, 3}},
        {"exact wins", 5, 2, 1, 4, {2, 2, 2}},
        {"nothing set", 4, std::nullopt, std::nullopt, std::nullopt, {std::nullopt, 1, 4}},
        {"zero", 3, std::nullopt, 0, 0, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.num, c.min, c.max), c.expected);
    }
}

// Even indices lie near (1, 0, 0) and odd ones near (0, 1, 0), about 1.41 apart with noise of
// 0.05, so the right split is known from the index alone.
std::vector<std::vector<double>> twoGroups(int64_t perGroup) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<std::vector<double>> points;
    for (int64_t i = 0; i < 2 * perGroup; ++i) {
        const bool second = i % 2 == 1;
        points.push_back(
            {(second ? 0.0 : 1.0) + noise(random), (second ? 1.0 : 0.0) + noise(random), noise(random)});
    }
    return points;
}

TEST(KMeansClustering, SeededRunsAreReproducibleAndSeparateGroups) {
    const auto points = twoGroups(20);
    const auto first = KMeansClustering::cluster(points, 2, 100, 42);
    const auto second = KMeansClustering::cluster(points, 2, 100, 42);
    EXPECT_EQ(first.labels, second.labels);
    EXPECT_EQ(first.centroids, second.centroids);
    ASSERT_EQ(first.centroids.size(), 2u);
    // Each point is compared with the first of its own group, since the seed decides whether that
    // group is 0 or 1.
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(first.labels[i], first.labels[i % 2]) << i;
    EXPECT_NE(first.labels[0], first.labels[1]);
}

TEST(KMeansClustering, ShortPaths) {
    const std::vector<std::vector<double>> three{{3, 0}, {0, 2}, {1, 1}};
    // With k equal to the count the centroids must equal the inputs, such as {3, 0}, without
    // normalisation.
    const auto all = KMeansClustering::cluster(three, 3, 100, 1);
    EXPECT_EQ(all.labels, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(all.centroids, three);
    EXPECT_TRUE(KMeansClustering::cluster({}, 2, 100, 1).labels.empty());
    EXPECT_EQ(KMeansClustering::cluster(three, 0, 100, 1).labels, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(KMeansClustering::cluster({{}, {}}, 1, 100, 1).labels, (std::vector<int64_t>{0, 0}));
    // No iteration runs, so the labels keep their initial 0 while two starting centroids exist.
    const auto none = KMeansClustering::cluster(twoGroups(3), 2, 0, 9);
    EXPECT_EQ(none.labels, (std::vector<int64_t>(6, 0)));
    EXPECT_EQ(none.centroids.size(), 2u);
}

TEST(KMeansClustering, AlwaysReturnsKCentroids) {
    // Duplicated points leave clusters empty whenever two initial centroids coincide.
    const std::vector<std::vector<double>> points{{1, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 1}};
    // Several seeds are tried because only some draw equal points as starting centroids; ties then
    // go to the lower index and leave the other cluster empty.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        SCOPED_TRACE(seed);
        const auto result = KMeansClustering::cluster(points, 3, 10, seed);
        EXPECT_EQ(result.centroids.size(), 3u);
        for (const int64_t label : result.labels) EXPECT_TRUE(label >= 0 && label < 3);
    }
}

} // namespace
} // namespace corvandeli

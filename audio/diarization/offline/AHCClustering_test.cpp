/*
 * Checks the linkage against a slow reference that measures the live centroid pairs afresh at each
 * merge, then pins down status codes, labels and log messages. The reference numbers its clusters
 * as computeCentroidLinkage does, so the two outputs can be compared entry by entry. The later
 * tests mostly run tables of named cases, with SCOPED_TRACE putting the case name into a failure
 * report.
 */
#include "audio/diarization/offline/AHCClustering.hpp"

#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace corvandeli {
namespace {

// Plain centroid linkage: merge the globally closest pair of centroids, again and again.
std::vector<double> bruteForceLinkage(const std::vector<double>& data, std::int64_t n, std::int64_t d) {
    // An index is a cluster id: points take 0 to n - 1 and the merge at step s lands at n + s.
    // Merged entries are only marked dead, since erasing them would shift later ids.
    std::vector<std::vector<double>> centroid;
    std::vector<double> size;
    std::vector<bool> alive;
    for (std::int64_t i = 0; i < n; ++i) {
        centroid.emplace_back(data.begin() + i * d, data.begin() + (i + 1) * d);
        size.push_back(1);
        alive.push_back(true);
    }
    std::vector<double> rows;
    for (std::int64_t step = 0; step < n - 1; ++step) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t a = 0, b = 0;
        for (std::size_t i = 0; i < centroid.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (!alive[i] || !alive[j]) continue;
                double s = 0;
                for (std::int64_t k = 0; k < d; ++k) s += std::pow(centroid[i][k] - centroid[j][k], 2);
                // j < i makes a the smaller id, as the output row needs. Distances stay squared
                // until the row is written.
                if (s < best) best = s, a = j, b = i;
            }
        }
        std::vector<double> merged(static_cast<std::size_t>(d));
        for (std::int64_t k = 0; k < d; ++k)
            merged[k] = (centroid[a][k] * size[a] + centroid[b][k] * size[b]) / (size[a] + size[b]);
        alive[a] = alive[b] = false;
        rows.insert(rows.end(), {double(a), double(b), std::sqrt(best), size[a] + size[b]});
        centroid.push_back(merged);
        size.push_back(size[a] + size[b]);
        alive.push_back(true);
    }
    return rows;
}

// Widths below, at and beyond the distance lanes' stride, with and without a remainder.
TEST(ComputeCentroidLinkage, MatchesBruteForceOnRandomData) {
    // Continuous random data makes tied distances practically impossible, so the merge order is
    // unique and the ids can be compared too.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    const struct {
        std::int64_t n, d;
    } cases[] = {{2, 5}, {3, 5}, {9, 5}, {40, 5}, {120, 5}, {30, 16}, {50, 37}, {60, 256}};
    for (const auto [n, d] : cases) {
        SCOPED_TRACE(testing::Message() << n << " x " << d);
        std::vector<double> data(static_cast<std::size_t>(n * d));
        for (auto& v : data) v = normal(random);
        std::vector<double> rows(static_cast<std::size_t>(4 * (n - 1)));
        ASSERT_EQ(computeCentroidLinkage(data.data(), n, d, rows.data(), rows.size()), 0u);
        const auto expected = bruteForceLinkage(data, n, d);
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_NEAR(rows[i], expected[i], 1e-9) << "entry " << i;
    }
}

TEST(ComputeCentroidLinkage, StatusCodes) {
    const double data[4] = {0, 1, 2, 3};
    double out[8] = {};
    // The 2^31 case also lacks capacity, so expecting 2 puts the size check ahead of the capacity
    // check. Only four doubles back that pointer, so the call must return before reading on. n = 0
    // succeeds even with d = 0.
    const struct {
        const char* name;
        const double* observations;
        std::uint64_t n, d;
        double* output;
        std::uint64_t capacity;
        std::uint32_t status;
    } cases[] = {
        {"null observations", nullptr, 2, 2, out, 8, 1},
        {"null output", data, 2, 2, nullptr, 8, 1},
        {"no observations", data, 0, 0, out, 0, 0},
        {"no dimensions", data, 2, 0, out, 8, 1},
        {"too many", data, std::uint64_t{1} << 31, 1, out, 8, 2},
        {"one double short", data, 2, 2, out, 3, 3},
        {"one observation", data, 1, 4, out, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(computeCentroidLinkage(c.observations, c.n, c.d, c.output, c.capacity), c.status);
    }
    const double withNaN[4] = {0, NAN, 1, 1};
    EXPECT_EQ(computeCentroidLinkage(withNaN, 2, 2, out, 4), 5u);
}

TEST(AHCClustering, CutsAtTheCosineThreshold) {
    const std::vector<double> a{1, 0, 0}, b{0, 1, 0}, nearA{0.95, 0.1, 0};
    // Unit vectors with cosine c lie sqrt(2 - 2c) apart, so 0.6 cuts at about 0.894. Orthogonal a
    // and b are 1.414 apart and stay separate, but join at threshold 0, where the cut is also
    // 1.414 and must be inclusive. nearA is about 0.105 from a, too far for the clamped threshold
    // of 1, whose distance is 0.
    const struct {
        const char* name;
        std::vector<std::vector<double>> embeddings;
        double threshold;
        std::vector<int64_t> labels;
    } cases[] = {
        {"empty", {}, 0.6, {}},
        {"one", {a}, 0.6, {0}},
        {"zero length", {{}, {}}, 0.6, {0, 0}},
        {"identical at 1", {a, a}, 1.0, {0, 0}},
        {"orthogonal apart", {a, b}, 0.6, {0, 1}},
        {"orthogonal merge at 0", {a, b}, 0.0, {0, 0}},
        {"clamped above 1", {a, nearA}, 1.2, {0, 1}},
        {"NaN joins all", {a, b}, NAN, {0, 0}},
        {"first appearance", {a, b, nearA}, 0.6, {0, 1, 0}},
        {"NaN embedding", {a, {NAN, 0, 0}, b}, 0.6, {0, 1, 2}},
    };
    const AHCClustering clustering;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clustering.cluster(c.embeddings, c.threshold), c.labels);
    }
}

TEST(AHCClustering, LogsLinkageFailuresAndClamping) {
    const platform::system::LogCapture capture;
    const AHCClustering clustering;
    (void)clustering.cluster({{1, 0}, {NAN, 0}}, 0.6);
    (void)clustering.cluster({{1, 0}, {0, 1}}, 1.2);
    // Other categories are ignored, while an extra or reordered message in this one fails the
    // comparison.
    std::vector<std::string> messages;
    for (const auto& record : capture.records()) {
        if (record.category == "OfflineAHC") messages.push_back(record.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "fastcluster failed with status 5",
                            "Clustering threshold 1.2 outside cosine range; clamping to [-1, 1]"}));
}

} // namespace
} // namespace corvandeli
